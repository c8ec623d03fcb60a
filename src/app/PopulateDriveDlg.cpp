/*
 * Lists the volumes of the chosen source and lets the user pick one, adjust its extent and say how
 * to treat it. With scanMode 1 the partition tables are read at once on the GUI thread. Any other
 * mode runs a sector search on a worker thread, and the rows arrive as queued calls. volumes_
 * holds the records, and each row's first cell keeps its record index in Qt::UserRole, so rows can
 * be put at the top, filtered or renumbered and still map back to their record. onNext folds the
 * custom settings into the chosen record, copies it to current_ and opens the NTFS parsing page,
 * or a raw-recovery page from a factory registered for all pages.
 */
#include "app/PopulateDriveDlg.h"


#include "app/ImageDriveDlg.h"
#include "app/ParceModeNtfsDlg.h"
#include "app/PostedProgress.h"
#include "app/RunReport.h"
#include "disk/SourceReader.h"
#include "partition/FileSystemId.h"
#include "partition/Partition.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QThread>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cctype>
#include <limits>

namespace velmora {

namespace wizard {

// Reads optional leading whitespace, a sign and digits, and stops at the first other character.
// With no digits it returns 0. For example, "  120   MB" gives 120 and "-5x" gives -5.
int64_t leadingNumber(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulated as a negative number so that the most negative value still fits; digits
    // beyond the range saturate.
    int64_t value = 0;
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        int digit = text[i] - '0';
        // Tests whether value * 10 - digit would go below INT64_MIN without computing it. Once
        // saturated, the value stays at INT64_MIN for the remaining digits.
        if (value < (kMin + digit) / 10) {
            value = kMin;
            continue;
        }
        value = value * 10 - digit;
    }
    if (negative)
        return value;
    // A positive number that reached INT64_MIN cannot be negated, so it becomes INT64_MAX. For
    // example, "9223372036854775808" gives INT64_MAX, while "-9223372036854775808" gives INT64_MIN
    // exactly.
    return value == kMin ? std::numeric_limits<int64_t>::max() : -value;
}

int64_t leadingNumber(const QString& text) { return leadingNumber(text.toStdString()); }

// Whitespace-only input gives an empty string.
std::string trimmed(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1])))
        --e;
    return text.substr(b, e - b);
}

// Strings of different lengths are never equal. Bytes are compared through tolower with an
// unsigned char cast, so "NTFS" equals "ntfs".
bool equalsIgnoreCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace wizard

using wizard::equalsIgnoreCase;
using wizard::leadingNumber;

namespace {

// A function-local static shared by every page of this class. It stays empty, and onNext reports
// raw recovery as unavailable, until setRawRecoveryFactory is called.
PopulateDriveDlg::PageFactory& rawRecoveryFactory() {
    static PopulateDriveDlg::PageFactory factory;
    return factory;
}

QString q(const std::string& s) { return QString::fromStdString(s); }

} // namespace

// The page's progress bar and status line as the scanners see them; callable from a
// worker, which then waits for the GUI thread as a synchronous message would.
class PopulateDriveDlg::StatusLine final : public ProgressSink {
public:
    StatusLine(QProgressBar* bar, QLabel* label) : bar_(bar), label_(label) {}
    void setRange(int64_t low, int64_t high) override {
        onGui([=, this] { bar_->setRange(int(low), int(high)); });
    }
    void setPosition(int64_t position) override {
        onGui([=, this] { bar_->setValue(int(position)); });
    }
    void setStatus(const std::string& text) override {
        QString t = q(text);
        onGui([=, this] { label_->setText(t); });
    }

private:
    template <typename F>
    void onGui(F f) {
        // On the GUI thread the call runs directly, since a BlockingQueuedConnection to an object
        // of the current thread would deadlock. From a worker it waits until the GUI thread has
        // run it.
        if (QThread::currentThread() == label_->thread())
            f();
        else
            QMetaObject::invokeMethod(label_, f, Qt::BlockingQueuedConnection);
    }
    QProgressBar* bar_;
    QLabel* label_;
};

