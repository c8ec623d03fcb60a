/*
 * Edits one signature record in a modal dialog and appends it to a settings file the user picks.
 * The constructor lays out ten labelled fields, each with a help button, then the read-only path
 * row and OK/Cancel. onChooseFile checks and remembers the file, onSave turns the fields into a
 * carve::SignatureRecord, checks it and appends it, and onOk closes. Two flags carry state between
 * them: fileChosen_ gates Save, and unsaved_ marks typing since the last successful Save so that
 * OK asks first. However the dialog closes, fileChosen_ is cleared, so each opening must choose
 * its file again before saving.
 */
#include "app/RawSettingDlg.h"

#include "app/WizardPage.h"
#include "carve/Signature.h"
#include "disk/PathText.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QStyle>
#include <QToolTip>
#include <QVBoxLayout>

#include <filesystem>
#include <fstream>

namespace velmora {

namespace {

// Help texts in the order of the help button ids: entry id - 1306, so the ids 1306 to 1315 given
// to the rows below reach exactly these ten entries.
const char* const kHelpTexts[] = {
    "Enter file extention .\n Example 'jpg','mp3','avi',..etc.\n Do not put a dot(.) before extention(i.e .mp3)",
    "here enter the file signature that happens to be in the starting of the file.\n example 0x89,0x50,0x4E,0x47  "
    "for png File",
    "here enter the file signature that happens to be in the end of the file.\n Example "
    "0x49,0x45,0x4E,0x44,0xAE,0x42,0x60,0x82 for png File.\n its optional Field .you can leave it if you dont know .",
    "if  the size of file is given in the header and you know its offset please enter that offset here.\n its "
    "optional Field .you can leave it if you don't know.",
    "if  you know how many bytes represents size please enter that number of bytes  here.\n its optional Field .you "
    "can leave it ifyou  don't know.",
    "check this checkbox if the size alkso includes the header size else leave it.\n its optional Field .you can "
    "leave it if you don't know.",
    "please enter the header size in bytes here.\n its optional Field .you can leave it if you don't know.",
    "when we find the file signature you mentioned  above we can skip further file scanning by an amount you enter "
    "here.\n For example mp3 are generally greater then 2 mb .so you can enter 2097152 bytes here.\n its optional "
    "Field .you can leave it .",
    "please enter approx file size here.\n its optional Field .you can leave it if you don't know.",
    "here enter the name of category you want to put these files under",
};
// The extension button's text once it has been pressed.
const char* const kExtensionHelpAfterPress =
    "here enter the file extentiom .\n Example 'jpg','mp3','avi',..etc.\n Do not put a dot(.) before "
    "extention(i.e .mp3)";

} // namespace

RawSettingDlg::RawSettingDlg(UserDialogs& dialogs, QWidget* parent) : QDialog(parent), dialogs_(dialogs) {
    setObjectName(QStringLiteral("155"));
    setWindowTitle(QStringLiteral("Velmora"));
    setModal(true);
    swallowEnterAndEscape(this);

    auto* layout = new QVBoxLayout(this);
    auto* fields = new QGroupBox(QStringLiteral("File Setting:"), this);
    layout->addWidget(fields);
    auto* grid = new QGridLayout(fields);
    // Shared by the numeric fields: only digits pass, and so does the empty text, since the
    // pattern allows zero characters, so those fields can be left blank.
    auto* digits = new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), this);
    int row = 0;
    // Each help button starts with its table entry as tooltip; a click goes through showHelp,
    // which may replace that text.
    auto helpButton = [&](int id) {
        auto* b = new QPushButton(style()->standardIcon(QStyle::SP_MessageBoxQuestion), QString(), fields);
        b->setObjectName(QString::number(id));
        b->setAutoDefault(false);
        b->setFlat(true);
        b->setToolTip(QString::fromUtf8(kHelpTexts[id - 1306]));
        connect(b, &QPushButton::clicked, this, [this, b, id] { showHelp(b, id); });
        return b;
    };
    auto addRow = [&](const char* label, QWidget* control, int helpId) {
        auto* l = new QLabel(QString::fromUtf8(label), fields);
        grid->addWidget(l, row, 0);
        grid->addWidget(control, row, 1);
        grid->addWidget(helpButton(helpId), row, 2);
        ++row;
    };
    // textEdited fires only when the user types, not on setText, so only typing marks the record
    // unsaved.
    auto edit = [&](int id, bool numeric) {
        auto* e = new QLineEdit(fields);
        e->setObjectName(QString::number(id));
        if (numeric)
            e->setValidator(digits);
        e->setMinimumWidth(260);
        connect(e, &QLineEdit::textEdited, this, [this] { unsaved_ = true; });
        return e;
    };
    extension_ = edit(1292, false);
    startSignature_ = edit(1293, false);
    endSignature_ = edit(1294, false);
    offsetToSize_ = edit(1295, true);
    bytesInSize_ = edit(1296, true);
    includesHeader_ = new QCheckBox(QStringLiteral("Size includes header size"), fields);
    includesHeader_->setObjectName(QStringLiteral("1255"));
    headerSize_ = edit(1297, true);
    sizeToSkip_ = edit(1298, true);
    approxSize_ = edit(1299, true);
    category_ = edit(1300, false);
    addRow("File Extention :", extension_, 1306);
    addRow("Starting Signature :", startSignature_, 1307);
    addRow("Ending Signature :", endSignature_, 1308);
    addRow("Offset to Size Byte :", offsetToSize_, 1309);
    addRow("Number Of Bytes In Size :", bytesInSize_, 1310);
    // The check box has no label: it takes the control column of a row of its own, with its help
    // button beside it.
    grid->addWidget(includesHeader_, row, 1);
    grid->addWidget(helpButton(1311), row, 2);
    ++row;
    addRow("Header size :", headerSize_, 1312);
    addRow("Size_to_skip_WhileParsing :", sizeToSkip_, 1313);
    addRow("Approx file size :", approxSize_, 1314);
    addRow("Put Under Category :", category_, 1315);

    auto* pathGroup = new QGroupBox(QStringLiteral("Select Path to Save Entries"), this);
    auto* pathRow = new QHBoxLayout(pathGroup);
    path_ = new QLineEdit(pathGroup);
    path_->setObjectName(QStringLiteral("1303"));
    // Read-only, so only onChooseFile writes the path, and only after the file passed its checks;
    // while fileChosen_ is set the text names the file Save appends to.
    path_->setReadOnly(true);
    auto* choose = new QPushButton(QStringLiteral("..."), pathGroup);
    choose->setObjectName(QStringLiteral("1229"));
    choose->setAutoDefault(false);
    auto* save = new QPushButton(QStringLiteral("Save"), pathGroup);
    save->setObjectName(QStringLiteral("1269"));
    save->setAutoDefault(false);
    pathRow->addWidget(path_, 1);
    pathRow->addWidget(choose);
    pathRow->addWidget(save);
    layout->addWidget(pathGroup);

    auto* bottom = new QHBoxLayout;
    bottom->addStretch();
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("1"));
    ok->setAutoDefault(false);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("2"));
    cancel->setAutoDefault(false);
    bottom->addWidget(ok);
    bottom->addWidget(cancel);
    layout->addLayout(bottom);

    connect(choose, &QPushButton::clicked, this, &RawSettingDlg::onChooseFile);
    connect(save, &QPushButton::clicked, this, &RawSettingDlg::onSave);
    connect(ok, &QPushButton::clicked, this, &RawSettingDlg::onOk);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // finished comes for accept and reject alike, so the chosen file is forgotten whichever way
    // the dialog closes.
    connect(this, &QDialog::finished, this, [this] { closeFile(); });
}

