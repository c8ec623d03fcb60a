/*
 * Recovery-mode page for the volume chosen on the previous page: Standard, Advanced and Deep, with
 * Advanced and Deep hidden when the file-system table does not offer them. The three mode slots
 * keep recoveryMode_, the session's driveFormatted flag, the maximum-count row and the formatted
 * check box in step; the check box appears only under Advanced for a volume whose name starts with
 * "fat". Next builds the following page through one of two static factories, advance options for
 * Advanced and scan results otherwise, and shows a message when there is none.
 */
#include "app/ParceModeNtfsDlg.h"
#include "fs/registry/ParserRegistry.h"

#include <algorithm>

#include "app/PopulateDriveDlg.h"
#include "app/VolumeOperations.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

namespace velmora {

namespace {

// Statics shared by every page and empty until set; onNext reads them at each press.
ParceModeNtfsDlg::PageFactory& scanResultsFactory() {
    static ParceModeNtfsDlg::PageFactory factory;
    return factory;
}

ParceModeNtfsDlg::PageFactory& advanceOptionsFactory() {
    static ParceModeNtfsDlg::PageFactory factory;
    return factory;
}

// A hidden widget keeps its space, so showing the Advanced fields does not move the rest of the
// page.
void keepPlaceWhenHidden(QWidget* w) {
    QSizePolicy p = w->sizePolicy();
    p.setRetainSizeWhenHidden(true);
    w->setSizePolicy(p);
}

} // namespace

void ParceModeNtfsDlg::setScanResultsFactory(PageFactory factory) { scanResultsFactory() = std::move(factory); }
void ParceModeNtfsDlg::setAdvanceOptionsFactory(PageFactory factory) { advanceOptionsFactory() = std::move(factory); }

ParceModeNtfsDlg::ParceModeNtfsDlg(CKestrumApp& app, QWidget* parent) : WizardPage(kRecoveryMode, app, parent) {
    auto* layout = new QVBoxLayout(this);
    auto* group = new QGroupBox(QStringLiteral("Select Recovery Mode:"), this);
    auto* g = new QVBoxLayout(group);
    // Each radio's object name is its numeric id as text, in the same way as the literal names of
    // the other widgets.
    auto radio = [&](int id, const char* text) {
        auto* r = new QRadioButton(QLatin1String(text), group);
        r->setObjectName(QString::number(id));
        g->addWidget(r);
        return r;
    };
    standard_ = radio(1047, "Standard");
    advanced_ = radio(1048, "Advanced");
    deep_ = radio(1049, "Deep");
    g->addSpacing(8);

    auto* maxRow = new QHBoxLayout;
    maxLabel_ = new QLabel(QStringLiteral("Please Enter Max File Systems to Find :"), group);
    maxLabel_->setObjectName(QStringLiteral("1128"));
    maxEdit_ = new QLineEdit(group);
    maxEdit_->setObjectName(QStringLiteral("1129"));
    // At most 18 digits are accepted, which stays below the int64_t range maxFileSystems returns;
    // an empty field is allowed.
    maxEdit_->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,18}")), this));
    maxEdit_->setMaximumWidth(60);
    maxNote_ = new QLabel(QStringLiteral("( By  Default  it's  = 3 )"), group);
    maxNote_->setObjectName(QStringLiteral("1130"));
    maxRow->addWidget(maxLabel_);
    maxRow->addWidget(maxEdit_);
    maxRow->addWidget(maxNote_);
    maxRow->addStretch();
    g->addLayout(maxRow);
    formatted_ = new QCheckBox(QStringLiteral("Is Drive Formated..?"), group);
    formatted_->setObjectName(QStringLiteral("1255"));
    g->addWidget(formatted_);
    for (QWidget* w : {static_cast<QWidget*>(maxLabel_), static_cast<QWidget*>(maxEdit_),
                       static_cast<QWidget*>(maxNote_), static_cast<QWidget*>(formatted_)})
        keepPlaceWhenHidden(w);  // the page keeps its shape when Advanced shows them
    group->setMinimumWidth(420);
    layout->addWidget(group);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(helpButton());
    buttons->addStretch();
    back_ = makeImageButton(1051, QStringLiteral("Back"), QStyle::SP_ArrowBack);
    next_ = makeImageButton(1053, QStringLiteral("Next"), QStyle::SP_ArrowForward);
    buttons->addWidget(back_);
    buttons->addWidget(next_);
    buttons->addWidget(closeButton());
    layout->addLayout(buttons);