// The status line as the sector search sees it: posted to the GUI thread without waiting, so
// a page that closes while the search runs never waits on a worker that waits on it.
class PopulateDriveDlg::QueuedStatus final : public ProgressSink {
public:
    // The page is the context of every posted call, so calls still queued when the page is
    // destroyed are dropped rather than run.
    QueuedStatus(QObject* context, QProgressBar* bar, QLabel* label) : context_(context), bar_(bar), label_(label) {}
    void setRange(int64_t low, int64_t high) override {
        QMetaObject::invokeMethod(context_, [=, this] { bar_->setRange(int(low), int(high)); }, Qt::QueuedConnection);
    }
    void setPosition(int64_t position) override {
        // Repeats of the same position are not posted, which keeps a tight scan loop from flooding
        // the event queue.
        if (position == lastPosition_)
            return;
        lastPosition_ = position;
        QMetaObject::invokeMethod(context_, [=, this] { bar_->setValue(int(position)); }, Qt::QueuedConnection);
    }
    void setStatus(const std::string& text) override {
        QString t = q(text);
        QMetaObject::invokeMethod(context_, [=, this] { label_->setText(t); }, Qt::QueuedConnection);
    }

private:
    QObject* context_;
    QProgressBar* bar_;
    QLabel* label_;
    // Starts at -1 so the first position is posted unless it is -1 itself.
    int64_t lastPosition_ = -1;
};

// Up emits -1 and down emits +1. stepEdit reads -1 as "increase", so the up arrow raises the
// number. Auto-repeat keeps stepping while a button is held.
UpDownControl::UpDownControl(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    up_ = new QToolButton(this);
    up_->setArrowType(Qt::UpArrow);
    down_ = new QToolButton(this);
    down_->setArrowType(Qt::DownArrow);
    for (QToolButton* b : {up_, down_}) {
        b->setAutoRepeat(true);
        b->setFixedSize(18, 12);
        layout->addWidget(b);
    }
    connect(up_, &QToolButton::clicked, this, [this] { emit deltaPos(-1); });
    connect(down_, &QToolButton::clicked, this, [this] { emit deltaPos(1); });
}

// Static: the factory set here serves every PopulateDriveDlg created afterwards.
void PopulateDriveDlg::setRawRecoveryFactory(PageFactory factory) { rawRecoveryFactory() = std::move(factory); }