RawSettingDlg::~RawSettingDlg() { closeFile(); }

QString RawSettingDlg::filePath() const { return path_->text(); }

void RawSettingDlg::closeFile() { fileChosen_ = false; }

void RawSettingDlg::showHelp(QPushButton* button, int id) {
    // The extension's button swaps in a different text on a press; setting it as tooltip too keeps
    // it for later hovering. The text is shown at once below the button's bottom-left corner,
    // mapped to screen coordinates.
    QString text = QString::fromUtf8(id == 1306 ? kExtensionHelpAfterPress : kHelpTexts[id - 1306]);
    button->setToolTip(text);
    QToolTip::showText(button->mapToGlobal(button->rect().bottomLeft()), text, button);
}

void RawSettingDlg::onChooseFile() {
    auto chosen = dialogs_.chooseSaveFile("Velmora", "All files (*.*)|*.*||");
    if (!chosen)
        return;
    // A cancelled chooser returned above and keeps the previous choice; past this point the old
    // choice is dropped first, so a file that fails leaves no file chosen and an empty path.
    closeFile();
    path_->clear();
    // Records already in the file are kept: every Save adds to its end. Only a regular file
    // takes them; a link in its place is not followed, nor is a device written.
    std::error_code ec;
    // symlink_status looks at the path itself, so a link reports as symlink and is refused; any
    // other type, including the none an error gives, is refused as well.
    const auto type = std::filesystem::symlink_status(*chosen, ec).type();
    bool usable = false;
    if (type == std::filesystem::file_type::regular || type == std::filesystem::file_type::not_found) {
        // Opening for append creates a missing file and leaves an existing one's records
        // untouched; the stream only tests that it can be written and closes at the end of the
        // block.
        std::ofstream file(*chosen, std::ios::binary | std::ios::app);
        usable = bool(file);
    }
    if (!usable) {
        dialogs_.showMessage("file can not be created");
        return;
    }
    fileChosen_ = true;
    path_->setText(QString::fromStdString(utf8Path(*chosen)));
}