    connect(standard_, &QRadioButton::clicked, this, &ParceModeNtfsDlg::onStandard);
    connect(advanced_, &QRadioButton::clicked, this, &ParceModeNtfsDlg::onAdvanced);
    connect(deep_, &QRadioButton::clicked, this, &ParceModeNtfsDlg::onDeep);
    connect(formatted_, &QCheckBox::clicked, this, &ParceModeNtfsDlg::onDriveFormatted);
    connect(back_, &QPushButton::clicked, this, &ParceModeNtfsDlg::goBack);
    connect(next_, &QPushButton::clicked, this, &ParceModeNtfsDlg::onNext);
}

bool ParceModeNtfsDlg::initPage() {
    // Every entry starts over with Standard and a maximum of 3.
    maxEdit_->setText(QStringLiteral("3"));
    showAdvancedOptions(false);
    formatted_->hide();
    onStandard();

    // The volume is copied from whichever page came before; any other previous page leaves
    // selectedVolume_ as it was.
    if (previousPageId() == kVolumeInformation) {
        if (auto* from = qobject_cast<VolumeOperations*>(parentWidget()))
            selectedVolume_ = *from->currentVolume();
    } else if (previousPageId() == kPartitionList) {
        if (auto* from = qobject_cast<PopulateDriveDlg*>(parentWidget()))
            selectedVolume_ = *from->currentVolume();
    }

    std::string name = selectedVolume_.fsName;
    // fsPrefix_ is up to three characters after leading whitespace: " FAT32" gives "FAT", which
    // onAdvanced compares with "fat" ignoring case. A blank name gives an empty prefix.
    size_t first = name.find_first_not_of(" \t\r\n");
    fsPrefix_ = first == std::string::npos ? std::string() : name.substr(first, 3);

    // The choices the file-system table offers for this volume.
    auto offered = fs::offeredModes(selectedVolume_.fsName);
    auto has = [&](fs::RecoveryMode m) { return std::find(offered.begin(), offered.end(), m) != offered.end(); };
    if (!has(fs::RecoveryMode::Advanced))
        advanced_->hide();
    if (!has(fs::RecoveryMode::Deep))
        deep_->hide();
    return true;
}

void ParceModeNtfsDlg::showAdvancedOptions(bool visible) {
    maxLabel_->setVisible(visible);
    maxEdit_->setVisible(visible);
    maxNote_->setVisible(visible);
}

void ParceModeNtfsDlg::onStandard() {
    // Every mode slot clears driveFormatted and unchecks the box, so a choice made under Advanced
    // does not carry into another mode.
    session().driveFormatted = false;
    formatted_->setChecked(false);
    formatted_->hide();
    showAdvancedOptions(false);
    standard_->setChecked(true);
    recoveryMode_ = kStandard;
}

void ParceModeNtfsDlg::onAdvanced() {
    session().driveFormatted = false;
    formatted_->setChecked(false);
    showAdvancedOptions(true);
    // The formatted check box is only offered for a FAT volume.
    formatted_->setVisible(wizard::equalsIgnoreCase(fsPrefix_, "fat"));
    advanced_->setChecked(true);
    recoveryMode_ = kAdvanced;
}

void ParceModeNtfsDlg::onDeep() {
    session().driveFormatted = false;
    formatted_->setChecked(false);
    formatted_->hide();
    showAdvancedOptions(false);
    deep_->setChecked(true);
    recoveryMode_ = kDeep;
}

// Kept in the session as the user clicks.
void ParceModeNtfsDlg::onDriveFormatted() { session().driveFormatted = formatted_->isChecked(); }

int64_t ParceModeNtfsDlg::maxFileSystems() const { return wizard::leadingNumber(maxEdit_->text()); }

void ParceModeNtfsDlg::onNext() {
    bool advanced = recoveryMode_ == kAdvanced;
    PageFactory& factory = advanced ? advanceOptionsFactory() : scanResultsFactory();
    // A factory that returns no page is treated like an empty one.
    WizardPage* page = factory ? factory(*this) : nullptr;
    if (page) {
        showSuccessor(page);
        return;
    }
    dialogs().showMessage(advanced ? "The advance options page is not available yet."
                                   : "The scan results page is not available yet.");
}

} // namespace velmora