// Builds the four-column table, the custom-settings group, the progress widgets and the buttons.
// Each control made by the label, numberEdit and upDown helpers, plus the two added by hand, goes
// into customControls_ so applyCustomSettings can turn them all on or off together.
PopulateDriveDlg::PopulateDriveDlg(CKestrumApp& app, QWidget* parent) : WizardPage(kPartitionList, app, parent) {
    auto* layout = new QVBoxLayout(this);

    auto* listGroup = new QGroupBox(QStringLiteral("Volume List:"), this);
    auto* listLayout = new QVBoxLayout(listGroup);
    list_ = new QTableWidget(0, 4, listGroup);
    list_->setObjectName(QStringLiteral("1031"));
    list_->setHorizontalHeaderLabels({QStringLiteral("VOLUME"), QStringLiteral("FILE_SYSTEM"),
                                      QStringLiteral("VOLUME_SIZE"), QStringLiteral("START_SECTOR")});
    const int widths[] = {80, 80, 80, 100};
    for (int c = 0; c < 4; ++c)
        list_->setColumnWidth(c, widths[c]);
    list_->horizontalHeader()->setStretchLastSection(true);
    list_->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    list_->verticalHeader()->hide();
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setShowGrid(true);
    list_->setMinimumSize(420, 180);
    listLayout->addWidget(list_);
    auto* listButtons = new QHBoxLayout;
    filter_ = makeImageButton(1229, QStringLiteral("Filter Entries"), QStyle::SP_FileDialogContentsView);
    filter_->setToolTip(QStringLiteral("Filter volume entries."));
    addCustom_ = makeImageButton(1160, QStringLiteral("Add Custom Volume"), QStyle::SP_FileDialogNewFolder);
    addCustom_->setToolTip(QStringLiteral("Add Custom Volume entry."));
    listButtons->addWidget(filter_);
    listButtons->addWidget(addCustom_);
    listButtons->addStretch();
    listLayout->addLayout(listButtons);
    layout->addWidget(listGroup);

    auto* customGroup = new QGroupBox(this);
    auto* grid = new QGridLayout(customGroup);
    customBox_ = new QCheckBox(QStringLiteral("Custom Settings For Selected Volume "), customGroup);
    customBox_->setObjectName(QStringLiteral("1131"));
    grid->addWidget(customBox_, 0, 0, 1, 6);
    // The check box itself is not added to customControls_, so it stays usable while the fields it
    // governs are disabled.
    auto label = [&](int id, const char* text) {
        auto* l = new QLabel(QLatin1String(text), customGroup);
        l->setObjectName(QString::number(id));
        customControls_ << l;
        return l;
    };
    grid->addWidget(label(1142, "Selected Volume :"), 1, 0);
    selectedValue_ = new QLabel(customGroup);
    selectedValue_->setObjectName(QStringLiteral("1143"));
    selectedValue_->setMinimumWidth(80);
    customControls_ << selectedValue_;
    grid->addWidget(selectedValue_, 1, 1, 1, 2);

    auto numberEdit = [&](int id) {
        auto* e = new QLineEdit(customGroup);
        e->setObjectName(QString::number(id));
        e->setMinimumWidth(120);
        customControls_ << e;
        return e;
    };
    auto upDown = [&](int id) {
        auto* u = new UpDownControl(customGroup);
        u->setObjectName(QString::number(id));
        customControls_ << u;
        return u;
    };
    grid->addWidget(label(1147, "Start Sector:"), 2, 0);
    startEdit_ = numberEdit(1146);
    grid->addWidget(startEdit_, 2, 1);
    startUpDown_ = upDown(1145);
    grid->addWidget(startUpDown_, 2, 2);
    grid->addWidget(label(1148, "End Sector :"), 2, 3);
    endEdit_ = numberEdit(1149);
    grid->addWidget(endEdit_, 2, 4);
    endUpDown_ = upDown(1151);
    grid->addWidget(endUpDown_, 2, 5);
    grid->addWidget(label(1134, "Treat file system as:"), 3, 0);
    treatAs_ = new QComboBox(customGroup);
    treatAs_->setObjectName(QStringLiteral("1152"));
    customControls_ << treatAs_;
    grid->addWidget(treatAs_, 3, 1);
    grid->setColumnStretch(6, 1);
    layout->addWidget(customGroup);

    progress_ = new QProgressBar(this);
    progress_->setObjectName(QStringLiteral("1254"));
    progress_->setTextVisible(false);
    layout->addWidget(progress_);
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("1316"));
    layout->addWidget(status_);
    gptHint_ = new QLabel(this);
    gptHint_->setObjectName(QStringLiteral("gptHint"));
    gptHint_->setWordWrap(true);
    gptHint_->hide();
    layout->addWidget(gptHint_);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(helpButton());
    buttons->addStretch();
    stop_ = makeImageButton(1034, QStringLiteral("Stop"), QStyle::SP_MediaStop);
    back_ = makeImageButton(1036, QStringLiteral("Back"), QStyle::SP_ArrowBack);
    next_ = makeImageButton(1046, QStringLiteral("Next"), QStyle::SP_ArrowForward);
    buttons->addWidget(stop_);
    buttons->addWidget(back_);
    buttons->addWidget(next_);
    buttons->addWidget(closeButton());
    layout->addLayout(buttons);

    // The blocking sink, used by the table scan, which runs on the GUI thread and so applies its
    // updates at once.
    statusLine_ = std::make_unique<StatusLine>(progress_, status_);

    connect(next_, &QPushButton::clicked, this, &PopulateDriveDlg::onNext);
    connect(back_, &QPushButton::clicked, this, &PopulateDriveDlg::goBack);
    connect(stop_, &QPushButton::clicked, this, &PopulateDriveDlg::onStop);
    connect(filter_, &QPushButton::clicked, this, &PopulateDriveDlg::onFilterEntries);
    connect(addCustom_, &QPushButton::clicked, this, &PopulateDriveDlg::onAddCustomVolume);
    connect(customBox_, &QCheckBox::toggled, this, &PopulateDriveDlg::applyCustomSettings);
    connect(list_, &QTableWidget::itemSelectionChanged, this, &PopulateDriveDlg::onSelectionChanged);
    // A click on a row also points the "Treat file system as" box at that row's file system.
    connect(list_, &QTableWidget::cellClicked, this, [this](int row, int) { onRowClicked(row); });
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    // rowAt gives -1 below the last row, and rowMenu disables the volume action then.
    // WA_DeleteOnClose frees each menu after use.
    connect(list_, &QTableWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QMenu* menu = rowMenu(list_->rowAt(at.y()));
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(list_->viewport()->mapToGlobal(at));
    });
    connect(startUpDown_, &UpDownControl::deltaPos, this, [this](int d) { stepEdit(startEdit_, d); });
    connect(endUpDown_, &UpDownControl::deltaPos, this, [this](int d) { stepEdit(endEdit_, d); });
}