void RawSettingDlg::onOk() {
    // Typed work is never dropped without a word.
    if (unsaved_ && !dialogs_.askYesNo("The signature typed in has not been saved. Close without saving it?"))
        return;
    accept();
}

void RawSettingDlg::onSave() {
    if (!fileChosen_) {
        // Without a file the record would go nowhere: ask for one first.
        dialogs_.showMessage("Please choose the file to save the signature in.");
        // If the chooser is cancelled or the file fails its checks, fileChosen_ stays false and
        // nothing is written.
        onChooseFile();
        if (!fileChosen_)
            return;
    }

    carve::EditorInput in;
    in.extension = extension_->text().toStdString();
    in.startSignature = startSignature_->text().toStdString();
    in.endSignature = endSignature_->text().toStdString();
    in.sizeOffset = offsetToSize_->text().toStdString();
    in.sizeBytes = bytesInSize_->text().toStdString();
    in.headerSize = headerSize_->text().toStdString();
    in.skipSize = sizeToSkip_->text().toStdString();
    in.approxSize = approxSize_->text().toStdString();
    in.sizeIncludesHeader = includesHeader_->isChecked();
    in.category = category_->text().toStdString();
    std::string message;
    // The parse of the text fields comes first; when it yields no record, its message is shown as
    // given.
    std::optional<carve::SignatureRecord> record = carve::recordFromEditor(in, &message);
    if (!record) {
        dialogs_.showMessage(message);
        return;
    }
    // A record the loader would skip is never written: the user learns now what is wrong
    // instead of finding the type missing at the next Parse.
    std::string problem = carve::recordProblem(*record);
    if (!problem.empty()) {
        dialogs_.showMessage(problem);
        return;
    }
    // Files found without a category would have no folder to be shown and saved in.
    if (category_->text().trimmed().isEmpty()) {
        dialogs_.showMessage("Please enter the category to put the found files under.");
        return;
    }
    std::string error;
    // The path text goes back through pathFromUtf8, matching the utf8Path form onChooseFile
    // stored; a failure without a reason gets the generic message.
    if (!carve::appendSignatureRecord(pathFromUtf8(path_->text().toStdString()), *record, &error)) {
        dialogs_.showMessage(error.empty() ? "file can not be created" : error);
        return;
    }
    // Only a written record clears the flag; the fields stay filled, so another Save appends the
    // same record again.
    unsaved_ = false;
    dialogs_.showMessage("everything initialized well.....");
}

} // namespace velmora