// The worker is asked to stop and joined before the page's members go, because the scan holds
// pointers into scanner_ and the session reader.
PopulateDriveDlg::~PopulateDriveDlg() {
    if (worker_.joinable()) {
        if (scanner_)
            scanner_->stopRequested = true;
        worker_.join();
    }
}

// Custom settings start disabled until a scan has listed a volume. The treat-as box has no current
// item, so a type is taken only after a row click or the user's own choice.
bool PopulateDriveDlg::initPage() {
    addCustom_->setEnabled(false);
    customBox_->setEnabled(false);
    applyCustomSettings(false);

    for (const char* fs : {"EXTX", "FAT64", "FAT32", "FAT16", "NTFS", "HFS+", "RAW"})
        treatAs_->addItem(QLatin1String(fs));
    treatAs_->model()->sort(0);  // shown sorted, as the list has always been
    treatAs_->setCurrentIndex(-1);

    if (session().previousPageId == kDriveSelection)
        session().reader = makeSourceReader(choice_.devicePath, &dialogs(), choice_.mapPath).reader;

    // A scanMode of 1 reads the partition tables synchronously and fills the bar from 0 to 1000
    // once they are read. Any other mode starts the background sector search.
    if (choice_.scanMode == 1) {
        statusLine_->setRange(0, 1000);
        standardScan();
        statusLine_->setPosition(1000);
    } else {
        advanceScan();
    }
    return true;
}

// Returns at once while a search is still running, so two workers never share the reader. Next is
// disabled until finishAdvanceScan, or until one of the early failures below.
void PopulateDriveDlg::advanceScan() {
    if (worker_.joinable())
        return;
    addCustom_->setEnabled(false);
    next_->setEnabled(false);
    scanner_ = std::make_unique<Partition>();
    scanner_->skipVolumeSize = !choice_.keepVolumeSize;
    scanner_->customStartSector = choice_.customStartSector;
    scanner_->customEndSector = choice_.customEndSector;
    if (session().previousPageId == kDriveSelection) {
        session().reader.reset();
        session().totalSectors = 0;
        session().reader = makeSourceReader(choice_.devicePath, &dialogs(), choice_.mapPath).reader;
    }
    readWriteInterface* reader = session().reader.get();
    if (!reader) {
        next_->setEnabled(true);
        dialogs().showMessage("information lost ..go back and parse again");
        return;
    }
    if (!reader->open(choice_.devicePath)) {
        next_->setEnabled(true);
        dialogs().showMessage("file not opened..");
        return;
    }
    session().totalSectors = reader->totalSectors();
    // Reads are made relative to the start of the device.
    reader->baseOffset = 0;
    list_->setRowCount(0);
    volumes_.clear();
    back_->setEnabled(false);
    progress_->show();
    stop_->show();
    // Non-blocking sink for the worker, which must not wait on a GUI thread that may itself be
    // waiting in the destructor's join.
    queuedStatus_ = std::make_unique<QueuedStatus>(this, progress_, status_);
    scanner_->statusSink = queuedStatus_.get();
    scanner_->progressSink = queuedStatus_.get();
    // Rows are posted to the GUI thread in the order found, each at the top of the list.
    scanner_->onVolumeFound = [this](const VolumeInfo& v) {
        QMetaObject::invokeMethod(
            this,
            [this, v] {
                volumes_.push_back(v);
                // volumes_.size() - 1 is the record just appended, shown in row 0, so the newest
                // volume is on top.
                insertRow(0, volumes_.size() - 1);
            },
            Qt::QueuedConnection);
    };
    // A later volume inside an earlier one's claimed range cuts the earlier row's size.
    scanner_->onVolumeCut = [this](const VolumeInfo& v) {
        QMetaObject::invokeMethod(
            this,
            [this, v] {
                // Records are matched by id and start sector, rows by id text alone, and only the
                // size cell of the row is updated.
                for (size_t i = 0; i < volumes_.size(); ++i)
                    if (volumes_[i].volumeId == v.volumeId && volumes_[i].startSector == v.startSector)
                        volumes_[i] = v;
                for (int row = 0; row < list_->rowCount(); ++row) {
                    QTableWidgetItem* id = list_->item(row, kVolumeColumn);
                    QTableWidgetItem* size = list_->item(row, kSizeColumn);
                    if (id && size && id->text() == q(v.volumeId))
                        size->setText(q(v.sizeText));
                }
            },
            Qt::QueuedConnection);
    };
    scanner_->enableFilter = [this](bool on) {
        QMetaObject::invokeMethod(this, [this, on] { filter_->setEnabled(on); }, Qt::QueuedConnection);
    };
    Partition* scanner = scanner_.get();
    // scanSectors runs on the worker with the reader and scanner captured as raw pointers.
    // finishAdvanceScan is given as the completion callback and joins the worker first.
    worker_.start(this, [scanner, reader] { scanner->scanSectors(*reader); }, [this] { finishAdvanceScan(); });
}

// The unreadable count and the stop flag are read before scanner_.reset() at the end, which would
// lose them.
void PopulateDriveDlg::finishAdvanceScan() {
    worker_.join();
    uint64_t unreadable = scanner_ ? scanner_->unreadableMegabytes : 0;
    if (session().reader)
        session().reader->baseOffset = 0;
    const bool stopped = scanner_ && scanner_->stopRequested.load();
    fillBar(progress_);
    status_->setText(QStringLiteral("Scanned Partitions"));
    // A stopped scan is no finished one; the volumes it found stay listed.
    const std::string stoppedLine = stoppedText(volumes_.size());
    dialogs().showMessage(stopped ? stoppedLine : std::string("populated partitions...."));
    status_->setText(QStringLiteral("Finished Scanning."));
    back_->setEnabled(true);
    scanner_.reset();
    customBox_->setEnabled(!volumes_.empty());
    addCustom_->show();
    addCustom_->setEnabled(true);
    progress_->hide();
    stop_->hide();
    next_->setEnabled(true);
    QString text = QStringLiteral("Select volume and click next button...");
    if (stopped)
        text = QString::fromStdString(stoppedLine) + QStringLiteral(". Select volume and click next button...");
    else if (volumes_.empty())
        text = QStringLiteral("No volume was found on the disk. RAW recovery finds files by their contents: go Back "
                              "and open the disk as it is.");
    // The skipped megabytes are appended whichever status text was chosen above.
    if (unreadable)
        text += QStringLiteral(" (%1 unreadable MB skipped)").arg(qulonglong(unreadable));
    status_->setText(text);
}

// Runs entirely on the GUI thread. ownerVolumes makes the scanner append its finds straight into
// volumes_.
void PopulateDriveDlg::standardScan() {
    addCustom_->hide();
    scanner_ = std::make_unique<Partition>();
    scanner_->gptFormat = choice_.gptFormat;
    gptHint_->hide();

    if (session().previousPageId == kDriveSelection) {
        session().reader.reset();
        session().totalSectors = 0;
        session().reader = makeSourceReader(choice_.devicePath, &dialogs(), choice_.mapPath).reader;
    }
    readWriteInterface* reader = session().reader.get();
    if (!reader) {
        dialogs().showMessage("information lost ..go back and parse again");
        return;
    }
    if (!reader->open(choice_.devicePath)) {
        dialogs().showMessage("file not opened..");
        return;
    }
    session().totalSectors = reader->totalSectors();
    reader->baseOffset = 0;
    scanner_->statusSink = statusLine_.get();
    list_->setRowCount(0);
    volumes_.clear();
    scanner_->ownerVolumes = &volumes_;
    scanner_->scanTables(*reader);
    reader->baseOffset = 0;
    // A disk image that is one volume, without a partition table: that volume is row 0, as
    // the command line reads it.
    if (volumes_.empty()) {
        // Only tried when the tables gave nothing. The size is shown in MB by shifting 20 bits,
        // for example 536870912 bytes gives "512   MB", in the form leadingNumber reads back.
        FileSystemId id = identifyFileSystemAt(*reader, 0);
        if (id.recognised()) {
            VolumeInfo v;
            v.fsName = id.name();
            v.startSector = 0;
            v.sizeBytes = id.sizeBytes;
            v.sizeText = std::to_string(id.sizeBytes >> 20) + "   MB";
            volumes_.push_back(v);
        }
    }

    // Each record's id becomes its index. Inserting at row 0 from the last record to the first
    // leaves rows in record order, so records 0, 1 and 2 land in rows 0, 1 and 2.
    for (size_t i = volumes_.size(); i-- > 0;) {
        volumes_[i].volumeId = std::to_string(i);
        insertRow(0, i);
    }
    // Never narrower than the usual widths, wider where a long GPT name needs it.
    for (int c = 0; c < 3; ++c) {
        int usual = list_->columnWidth(c);
        list_->resizeColumnToContents(c);
        if (list_->columnWidth(c) < usual)
            list_->setColumnWidth(c, usual);
    }
    customBox_->setEnabled(!volumes_.empty());

    // A GPT disk read through its protective MBR shows one "Unknown" entry; say why.
    if (!choice_.gptFormat && Partition::hasProtectiveMbrOnly(*reader)) {
        gptHint_->setText(QStringLiteral(
            "This disk has a GPT partition table. Go Back, tick \"GPT format\" and press Next to list its partitions."));
        gptHint_->show();
    }

    filter_->setEnabled(true);
    status_->setText(QStringLiteral("Finished Scanning."));
    progress_->hide();
    stop_->hide();
    // An empty table is no dead end: the advance scan searches the whole disk for volumes.
    status_->setText(volumes_.empty()
                         ? QStringLiteral("No partition was found in the partition table. Go Back and choose the "
                                          "Advance Scan, which searches the whole disk for volumes.")
                         : QStringLiteral("Select volume and click next button..."));
}

// Column 0 keeps the record index in Qt::UserRole; the shown id text can differ from it after
// filtering.
void PopulateDriveDlg::insertRow(int at, size_t record) {
    const VolumeInfo& v = volumes_[record];
    list_->insertRow(at);
    const std::string texts[] = {v.volumeId, v.fsName, v.sizeText, std::to_string(v.startSector)};
    for (int c = 0; c < 4; ++c) {
        auto* item = new QTableWidgetItem(q(texts[c]));
        if (c == 0)
            item->setData(Qt::UserRole, QVariant::fromValue<qulonglong>(record));
        list_->setItem(at, c, item);
    }
}

// SIZE_MAX when the row has no id cell. Callers compare the result with volumes_.size(), so that
// counts as no record.
size_t PopulateDriveDlg::recordOfRow(int row) const {
    QTableWidgetItem* item = list_->item(row, kVolumeColumn);
    return item ? size_t(item->data(Qt::UserRole).toULongLong()) : SIZE_MAX;
}

std::string PopulateDriveDlg::cellText(int row, int column) const {
    QTableWidgetItem* item = list_->item(row, column);
    return item ? item->text().toStdString() : std::string();
}

int PopulateDriveDlg::selectedRow() const {
    QModelIndexList rows = list_->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.front().row();
}

// Always non-null. It holds the last volume onNext sent to the RAW or the parsing page.
const VolumeInfo* PopulateDriveDlg::currentVolume() const { return &current_; }

// Out-of-range rows are ignored. Otherwise it selects the row as a click would, including the
// treat-as update that the cellClicked signal would trigger.
void PopulateDriveDlg::clickRow(int row) {
    if (row < 0 || row >= list_->rowCount())
        return;
    list_->setCurrentCell(row, 0);
    list_->selectRow(row);
    onRowClicked(row);
}

void PopulateDriveDlg::applyCustomSettings(bool enabled) {
    for (QWidget* w : customControls_)
        w->setEnabled(enabled);
}

// Fills the custom fields from the selected row, or clears them when nothing is selected.
void PopulateDriveDlg::onSelectionChanged() {
    int row = selectedRow();
    if (row < 0) {
        selectedValue_->clear();
        startEdit_->clear();
        endEdit_->clear();
        return;
    }
    selectedValue_->setText(q(cellText(row, kVolumeColumn)));
    std::string start = cellText(row, kStartColumn);
    startEdit_->setText(q(start));
    int64_t size = leadingNumber(cellText(row, kSizeColumn));
    // The end is derived from a size in MB at 2048 sectors per MB. For example, start 2048 and
    // size 100 give 2048 + 204800 - 1 = 206847. A size that is zero or unreadable gives 0.
    int64_t end = size > 0 ? leadingNumber(start) + size * 2048 - 1 : 0;
    endEdit_->setText(QString::number(end));
}

void PopulateDriveDlg::onRowClicked(int row) {
    QString fs = q(cellText(row, kFileSystemColumn));
    if (fs.isEmpty())
        return;
    // Takes the first entry of the sorted box that starts with the row's text. If none matches,
    // the current choice is kept.
    int found = treatAs_->findText(fs, Qt::MatchStartsWith);  // case-insensitive
    if (found >= 0)
        treatAs_->setCurrentIndex(found);
}

// Increments stop at INT64_MAX. Decrements stop at 0, so a field at 0 or below is left as it is.
void PopulateDriveDlg::stepEdit(QLineEdit* edit, int delta) {
    int64_t n = leadingNumber(edit->text());
    if (delta < 0 && n < std::numeric_limits<int64_t>::max())
        edit->setText(QString::number(n + 1));
    else if (delta > 0 && n > 0)
        edit->setText(QString::number(n - 1));
}

// A custom record gets its index as id and a size of "0". Selecting it fires onSelectionChanged,
// which derives an end of 0 from that size; the fields are then set to 0 explicitly.
void PopulateDriveDlg::onAddCustomVolume() {
    VolumeInfo v;
    v.fsName = "CUSTOM ";
    v.volumeId = std::to_string(volumes_.size());
    v.sizeText = "0";
    v.startSector = 0;
    volumes_.push_back(v);
    customBox_->setEnabled(true);
    customBox_->setChecked(true);
    applyCustomSettings(true);
    // With scanMode 2 found rows sit at the top, so the custom row goes there too. Any other mode
    // appends it at the bottom.
    int at = choice_.scanMode == 2 ? 0 : list_->rowCount();
    insertRow(at, volumes_.size() - 1);
    list_->setCurrentCell(at, 0);
    list_->selectRow(at);
    startEdit_->setText(QStringLiteral("0"));
    endEdit_->setText(QStringLiteral("0"));
}

// Keeps only records whose start sector is exactly one past the previous record's, so record 0
// never shows. For example, starts 100, 101 and 300 leave only record 1. Each kept row goes on top
// and has its id cell set to the record index.
void PopulateDriveDlg::onFilterEntries() {
    int before = selectedRow();
    size_t chosen = before < 0 ? SIZE_MAX : recordOfRow(before);
    list_->setRowCount(0);
    for (size_t i = 1; i < volumes_.size(); ++i) {
        if (volumes_[i].startSector != volumes_[i - 1].startSector + 1)
            continue;
        insertRow(0, i);
        list_->item(0, kVolumeColumn)->setText(QString::number(qulonglong(i)));
    }
    // The selection follows the rows shown: the chosen volume stays chosen when it is still
    // listed, and nothing hidden stays chosen.
    for (int row = 0; row < list_->rowCount(); ++row)
        if (recordOfRow(row) == chosen) {
            clickRow(row);
            return;
        }
    list_->clearSelection();
    onSelectionChanged();
}

// row may be -1 or past the table. The volume action is enabled only for a row that maps to a
// record, and neither action while a search runs.
QMenu* PopulateDriveDlg::rowMenu(int row) {
    auto* menu = new QMenu(this);
    QAction* drive = menu->addAction(QStringLiteral("Image this drive..."), this, &PopulateDriveDlg::imageDrive);
    QAction* volume = menu->addAction(QStringLiteral("Image this volume..."), this, [this, row] { imageVolume(row); });
    drive->setObjectName(QStringLiteral("imageDrive"));
    volume->setObjectName(QStringLiteral("imageVolume"));
    // The sector search reads the drive; one reader of a failing disk at a time.
    drive->setEnabled(!scanning());
    volume->setEnabled(!scanning() && row >= 0 && row < list_->rowCount() && recordOfRow(row) < volumes_.size());
    return menu;
}

// Images the whole source, read through the same rescue map as this page.
void PopulateDriveDlg::imageDrive() {
    if (scanning())
        return;
    ImageDriveDlg::Source source;
    source.devicePath = choice_.devicePath;
    source.mapPath = choice_.mapPath;
    showSuccessor(new ImageDriveDlg(app(), this, source));
}

// Refuses a start sector that is negative or whose byte offset would overflow int64. A size beyond
// the int64 range is passed as 0.
void PopulateDriveDlg::imageVolume(int row) {
    size_t record = row < 0 || row >= list_->rowCount() ? SIZE_MAX : recordOfRow(row);
    if (scanning() || record >= volumes_.size())
        return;
    const VolumeInfo& v = volumes_[record];
    if (v.startSector < 0 || v.startSector > INT64_MAX / kSectorSize) {
        dialogs().showMessage("please select a valid volume.");
        return;
    }
    ImageDriveDlg::Source source;
    source.devicePath = choice_.devicePath;
    source.mapPath = choice_.mapPath;
    source.text = "Volume " + cellText(row, kVolumeColumn) + " (" + cellText(row, kFileSystemColumn) + ") of " +
                  choice_.devicePath;
    source.offset = v.startSector * kSectorSize;
    source.size = v.sizeBytes <= uint64_t(INT64_MAX) ? int64_t(v.sizeBytes) : 0;
    showSuccessor(new ImageDriveDlg(app(), this, source));
}

// Only sets the flag. The worker checks it, and finishAdvanceScan reports the stop and keeps the
// rows found so far.
void PopulateDriveDlg::onStop() {
    if (scanner_)
        scanner_->stopRequested = true;
}

// A missing selection, or a row with no record, is refused before any record is touched.
void PopulateDriveDlg::onNext() {
    int row = selectedRow();
    size_t record = row < 0 ? SIZE_MAX : recordOfRow(row);
    if (record >= volumes_.size()) {
        dialogs().showMessage("please select a valid volume.");
        return;
    }
    VolumeInfo& v = volumes_[record];
    // The box was unticked after custom values were applied, so the record is rebuilt from its
    // row. " MB" is stripped, so "512   MB" becomes "512", which is 536870912 bytes.
    if (!customBox_->isChecked() && customApplied_) {
        // What the row shows is what the record was before the custom values.
        v.volumeId = cellText(row, kVolumeColumn);
        v.fsName = cellText(row, kFileSystemColumn);
        std::string size = cellText(row, kSizeColumn);
        for (size_t at; (at = size.find("MB")) != std::string::npos;)
            size.erase(at, 2);
        v.sizeText = wizard::trimmed(size);
        int64_t mb = leadingNumber(v.sizeText);
        // A size that is not positive, or whose bytes would overflow, becomes 0.
        v.sizeBytes = mb > 0 && uint64_t(mb) <= (UINT64_MAX >> 20) ? uint64_t(mb) << 20 : 0;
        v.startSector = leadingNumber(cellText(row, kStartColumn));
    }
    // Empty when the treat-as box has no current item, which leaves fsName as found.
    std::string chosen = treatAs_->currentIndex() >= 0 ? treatAs_->currentText().toStdString() : std::string();
    if (customBox_->isChecked()) {
        customApplied_ = true;
        const int64_t listedStart = v.startSector;
        v.startSector = leadingNumber(startEdit_->text());
        // The extent is the user's now: a backup boot sector found for the listed start does
        // not belong to another one, and no claimed size applies.
        if (v.startSector != listedStart)
            v.bootBackupSector = 0;
        v.claimedBytes = 0;
        int64_t end = leadingNumber(endEdit_->text());
        int64_t sizeMb = 0;
        if (end > v.startSector) {
            // In unsigned arithmetic: the difference of two signed sectors may not fit.
            uint64_t span = uint64_t(end) - uint64_t(v.startSector);
            // Whole MB of the span, rounded up when only one sector short. Start 2048 and end
            // 206847 give span 204799, which is 99 MB plus 1, so 100, the inverse of
            // onSelectionChanged.
            sizeMb = int64_t(span / 2048 + (span % 2048 == 2047 ? 1 : 0));
        }
        // The volume reaches to the end sector; a span whose bytes overflow is taken as "to the
        // end of the device" rather than wrapped round.
        uint64_t spanSectors = end > v.startSector ? uint64_t(end) - uint64_t(v.startSector) + 1 : 0;
        v.sizeBytes = spanSectors && spanSectors <= UINT64_MAX / 512 ? spanSectors * 512 : 0;
        v.sizeText = std::to_string(sizeMb);
        // The chosen name is matched ignoring case and stored in this spelling, for example "EXTX"
        // becomes "extX". RAW is not in this list; it is handled below.
        static const char* const names[] = {"ntfs", "fat16", "fat32", "fat64", "extX", "HFS+"};
        for (const char* name : names)
            if (equalsIgnoreCase(chosen, name))
                v.fsName = name;
    }

    // RAW is chosen in the treat-as box, whatever the record's file system. The factory gets this
    // page and may return null, which gives the message instead.
    if (equalsIgnoreCase(chosen, "RAW")) {
        v.fsName = "RAW";
        current_ = v;
        WizardPage* raw = rawRecoveryFactory() ? rawRecoveryFactory()(*this) : nullptr;
        if (raw)
            showSuccessor(raw);
        else
            dialogs().showMessage("The raw recovery page is not available yet.");
    } else if (equalsIgnoreCase(v.fsName, "unknown")) {
        dialogs().showMessage("can not parse unknown volume");
    } else {
        current_ = v;
        showSuccessor(new ParceModeNtfsDlg(app(), this));
    }
    // Drops the table scan's scanner. After an advance scan, finishAdvanceScan has already reset
    // it.
    scanner_.reset();
}

} // namespace velmora
