/*
 * Shows the results of a volume scan as a folder tree, a checkable file list and a preview pane,
 * and runs scanning, searching, saving and list export on one background worker while the GUI
 * thread owns the widgets. initPage picks the file-system kind, builds or takes over a parser and
 * starts scanWorker. Every worker posts widget changes back through queued invokeMethod calls and
 * ends in endOfRun, which clears the Stop and Pause state. A second thread fills the
 * Recoverability column in batches; a generation counter drops batches meant for a list that has
 * since been replaced. Only one reader of the parser may run at a time, so the preview read and
 * the estimates are stopped before any other work reads the volume, and busy_ marks a page-level
 * run.
 */
#include "app/VolumeScanDlg.h"
#include "disk/PathText.h"
#include "partition/Partition.h"

#include "app/PostedProgress.h"
#include "app/PreviewPane.h"
#include "app/RunReport.h"
#include "fs/common/TreeWalk.h"
#include "fs/common/DisplayFormats.h"
#include "fs/common/OutputNames.h"
#include "scan/Preview.h"
#include "scan/Report.h"
#include "scan/TreeSaver.h"
#include "ui/CCheckListCtrl.h"
#include "ui/CXHtmlTreeWidget.h"

#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateEdit>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <streambuf>

namespace velmora {

namespace {

// Size lines go to the page; a file that cannot be written is reported. A full or read-only
// destination fails every file alike, so only the first failure gets a box of its own and
// the rest are summed up once the run is over.
class SaveRunObserver final : public scan::SaveObserver {
public:
    // The size sink gets each size line as the saver produces it. dialogs_ is kept as a reference,
    // so the UserDialogs must outlive the observer.
    SaveRunObserver(std::function<void(const std::string&)> sizeSink, UserDialogs& dialogs)
        : sink_(std::move(sizeSink)), dialogs_(dialogs) {}
    // Forwarded unchanged; in saveWorker the sink posts the text to the GUI thread.
    void sizeLine(const std::string& text) override { sink_(text); }
    void failed(const std::string& path, const std::string& why) override {
        // The post-increment makes the test true only for the first failure, and failures_ counts
        // every failure including that one.
        if (failures_++ == 0)
            dialogs_.showMessage("Exception :  " + (why.empty() ? path : why) + "   ");
        // Every failure, the first included, is recorded, so the summary panel lists them all even
        // though only one box was shown.
        result.addFailure(path, why);
    }
    // Called once after the run. With 3 failures the first had its own box, so this says "2 more
    // files could not be saved"; with 0 or 1 failure it says nothing.
    void reportRest() {
        if (failures_ > 1)
            dialogs_.showMessage("Exception :  " + std::to_string(failures_ - 1) + " more files could not be saved   ");
    }
    // Public so that the worker can move it out after the run and merge the saver's own report
    // into it.
    SaveResult result;

private:
    std::function<void(const std::string&)> sink_;
    UserDialogs& dialogs_;
    // Counts every failed() call, not only the ones that got a box.
    uint64_t failures_ = 0;
};

// The question before a save, with the number of deleted files it is about.
std::string skipDeletedQuestion(uint64_t deleted) {
    // Example: 1 gives "(1 deleted file is ticked)", while 0 and 3 give "(0 deleted files are
    // ticked)" and "(3 deleted files are ticked)".
    return "Do you want to Save Deleted Files? (" + std::to_string(deleted) +
           (deleted == 1 ? " deleted file is" : " deleted files are") + " ticked)";
}

} // namespace

// PostedProgress gets lambdas rather than the widgets because progressBar_ does not exist until
// buildControls runs on the next line; the bar is looked up each time progress is shown.
VolumeScanDlg::VolumeScanDlg(CKestrumApp& app, QWidget* parent, VolumeInfo volume, int recoveryMode)
    : WizardPage(kScanResults, app, parent), volume_(std::move(volume)), mode_(recoveryMode) {
    progress_ = std::make_unique<PostedProgress>(
        this, [this] { return progressBar_; }, [this](const QString& t) { setStatus(t); });
    buildControls();
}

VolumeScanDlg::~VolumeScanDlg() {
    // The preview reads through the parser, which goes before the pane does.
    if (preview_)
        preview_->cancel();
    // The estimate thread also reads through the parser, so it is joined before the parser goes.
    stopEstimates();
    // stopFlag_ ends search, save and list runs, while requestStop ends a scan; both are set
    // because the page does not track which kind of run is active.
    stopFlag_ = true;
    if (parser_)
        parser_->requestStop();
    // Without this, a worker held by Pause would keep waiting on pause_ and the join below would
    // never return.
    pause_.release();
    // The worker uses the parser, the model and the widgets, so it must end before any of them is
    // destroyed.
    if (worker_.joinable())
        worker_.join();
    // The tree view observes model_, a member that is gone before the base class deletes
    // the child widgets.
    delete tree_;
    // Deleting the tree takes it off its parent's child list, so the base class does not delete it
    // a second time; the pointer is cleared so nothing later uses it.
    tree_ = nullptr;
}

void VolumeScanDlg::buildControls() {
    // The tree shows model_ and writes ticks into it; the list mirrors those ticks through
    // rowStateChanged and listCheckClicked.
    tree_ = new CXHtmlTreeWidget(this, &model_);
    tree_->setObjectName(QStringLiteral("1042"));
    tree_->setHeaderHidden(true);
    list_ = new CCheckListCtrl(this);
    list_->setObjectName(QStringLiteral("1268"));
    // The texts of the time columns need more room than their titles.
    const std::pair<const char*, int> columns[] = {{"File(s) List", 150},    {"Creation Time", 150},
                                                   {"Access Time", 150},     {"Modification Time", 150},
                                                   {"Size", 80},             {"Attribute", 70},
                                                   {"Recoverability", 150}};
    // The count of 7 matches the columns array. fillList and addSearchRows fill the first six;
    // Recoverability stays empty until applyEstimates writes it.
    for (int i = 0; i < 7; ++i)
        list_->insertColumn(i, QString::fromUtf8(columns[i].first), columns[i].second);
    // The header box can change every row at once; the rowStateChanged connection at the end of
    // this method carries those changes into the tree.
    list_->initCheckHeader();

    progressBar_ = new QProgressBar(this);
    progressBar_->setObjectName(QStringLiteral("1055"));
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("1033"));
    sizeLine_ = new QLabel(this);
    sizeLine_->setObjectName(QStringLiteral("1325"));
    // The panel's folder link opens the save folder as a file URL through the page's dialogs.
    summary_ = new SaveSummaryPanel(this, [this](const std::string& folder) {
        dialogs().openUrl(QUrl::fromLocalFile(QString::fromStdString(folder)).toString().toStdString());
    });
    auto* volumeLabel = new QLabel(QStringLiteral("Volume Data:"), this);
    volumeLabel->setObjectName(QStringLiteral("1056"));
    volumeData_ = new QLineEdit(this);
    volumeData_->setObjectName(QStringLiteral("1322"));
    volumeData_->setReadOnly(true);
    destination_ = new QLineEdit(this);
    destination_->setObjectName(QStringLiteral("1107"));
    // Never shown: it only holds the chosen save folder, which destinationFolder returns and
    // saveEntryNow reuses so the user is not asked again.
    destination_->hide();
    searchEdit_ = new QLineEdit(this);
    searchEdit_->setObjectName(QStringLiteral("1319"));
    searchButton_ = makeImageButton(1318, QStringLiteral("Search"), QStyle::SP_FileDialogContentsView);
    searchEdit_->setPlaceholderText(QStringLiteral("jpg|png"));
    auto* hint = new QLabel(QStringLiteral("* Use \"|\" to find multiple file type "), this);
    pauseButton_ = makeImageButton(1060, QStringLiteral("Pause"), QStyle::SP_MediaPause);
    resumeButton_ = makeImageButton(1061, QStringLiteral("Resume"), QStyle::SP_MediaPlay);
    stopButton_ = makeImageButton(1059, QStringLiteral("Stop"), QStyle::SP_MediaStop);
    backButton_ = makeImageButton(1057, QStringLiteral("Back"), QStyle::SP_ArrowBack);
    saveButton_ = makeImageButton(1269, QStringLiteral("Save"), QStyle::SP_DialogSaveButton);
    saveListButton_ = makeImageButton(0, QStringLiteral("Save list..."), QStyle::SP_FileDialogDetailedView);
    saveListButton_->setObjectName(QStringLiteral("saveList"));
    saveListButton_->setToolTip(QStringLiteral("Write a list of every entry of the volume (CSV or DFXML)."));
    // Hidden but still connected below, so a click on it stops the parser and ends the process.
    auto* exitButton = makeImageButton(1, QStringLiteral("EXIT"), QStyle::SP_DialogCloseButton);
    exitButton->hide();

    preview_ = new PreviewPane(this);
    previewButton_ = makeImageButton(0, QStringLiteral("Preview"), QStyle::SP_FileDialogInfoView);
    previewButton_->setObjectName(QStringLiteral("showPreview"));
    previewButton_->setCheckable(true);
    previewButton_->setToolTip(QStringLiteral("Show or hide the preview of the selected file."));

    // The filter row: what of the list and the search results is shown.
    filterDeleted_ = new QCheckBox(QStringLiteral("Deleted only"), this);
    filterDeleted_->setObjectName(QStringLiteral("filterDeleted"));
    filterCategory_ = new QComboBox(this);
    filterCategory_->setObjectName(QStringLiteral("filterCategory"));
    filterCategory_->addItem(QStringLiteral("All types"));
    // Index 0 is "All types", so item c+1 stands for category c; currentFilter subtracts 1 when it
    // maps the index back.
    for (int c = 0; c < scan::kCategoryCount; ++c)
        filterCategory_->addItem(QString::fromUtf8(scan::categoryName(scan::FileCategory(c))));
    filterMinSize_ = new QLineEdit(this);
    filterMinSize_->setObjectName(QStringLiteral("filterMinSize"));
    filterMinSize_->setPlaceholderText(QStringLiteral("Minimum size (e.g. 100 KB)"));
    filterModified_ = new QCheckBox(QStringLiteral("Modified between"), this);
    filterModified_->setObjectName(QStringLiteral("filterModified"));
    // With the default range running from 2000-01-01 to today, ticking "Modified between" alone
    // hides files dated before 2000 or in the future.
    filterFrom_ = new QDateEdit(QDate(2000, 1, 1), this);
    filterFrom_->setObjectName(QStringLiteral("filterFrom"));
    filterTo_ = new QDateEdit(QDate::currentDate(), this);
    filterTo_->setObjectName(QStringLiteral("filterTo"));
    for (QDateEdit* e : {filterFrom_, filterTo_}) {
        e->setCalendarPopup(true);
        e->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    }
    filterState_ = new QComboBox(this);
    filterState_->setObjectName(QStringLiteral("filterState"));
    // In the order of fs::Recoverability.
    filterState_->addItems({QStringLiteral("Any state"), QStringLiteral("Live"), QStringLiteral("Intact"),
                            QStringLiteral("Partly overwritten"), QStringLiteral("Overwritten"),
                            QStringLiteral("Unknown")});
    // The filter row sits between the top row and the splitter; every control in it re-runs
    // applyFilter when it changes.
    auto* filters = new QHBoxLayout;
    filters->addWidget(filterDeleted_);
    filters->addWidget(filterCategory_);
    filters->addWidget(filterMinSize_);
    filters->addWidget(filterModified_);
    filters->addWidget(filterFrom_);
    filters->addWidget(new QLabel(QStringLiteral("and"), this));
    filters->addWidget(filterTo_);
    filters->addWidget(filterState_);
    filters->addStretch(1);

    auto* splitter = new QSplitter(this);
    splitter->addWidget(tree_);
    splitter->addWidget(list_);
    splitter->addWidget(preview_);
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 2);
    splitter->setStretchFactor(2, 1);

    auto* top = new QHBoxLayout;
    top->addWidget(volumeLabel);
    top->addWidget(volumeData_, 1);
    top->addSpacing(16);
    top->addWidget(searchEdit_, 1);
    top->addWidget(searchButton_);
    top->addWidget(hint);
    top->addWidget(previewButton_);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(pauseButton_);
    buttons->addWidget(resumeButton_);
    buttons->addWidget(stopButton_);
    buttons->addStretch(1);
    buttons->addWidget(helpButton());
    buttons->addWidget(backButton_);
    buttons->addWidget(saveListButton_);
    buttons->addWidget(saveButton_);
    buttons->addWidget(closeButton());

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addLayout(filters);
    layout->addWidget(splitter, 1);
    layout->addWidget(progressBar_);
    layout->addWidget(status_);
    layout->addWidget(sizeLine_);
    layout->addWidget(summary_);
    layout->addLayout(buttons);
    // Three sizes for the three splitter widgets in the order they were added: tree, list,
    // preview.
    splitter->setSizes({220, 460, 440});
    resize(1120, 620);
    // The preview is shown unless the settings say otherwise; setPreviewShown also syncs the
    // toggle button.
    setPreviewShown(app().settings().value(QStringLiteral("Preview/Shown"), true).toBool());

    // Sets the enabled state of Pause and Resume from pause_ before any button can be clicked.
    showPauseState();
    connect(pauseButton_, &QPushButton::clicked, this, &VolumeScanDlg::pausePressed);
    connect(resumeButton_, &QPushButton::clicked, this, &VolumeScanDlg::resumePressed);
    connect(stopButton_, &QPushButton::clicked, this, &VolumeScanDlg::stopPressed);
    connect(saveButton_, &QPushButton::clicked, this, &VolumeScanDlg::savePressed);
    connect(saveListButton_, &QPushButton::clicked, this, &VolumeScanDlg::saveListPressed);
    connect(searchButton_, &QPushButton::clicked, this, &VolumeScanDlg::searchPressed);
    connect(searchEdit_, &QLineEdit::returnPressed, this, &VolumeScanDlg::searchPressed);
    connect(backButton_, &QPushButton::clicked, this, [this] { goBack(); });
    // Stops a running scan before ending the process with exit code 0; a save or search is not
    // told to stop here.
    connect(exitButton, &QPushButton::clicked, this, [this] {
        if (parser_)
            parser_->requestStop();
        setStatus(QStringLiteral("All thread Stopped"));
        this->app().exitProcess(0);
    });
    connect(tree_, &CXHtmlTreeWidget::labelClicked, this, [this](quint64 item) { labelClicked(item); });
    // fillChildren reads the volume, so the preview read and the estimates end first and the
    // estimates restart afterwards.
    connect(tree_, &CXHtmlTreeWidget::itemExpanding, this, [this](quint64 item) {
        if (browser_) {
            preview_->cancel();
            stopEstimates();
            browser_->fillChildren(item);
            startEstimates();
        }
    });
    connect(tree_, &CXHtmlTreeWidget::itemDoubleClicked, this, [this](quint64 item) { itemDoubleClicked(item); });
    connect(list_, &CCheckListCtrl::checkBoxClicked, this, &VolumeScanDlg::listCheckClicked);
    connect(list_, &CCheckListCtrl::rowDoubleClicked, this, &VolumeScanDlg::listDoubleClicked);
    connect(list_, &QTreeWidget::currentItemChanged, this, [this] { previewCurrent(); });
    connect(previewButton_, &QPushButton::toggled, this, &VolumeScanDlg::setPreviewShown);
    connect(filterDeleted_, &QCheckBox::toggled, this, &VolumeScanDlg::applyFilter);
    connect(filterModified_, &QCheckBox::toggled, this, &VolumeScanDlg::applyFilter);
    connect(filterCategory_, &QComboBox::currentIndexChanged, this, &VolumeScanDlg::applyFilter);
    connect(filterState_, &QComboBox::currentIndexChanged, this, &VolumeScanDlg::applyFilter);
    connect(filterMinSize_, &QLineEdit::textChanged, this, &VolumeScanDlg::applyFilter);
    connect(filterFrom_, &QDateEdit::dateChanged, this, &VolumeScanDlg::applyFilter);
    connect(filterTo_, &QDateEdit::dateChanged, this, &VolumeScanDlg::applyFilter);
    // Both the preview and the estimates refuse to start while a worker runs, so they are started
    // again once it ends.
    connect(this, &VolumeScanDlg::workerFinished, this, [this] {
        previewCurrent();
        startEstimates();
    });
    // The estimates wait while the preview reads, so they start again once the preview result is
    // on screen.
    connect(preview_, &PreviewPane::previewShown, this, &VolumeScanDlg::startEstimates);
    // The header's box ticks every row without a row click; the tree follows those too.
    connect(list_, &CCheckListCtrl::rowStateChanged, this, [this](int row) {
        if (searchResultsShown_)
            return;
        TreeItem item = list_->itemData(row);
        bool ticked = list_->getCheck(row);
        // The tree is written to only when its tick differs, so a change that came from the tree
        // is not echoed back to it.
        if (item != kTreeRoot && model_.exists(item) && model_.isChecked(item) != ticked)
            model_.setCheck(item, ticked);
    });
}

QString VolumeScanDlg::statusText() const { return status_->text(); }
QString VolumeScanDlg::destinationFolder() const { return destination_->text(); }
void VolumeScanDlg::setStatus(const QString& text) { status_->setText(text); }

// Showing or hiding the controls also refreshes which of Pause and Resume is enabled.
void VolumeScanDlg::setScanButtonsVisible(bool visible) {
    progressBar_->setVisible(visible);
    pauseButton_->setVisible(visible);
    resumeButton_->setVisible(visible);
    stopButton_->setVisible(visible);
    showPauseState();
}

// One of Pause and Resume is offered, after the state the run is in.
void VolumeScanDlg::showPauseState() {
    // Both enabled states come from one value, so exactly one of the two buttons is enabled.
    bool paused = pause_.paused();
    pauseButton_->setEnabled(!paused);
    resumeButton_->setEnabled(paused);
}

bool VolumeScanDlg::initPage() {
    // Set before anything else; every early return below clears it and re-enables Back so that the
    // page does not stay locked.
    busy_ = true;
    backButton_->setEnabled(false);
    volumeData_->setText(QString::fromStdString(volume_.volumeName.empty() ? volume_.volumeId : volume_.volumeName));

    // The recovery mode page reads the name after its leading blanks; so does the choice here.
    kind_ = prepared_ ? preparedKind_ : fs::findParserKind(fs::trimWhitespace(volume_.fsName));
    // Where no scan starts, nothing keeps the page busy and Back stays the way out.
    if (!kind_) {
        dialogs().showMessage("not a valid drive.");
        backButton_->setEnabled(true);
        busy_ = false;
        setStatus(QStringLiteral("Not a valid Drive .Go back"));
        return true;
    }
    // The reader belongs to the session; without one no scan can read the volume.
    readWriteInterface* reader = session().reader.get();
    if (!reader) {
        dialogs().showMessage("Please Restart the program to re begin necessary initialization...");
        backButton_->setEnabled(true);
        busy_ = false;
        return true;
    }
    if (!kind_->selectedStatus.empty())
        setStatus(QString::fromStdString(kind_->selectedStatus));
    // A parser taken over reads through the reader as the options page opened it.
    if (!prepared_ && session().isVolume && !reader->open(volume_.volumeId)) {
        backButton_->setEnabled(true);
        busy_ = false;
        return true;
    }
    // Only modes 1 to 3 exist. For example, mode_ = 3 on a kind that does not scan Deep gives
    // "Deep recovery is not available for <kind> volumes yet. Go back and choose Standard."
    if (mode_ < 1 || mode_ > 3 || !kind_->scans(fs::RecoveryMode(mode_))) {
        // No scan of this kind exists for the file system: say so and leave the page usable.
        const char* modeName = mode_ == 3 ? "Deep" : mode_ == 2 ? "Advanced" : "This";
        std::string text = std::string(modeName) + " recovery is not available for " + kind_->shownName +
                           " volumes yet. Go back and choose Standard.";
        dialogs().showMessage(text);
        setStatus(QString::fromStdString(text));
        setScanButtonsVisible(false);
        backButton_->setEnabled(true);
        busy_ = false;
        return true;
    }

    // A taken-over parser skips the reader open and the sector check; its request was set by
    // takeOverParser, and only the mode is forced to Advanced.
    if (prepared_) {
        parser_ = std::move(prepared_);
        request_.mode = fs::RecoveryMode::Advanced;
        browser_ = std::make_unique<scan::ResultBrowser>(model_, *parser_, kind_->rules);
        startWorker([this] { scanWorker(); });
        return true;
    }
    request_.mode = fs::RecoveryMode(mode_);
    request_.driveFormatted = session().driveFormatted;
    // For a partition of a whole disk, its byte offset (startSector times kSectorSize) must fit in
    // 64 bits, and a negative start sector is refused outright.
    uint64_t start = 0;
    if (!session().isVolume && (volume_.startSector < 0 ||
                                __builtin_mul_overflow(uint64_t(volume_.startSector), uint64_t(kSectorSize), &start))) {
        dialogs().showMessage("not a valid drive.");
        backButton_->setEnabled(true);
        busy_ = false;
        return true;
    }
    // A volume is read through the whole reader, while a partition gets a view cut out of the disk
    // by volumeView.
    parser_ = kind_->create(session().isVolume ? VolumeView(*reader) : volumeView(*reader, volume_), request_);
    // The browser fills model_ from the parser; scanWorker may replace it with one over the
    // recycled names.
    browser_ = std::make_unique<scan::ResultBrowser>(model_, *parser_, kind_->rules);
    startWorker([this] { scanWorker(); });
    return true;
}

// Must be called before initPage, which moves prepared_ into parser_ and takes preparedKind_ in
// place of a lookup by file-system name.
void VolumeScanDlg::takeOverParser(std::unique_ptr<fs::VolumeParser> parser, const fs::ParserKind* kind,
                                   const fs::ScanRequest& request) {
    prepared_ = std::move(parser);
    preparedKind_ = kind;
    request_ = request;
    // Makes the mode check in initPage test Advanced, the mode the taken-over parser is run in.
    mode_ = int(fs::RecoveryMode::Advanced);
}

void VolumeScanDlg::startWorker(std::function<void()> body) {
    // One reader of the parser at a time: the preview's read and the estimates end first.
    preview_->cancel();
    stopEstimates();
    // The run's own messages take the status line from here on.
    summaryOnStatus_ = false;
    // The finish callback only emits workerFinished; its connection in buildControls restarts the
    // preview and the estimates.
    worker_.start(this, std::move(body), [this] { emit workerFinished(); });
    // Shown after the cancel above so that the pane does not keep the last file's preview while
    // the worker reads.
    preview_->showMessage(QStringLiteral("No preview while the volume is being read."));
}

// Blocks until the worker thread has ended.
void VolumeScanDlg::waitForWorker() { worker_.join(); }

// Runs on the worker thread; widget changes go through progress_, dialogs or a queued call.
void VolumeScanDlg::scanWorker() {
    fs::RunControl control;
    // The scan watches the parser's own flag, which stopPressed sets through requestStop while
    // busy_ is set.
    control.stop = &parser_->stopRequested;
    control.pause = &pause_;
    control.progress = progress_.get();
    control.dialogs = &dialogs();
    // The outcome separates a finished read, a stop, a volume of another file system and other
    // failures; each branch below handles them.
    fs::ScanOutcome outcome = fs::scanSafely(*parser_, request_, control);
    using K = fs::ScanOutcome::Kind;
    if (outcome.kind == K::Read || outcome.kind == K::Stopped) {
        // Recycled files are shown, searched and saved under their former names. Nothing else
        // uses the browser while the scan runs.
        if (scan::recycleBinsOn(kind_->key)) {
            auto names = scan::findRecycledNames(*parser_);
            if (!names.empty()) {
                named_ = std::make_unique<scan::RecycledNames>(*parser_, std::move(names));
                // named_ is a member, not a local, because the new browser is built over it and is
                // used long after this method returns.
                browser_ = std::make_unique<scan::ResultBrowser>(model_, *named_, kind_->rules);
            }
        }
        // A stopped scan still shows what it found.
        browser_->fillRoot(session().rootLabel);
        browser_->addPlaceholders();
        progress_->finish();
        // A scan also counts as stopped when the page flag was set, as the destructor and
        // stopPressed both do.
        const bool stopped = outcome.kind == K::Stopped || stopFlag_.load();
        std::string text = "Scanning processing done.Select save button to save the data.";
        if (stopped) {
            uint64_t entries = 0;
            // The walk counts every entry of the volume for the stopped message; returning true
            // keeps it walking.
            fs::walkTree(browser_->parser(), [&](const fs::WalkItem&) {
                ++entries;
                return true;
            });
            text = stoppedText(entries);
        } else if (model_.children(browser_->root()).empty())
            text = "Scanning processing done. No entries were found.\n" + nextModeHint(kind_, mode_);
        dialogs().showMessage(text);
        progress_->setStatus(text);
    } else {
        progress_->finish();
        // A file system whose structures are damaged (an MFT gone, a boot sector that does not
        // add up) may still be read by another mode.
        std::string text = outcome.message;
        // A user who stopped the run gets no hint to try another mode.
        if (!stopFlag_.load())
            text += "\n" + nextModeHint(kind_, mode_);
        dialogs().showMessage(text);
        // An aborted scan leaves its own last status ("Work Aborted...."); a volume that is not
        // of this file system says so on the status line too.
        if (outcome.kind == K::NotThisFs)
            progress_->setStatus(text);
    }
    // finishScan touches widgets, so it is queued to the GUI thread rather than called here.
    QMetaObject::invokeMethod(this, [this] { finishScan(); }, Qt::QueuedConnection);
}

// Runs on the GUI thread after a scan, ending the busy state that initPage set.
void VolumeScanDlg::finishScan() {
    backButton_->setEnabled(true);
    setScanButtonsVisible(false);
    busy_ = false;
    endOfRun();
}

void VolumeScanDlg::endOfRun() {
    // A Stop or Pause pressed during a run is over with it: left set, the parser would refuse
    // to write file contents and a later save (or a double-click save on this thread) would
    // wait for a Resume with the button hidden.
    if (parser_)
        parser_->stopRequested.store(false);
    // Releases any paused wait so the next run does not start paused.
    pause_.resumeAll();
    stopFlag_ = false;
}

// Pause has effect only while a worker is actually running.
void VolumeScanDlg::pausePressed() {
    if (!worker_.running())
        return;
    pause_.pause();
    showPauseState();
    setStatus(QStringLiteral("Pause button pressed"));
}

// Tests joinable rather than running, so a pause can still be lifted for a worker that has not
// been joined yet.
void VolumeScanDlg::resumePressed() {
    if (!worker_.joinable())
        return;
    pause_.resume();
    showPauseState();
    setStatus(QStringLiteral("Resume button pressed"));
}

void VolumeScanDlg::stopPressed() {
    if (!parser_)
        return;
    // The parser's own flag ends a scan; a save run ends through the page's flag alone, so
    // that later saves still work.
    if (busy_)
        parser_->requestStop();
    // stopFlag_ is what search, save and list runs watch; a scan has its own flag set above.
    stopFlag_ = true;
    // Wakes any waiter on pause_ so that it notices the stop.
    pause_.wake();
    // A save paused inside a file waits on the parser's own flag, which a save leaves alone:
    // Stop lets it finish that file and end.
    if (!busy_)
        pause_.resumeAll();
    // Stop may have changed the pause state, so the buttons are refreshed.
    showPauseState();
    setStatus(QStringLiteral("stop button pressed.Please wait for the process to be stopped."));
}

namespace {

// Sizes and times sort by their values, deleted rows are red.
void finishRow(CCheckListCtrl& list, int row, bool deleted, uint64_t size, const std::optional<int64_t>& creation,
               const std::optional<int64_t>& access, const std::optional<int64_t>& modification) {
    // Time columns sort by seconds only when the time is known; rows without one keep the sort key
    // the list gives them by default.
    if (creation)
        list.setItemSortKey(row, 1, *creation);
    if (access)
        list.setItemSortKey(row, 2, *access);
    if (modification)
        list.setItemSortKey(row, 3, *modification);
    // The sort key is a signed 64-bit value, so a size of 2^64-1 is clamped to INT64_MAX; sizes
    // below that keep their exact order.
    list.setItemSortKey(row, 4, qint64(std::min<uint64_t>(size, INT64_MAX)));
    // Red marks deleted rows; applyEstimates may later paint partly overwritten rows in another
    // colour.
    if (deleted)
        list.setItemTextColor(row, QColor(QRgb(kDeletedColor)));
}

// Keeps only whole seconds, the unit finishRow sorts by.
std::optional<int64_t> secondsOf(const std::optional<fs::UnixTime>& t) {
    return t ? std::optional<int64_t>(t->seconds) : std::nullopt;
}

} // namespace

// Replaces the list with tree rows, so the old estimates are stopped and their jobs dropped first.
void VolumeScanDlg::fillList(const std::vector<scan::ListRow>& rows) {
    stopEstimates();
    estimateJobs_.clear();
    list_->deleteAllItems();
    searchResultsShown_ = false;
    uint64_t deleted = 0, bytes = 0;
    for (const auto& r : rows) {
        int row = list_->insertItem(list_->itemCount(), QString::fromStdString(r.name));
        list_->setItemText(row, 1, QString::fromStdString(r.creation));
        list_->setItemText(row, 2, QString::fromStdString(r.access));
        list_->setItemText(row, 3, QString::fromStdString(r.modification));
        list_->setItemText(row, 4, QString::fromStdString(r.size));
        list_->setItemText(row, 5, QString::fromStdString(r.attributes));
        list_->setItemData(row, r.item);
        // A row starts with the tick its tree item has, so list and tree agree.
        list_->setCheck(row, model_.isChecked(r.item));
        finishRow(*list_, row, r.deleted, r.sizeBytes, r.creationTime, r.accessTime, r.modificationTime);
        // Only rows that stand for a volume entry get an estimate job; the others are never hidden
        // by the filter and keep an empty Recoverability column.
        if (auto ref = browser_->entryOf(r.item))
            estimateJobs_.push_back({list_->topLevelItem(row), *ref, browser_->describe(*ref), r.item});
        // A bool counts as 0 or 1.
        deleted += r.deleted;
        bytes += r.sizeBytes;
    }
    // Sorting after all rows are in keeps any column the user sorted by.
    list_->reapplySort();
    list_->widenColumnsToContents();
    showListCounts(rows.size(), deleted, bytes);
    // resetEstimates clears summaryOnStatus_, so it is set again afterwards; the status then shows
    // the summary once every row has its estimate.
    resetEstimates();
    summaryOnStatus_ = true;
    // Filtering before the estimates start hides rows that fail the name, size or date rules at
    // once; state rules are applied again as estimates arrive.
    applyFilter();
    startEstimates();
}

// Bumping the generation makes applyEstimates drop batches still queued for the previous list.
void VolumeScanDlg::resetEstimates() {
    ++estimateGeneration_;
    summaryOnStatus_ = false;
    // Sized to the jobs; startEstimates refuses to run while the two sizes differ.
    estimated_.assign(estimateJobs_.size(), false);
    estimates_.assign(estimateJobs_.size(), {});
    estimateCounts_ = {};
}

namespace {

// "123", "100 KB", "1.5 MB", "2G": bytes (units of 1024); nullopt for other text.
std::optional<uint64_t> parseSize(QString text) {
    text = text.trimmed().toUpper();
    // An empty box means no limit (0), which differs from text that cannot be read (nullopt).
    if (text.isEmpty())
        return 0;
    double unit = 1;
    const std::pair<const char*, double> units[] = {{"KB", 1024.0}, {"MB", 1048576.0}, {"GB", 1073741824.0},
                                                    {"TB", 1099511627776.0}, {"K", 1024.0}, {"M", 1048576.0},
                                                    {"G", 1073741824.0}, {"T", 1099511627776.0}, {"B", 1.0}};
    for (const auto& [suffix, factor] : units)
        if (text.endsWith(QLatin1String(suffix))) {
            text.chop(int(strlen(suffix)));
            unit = factor;
            break;
        }
    bool ok = false;
    // Trimmed again for the space between number and unit. Example: "1.5 MB" leaves "1.5", giving
    // 1.5 × 1048576 = 1572864 bytes.
    const double n = text.trimmed().toDouble(&ok);
    // Values of 1.8e19 or more are refused because they would not fit the uint64_t below, whose
    // top is about 1.845e19; negative sizes are refused too.
    if (!ok || n < 0 || n * unit >= 1.8e19)
        return std::nullopt;
    return uint64_t(n * unit);
}

// Days from 1970-01-01 times 86400; 2000-01-01 is 10957 days on, giving 946684800. Earlier dates
// give negative values.
int64_t daySeconds(const QDate& d) { return QDate(1970, 1, 1).daysTo(d) * 86400; }

} // namespace

scan::EntryFilter VolumeScanDlg::currentFilter() const {
    scan::EntryFilter f;
    f.deletedOnly = filterDeleted_->isChecked();
    if (filterCategory_->currentIndex() > 0)
        f.allowCategory(scan::FileCategory(filterCategory_->currentIndex() - 1));
    // Unreadable text falls back to no limit here; applyFilter paints it red so the user sees it
    // was ignored.
    f.minSize = parseSize(filterMinSize_->text()).value_or(0);
    if (filterModified_->isChecked()) {
        // Both days whole, in UTC as the times are kept.
        f.modifiedAfter = daySeconds(filterFrom_->date());
        // The range ends at the start of the day after To, so a file modified late on the To day
        // still passes; From = To = 2000-01-01 gives 946684800 to 946771200.
        f.modifiedBefore = daySeconds(filterTo_->date().addDays(1));
    }
    if (filterState_->currentIndex() > 0)
        f.allowState(fs::Recoverability(filterState_->currentIndex() - 1));
    return f;
}

void VolumeScanDlg::applyFilter() {
    const scan::EntryFilter f = currentFilter();
    // A size that cannot be read is shown in red rather than taken as no limit silently.
    filterMinSize_->setStyleSheet(parseSize(filterMinSize_->text()) ? QString() : QStringLiteral("color: red"));
    // During a search addSearchRows adds jobs while estimated_ keeps its old size, so the loop
    // stops at the shorter of the two; the rest are filtered once finishSearch resets the
    // estimates.
    for (size_t i = 0; i < estimateJobs_.size() && i < estimated_.size(); ++i) {
        const EstimateJob& job = estimateJobs_[i];
        // Rows whose state is not known yet count as unknown until it is.
        const bool shown = !f.active() || f.matches(job.description, estimated_[i] ? &estimates_[i] : nullptr);
        job.row->setHidden(!shown);
    }
}

void VolumeScanDlg::startEstimates() {
    // Only one estimate thread exists, and it runs only when nothing else reads the parser and the
    // estimate arrays match the jobs.
    if (estimateThread_.joinable() || !browser_ || busy_ || worker_.running() || preview_->reading() ||
        estimated_.size() != estimateJobs_.size())
        return;
    // The pending jobs are copied, so the thread never touches estimateJobs_ while the GUI thread
    // replaces them.
    std::vector<std::pair<size_t, EstimateJob>> pending;
    for (size_t i = 0; i < estimateJobs_.size(); ++i)
        if (!estimated_[i])
            pending.emplace_back(i, estimateJobs_[i]);
    if (pending.empty())
        return;
    estimateStop_ = false;
    // The thread reads through this parser, which is why any code that reads it or replaces the
    // list calls stopEstimates first.
    fs::VolumeParser* parser = &browser_->parser();
    // The generation at start goes with every batch, so applyEstimates can tell whether the list
    // is still the one the batch was made for.
    const uint64_t generation = estimateGeneration_;
    estimateThread_ = std::thread([this, parser, generation, pending = std::move(pending)] {
        std::vector<std::pair<size_t, fs::RecoverabilityEstimate>> batch;
        // Rows reach the list in batches, not one queued call each.
        auto flush = [&] {
            if (batch.empty())
                return;
            // The batch is moved into the queued call, so applyEstimates runs on the GUI thread
            // with its own copy.
            QMetaObject::invokeMethod(
                this, [this, generation, done = std::move(batch)]() mutable { applyEstimates(generation, std::move(done)); },
                Qt::QueuedConnection);
            batch.clear();
        };
        for (const auto& [index, job] : pending) {
            // Checked between entries, so a stop waits for at most the estimate in progress.
            if (estimateStop_.load())
                break;
            batch.emplace_back(index, fs::estimateRecoverability(*parser, job.ref, job.description));
            if (batch.size() >= 64)
                flush();
        }
        flush();
    });
}

// Batches queued before the join still arrive afterwards; applyEstimates skips rows already
// estimated and drops other generations.
void VolumeScanDlg::stopEstimates() {
    if (!estimateThread_.joinable())
        return;
    estimateStop_ = true;
    estimateThread_.join();
    // Cleared so that the next start does not end at once.
    estimateStop_ = false;
}

void VolumeScanDlg::waitForEstimates() {
    // A preview read holds the estimates back until its result is shown.
    for (;;) {
        if (preview_->reading())
            preview_->waitForPreview();
        if (estimateThread_.joinable())
            estimateThread_.join();
        // Delivers the queued batches so that estimated_ is up to date before the restart, which
        // picks up rows a stop left out; the loop ends when no thread starts.
        QCoreApplication::sendPostedEvents(this);
        startEstimates();
        if (!estimateThread_.joinable())
            return;
    }
}

void VolumeScanDlg::applyEstimates(uint64_t generation, std::vector<std::pair<size_t, fs::RecoverabilityEstimate>> done) {
    // A batch for a list that has been replaced or reset is dropped whole.
    if (generation != estimateGeneration_)
        return;
    const QColor paler{QRgb(kPartlyOverwrittenColor)};
    for (const auto& [index, e] : done) {
        // Skips indexes beyond the current jobs and rows estimated already, which batches queued
        // before a stop can repeat.
        if (index >= estimateJobs_.size() || estimated_[index])
            continue;
        estimated_[index] = true;
        estimates_[index] = e;
        const EstimateJob& job = estimateJobs_[index];
        job.row->setText(kRecoverabilityColumn, QString::fromStdString(fs::recoverabilityText(e)));
        CCheckListCtrl::setItemSortKey(job.row, kRecoverabilityColumn, fs::recoverabilityRank(e));
        // Partly overwritten rows are paled in the list and in the tree only where the file system
        // shows deleted entries.
        if (e.state == fs::Recoverability::PartlyOverwritten && kind_->rules.showsDeleted) {
            for (int c = 0; c < list_->columnCount(); ++c)
                job.row->setForeground(c, paler);
            // Search rows carry kTreeRoot as item, so they leave the tree alone.
            if (job.item != kTreeRoot && model_.exists(job.item))
                model_.setItemTextColor(job.item, kPartlyOverwrittenColor);
        }
        estimateCounts_.add(e, job.description);
    }
    // The list is filtered again only when the filter depends on recoverability; other rules did
    // not change.
    if (currentFilter().needsRecoverability())
        applyFilter();
    // Re-sorted only when the user sorts by this column, since new values may move rows.
    if (list_->sortedBy(kRecoverabilityColumn))
        list_->reapplySort();
    // The summary replaces the status once, when the last row of a list filled by fillList has its
    // estimate.
    if (summaryOnStatus_ && std::all_of(estimated_.begin(), estimated_.end(), [](bool b) { return b; })) {
        summaryOnStatus_ = false;
        setStatus(QString::fromStdString(estimateCounts_.summaryText()));
    }
    // The thread ends after its last batch; joined here so that the next start finds it gone.
    if (estimateThread_.joinable() && std::all_of(estimated_.begin(), estimated_.end(), [](bool b) { return b; }))
        estimateThread_.join();
}

// Example: 1 entry with nothing deleted reads "1 entry, 0 deleted, " followed by the size text.
void VolumeScanDlg::showListCounts(uint64_t entries, uint64_t deleted, uint64_t bytes) {
    sizeLine_->setText(QStringLiteral("%1 %2, %3 deleted, %4")
                           .arg(entries)
                           .arg(entries == 1 ? QStringLiteral("entry") : QStringLiteral("entries"))
                           .arg(deleted)
                           .arg(QString::fromStdString(display::sizeText(bytes))));
}

void VolumeScanDlg::labelClicked(TreeItem item) {
    // A running search or save reads the volume; listing a folder would read it at the same time.
    if (!browser_ || busy_)
        return;
    preview_->cancel();
    stopEstimates();
    // When the click yields no rows the list stays as it was and its estimates resume.
    if (auto rows = browser_->labelClicked(item))
        fillList(*rows);
    else
        startEstimates();
}

// The new tick is the opposite of stateBefore: a row that was unchecked becomes ticked in the
// tree.
void VolumeScanDlg::listCheckClicked(int row, int stateBefore) {
    if (searchResultsShown_)
        return;
    TreeItem item = list_->itemData(row);
    if (item != kTreeRoot && model_.exists(item))
        model_.setCheck(item, stateBefore == CCheckListCtrl::kUnchecked);
}

// A folder lists its direct files; any other entry is saved at once.
void VolumeScanDlg::itemDoubleClicked(TreeItem item) {
    if (!browser_ || busy_ || !browser_->entryOf(item))
        return;
    if (browser_->isFolder(item)) {
        preview_->cancel();
        stopEstimates();
        browser_->fillChildren(item);
        // A folder with no children leaves the list as it was, so only the estimates are
        // restarted.
        if (!model_.itemHasChildren(item)) {
            startEstimates();
            return;
        }
        std::vector<scan::ListRow> rows;
        for (TreeItem child : model_.children(item))
            if (browser_->entryOf(child) && !browser_->isFolder(child)) {
                // Rows made here carry only a name and an item; times, size and attributes stay
                // empty and they are never marked deleted.
                scan::ListRow r;
                r.name = model_.itemText(child);
                r.item = child;
                rows.push_back(r);
            }
        fillList(rows);
        return;
    }
    saveOneFile(item);
}

void VolumeScanDlg::listDoubleClicked(int row) {
    if (!browser_ || busy_ || row < 0 || row >= list_->itemCount())
        return;
    if (searchResultsShown_) {
        // In search results the item data is an index into searchRows_; folders there are not
        // saved by double-click.
        quint64 index = list_->itemData(row);
        if (index < searchRows_.size() && !searchRows_[size_t(index)].description.directory)
            saveEntryNow(searchRows_[size_t(index)].ref, searchRows_[size_t(index)].description);
        return;
    }
    TreeItem item = list_->itemData(row);
    // The item must still exist in the model and be a file, not a folder.
    if (item != kTreeRoot && model_.exists(item) && browser_->entryOf(item) && !browser_->isFolder(item))
        saveOneFile(item);
}

void VolumeScanDlg::saveOneFile(TreeItem item) {
    auto ref = browser_->entryOf(item);
    if (!ref)
        return;
    stopEstimates();  // describing may read the volume; saveEntryNow resumes them
    saveEntryNow(*ref, browser_->describe(*ref));
}

void VolumeScanDlg::setPreviewShown(bool shown) {
    // applyShown stores the choice and tells whether the pane needs filling now.
    if (preview_->applyShown(shown, previewButton_, app().settings()))
        previewCurrent();
}

void VolumeScanDlg::previewCurrent() {
    if (!preview_ || preview_->isHidden())
        return;
    QTreeWidgetItem* current = list_->currentItem();
    // -1 when no row is current.
    const int row = current ? list_->indexOfTopLevelItem(current) : -1;
    if (row < 0 || !browser_) {
        preview_->showMessage(QStringLiteral("Select a file to see it here."));
        return;
    }
    // A preview would read the volume alongside the worker, so only a message is shown.
    if (busy_ || worker_.running()) {
        preview_->showMessage(QStringLiteral("No preview while the volume is being read."));
        return;
    }
    // Describing the entry may read the volume: the read before this one ends first.
    preview_->cancel();
    stopEstimates();
    // Set in one of the two branches below before use.
    fs::EntryRef ref = 0;
    fs::EntryDescription d;
    QString name;
    if (searchResultsShown_) {
        const quint64 index = list_->itemData(row);
        if (index >= searchRows_.size())
            return;
        ref = searchRows_[size_t(index)].ref;
        d = searchRows_[size_t(index)].description;
        name = QString::fromStdString(searchRows_[size_t(index)].path);
    } else {
        TreeItem item = list_->itemData(row);
        auto entry = item != kTreeRoot && model_.exists(item) ? browser_->entryOf(item) : std::nullopt;
        if (!entry) {
            preview_->showMessage(QStringLiteral("Select a file to see it here."));
            return;
        }
        ref = *entry;
        d = browser_->describe(ref);
        name = QString::fromStdString(model_.itemText(item));
    }
    if (d.directory) {
        preview_->showMessage(QStringLiteral("Folders have no preview."));
        return;
    }
    fs::VolumeParser* parser = &browser_->parser();
    const uint64_t size = d.size;
    // The read captures the parser, entry and size by value, not the page; the pane calls it with
    // its byte limit and its own run control.
    preview_->preview(name, [parser, ref, size](uint64_t limit, const fs::RunControl& control) {
        return scan::readEntryPreview(*parser, ref, size, limit, control);
    });
}

void VolumeScanDlg::saveEntryNow(fs::EntryRef ref, fs::EntryDescription d) {
    preview_->cancel();
    stopEstimates();
    // The destructor of this guard restarts the estimates on every return path below.
    struct Resume {
        VolumeScanDlg* page;
        ~Resume() { page->startEstimates(); }
    } resume{this};
    // With no folder chosen yet the user is asked for one, rather than writing anywhere.
    if (destination_->text().isEmpty()) {
        auto folder = dialogs().chooseFolder("Please choose a folder.");
        if (!folder)
            return;
        destination_->setText(QString::fromStdString(folder->string()));
    }
    std::string cannotOpen;
    // On failure openRoot returns nothing and fills cannotOpen with the reason.
    auto dest = fs::OutputFolder::openRoot(pathFromUtf8(destination_->text().toStdString()), &cannotOpen);
    if (!dest) {
        dialogs().showMessage("Exception :  " + cannotOpen + "   ");
        return;
    }
    // One file into the chosen folder, through the one saver (times included).
    class Messages final : public fs::SaveObserver {
    public:
        explicit Messages(UserDialogs& d) : dialogs_(d) {}
        // A failure without a reason gets no box.
        void failed(const std::string&, const std::string& why) override {
            if (!why.empty())
                dialogs_.showMessage("Exception :  " + why + "   ");
        }
        // Only a successful file gets the "File saved as" message.
        void fileDone(const std::string& path, const fs::SaveOutcome& r) override {
            if (r.ok)
                dialogs_.showMessage("File saved as " + path);
        }

    private:
        UserDialogs& dialogs_;
    } messages(dialogs());
    fs::SaveOptions options;
    options.rules = kind_->rules;
    options.observer = &messages;
    fs::Saver saver(browser_->parser(), *dest, options);
    // A folder is saved as a folder of that name at the top of the destination, with no parent
    // steps.
    if (d.directory)
        saver.makeFolder({}, {d.name, ref}, d);
    else
        saver.saveFile({}, ref, d);
    // finish ends the saver's run.
    saver.finish();
}

// Search is not included; the callers that need it toggle searchButton_ themselves.
void VolumeScanDlg::setSavingControlsEnabled(bool enabled) {
    tree_->setEnabled(enabled);
    list_->setEnabled(enabled);
    saveButton_->setEnabled(enabled);
    saveListButton_->setEnabled(enabled);
    backButton_->setEnabled(enabled);
}

void VolumeScanDlg::saveListPressed() {
    if (busy_ || worker_.running()) {
        dialogs().showMessage("Please wait for other process to complete");
        return;
    }
    if (!browser_)
        return;
    // The filter string lists pairs of name and pattern.
    auto chosen = dialogs().chooseSaveFile("Save list", "CSV|*.csv|DFXML|*.xml|JSON lines|*.json|All files|*");
    if (!chosen)
        return;
    // Made new, never over a file (or link) that is there: that could be the source itself.
    std::error_code ec;
    // symlink_status does not follow links, so a link counts as present even when it points
    // nowhere; the error_code form does not throw.
    if (std::filesystem::exists(std::filesystem::symlink_status(*chosen, ec))) {
        dialogs().showMessage("Exception :  cannot create " + chosen->string() + ": File exists   ");
        return;
    }
    // Locks the page like a save: Stop is shown, and the tree, list, Back and the save buttons are
    // off until the worker's queued restore.
    busy_ = true;
    summary_->hide();
    setScanButtonsVisible(true);
    setSavingControlsEnabled(false);
    searchButton_->setEnabled(false);
    stopFlag_ = false;
    // A range of 0 to 0 makes the bar a busy indicator, since the total is not known.
    progressBar_->setRange(0, 0);
    setStatus(QStringLiteral("Saving the list..."));
    startWorker([this, path = chosen->string()]() mutable { saveListWorker(std::move(path)); });
}

namespace {

// Passes everything on to the file and tells every MiB how much has been written: the report
// itself says nothing while it walks.
class CountingBuffer final : public std::streambuf {
public:
    // No put area is set, so every write reaches overflow or xsputn and is counted.
    CountingBuffer(std::streambuf& out, std::function<void(uint64_t)> tell) : out_(out), tell_(std::move(tell)) {}

protected:
    int overflow(int c) override {
        // An eof is a flush request, not a character; it succeeds without writing.
        if (c == traits_type::eof())
            return traits_type::not_eof(c);
        // A failed write returns eof, which makes the ostream set its error state, checked after
        // writeReport.
        if (out_.sputc(char(c)) == traits_type::eof())
            return traits_type::eof();
        count(1);
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        const std::streamsize put = out_.sputn(s, n);
        // Counts only what the file accepted; a negative result counts as 0.
        count(uint64_t(std::max<std::streamsize>(put, 0)));
        return put;
    }
    // Forwarded so that flush reaches the file.
    int sync() override { return out_.pubsync(); }

private:
    void count(uint64_t n) {
        bytes_ += n;
        // Reports when a MiB boundary is crossed. Example: 1000000 bytes then 100000 more gives
        // 1100000 / 1048576 = 1, not 0, so tell gets 1100000.
        if (bytes_ / (1u << 20) != told_) {
            told_ = bytes_ / (1u << 20);
            tell_(bytes_);
        }
    }
    std::streambuf& out_;
    std::function<void(uint64_t)> tell_;
    uint64_t bytes_ = 0, told_ = 0;
};

} // namespace

// Runs on the worker thread; the report reads the parser without the browser's model.
void VolumeScanDlg::saveListWorker(std::string path) {
    std::string ext = utf8Path(pathFromUtf8(path).extension());
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    scan::ReportOptions options;
    // Lower-cased first, so "LIST.XML" writes DFXML; any other extension, none included, writes
    // CSV.
    options.format = ext == ".xml" || ext == ".dfxml" ? scan::ReportFormat::Dfxml
                     : ext == ".json" || ext == ".jsonl" ? scan::ReportFormat::Json
                                                         : scan::ReportFormat::Csv;
    options.sourceName = volume_.volumeId;
    options.programVersion = VELMORA_VERSION_TEXT;
    fs::RunControl control;
    // The page flag, not the parser's, stops the list, so later saves are unaffected.
    control.stop = &stopFlag_;
    control.pause = &pause_;
    control.progress = progress_.get();
    std::string text;
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out) {
            text = "Exception :  cannot write " + path + "   ";
        } else {
            // Called on the worker thread, once per MiB written.
            CountingBuffer counting(*out.rdbuf(), [this](uint64_t bytes) {
                progress_->setStatus("Saving the list... " + display::sizeText(bytes) + " written");
            });
            std::ostream counted(&counting);
            scan::ReportSummary sum = scan::writeReport(browser_->parser(), counted, options, control);
            counted.flush();
            out.flush();
            // A write error seen by the report, by the counting stream or by the file all count as
            // failure.
            if (sum.writeFailed || !counted || !out)
                text = "Exception :  writing " + path + " failed   ";
            else if (sum.stopped)
                text = "Saving the list stopped: " + std::to_string(sum.entries) + " entries written to " + path;
            else
                text = "List saved: " + std::to_string(sum.entries) + " entries written to " + path;
        }
    }
    progress_->finish();
    dialogs().showMessage(text);
    progress_->setStatus(text);
    // Widget changes and the end of the busy state run on the GUI thread.
    QMetaObject::invokeMethod(
        this,
        [this] {
            fillBar(progressBar_);
            setSavingControlsEnabled(true);
            searchButton_->setEnabled(true);
            setScanButtonsVisible(false);
            busy_ = false;
            endOfRun();
        },
        Qt::QueuedConnection);
}

void VolumeScanDlg::savePressed() {
    if (busy_) {
        dialogs().showMessage("Please wait for other process to complete");
        return;
    }
    // Search rows are saved as ticked in the list, each with the folders leading to it; rows the
    // filter hides are not.
    std::vector<size_t> searchRows;
    // Item data under search results is an index into searchRows_; indexes outside it are ignored.
    if (searchResultsShown_)
        for (int r = 0; r < list_->itemCount(); ++r)
            if (list_->getCheck(r) && !list_->topLevelItem(r)->isHidden() && list_->itemData(r) < searchRows_.size())
                searchRows.push_back(size_t(list_->itemData(r)));
    // Tree mode needs at least one ticked item; search mode at least one ticked, visible row.
    if (!browser_ || (searchResultsShown_ ? searchRows.empty() : model_.countChecked() == 0)) {
        dialogs().showMessage("Please select File or Folder to save");
        return;
    }
    auto folder = dialogs().chooseFolder("Please choose a folder.");
    // A cancelled choice clears the stored folder, so a later double-click asks again.
    destination_->setText(folder ? QString::fromStdString(folder->string()) : QString());
    if (!folder)
        return;
    // Kept as UTF-8 so that the workers can rebuild the path with pathFromUtf8.
    saveDestination_ = utf8Path(*folder);
    summary_->hide();
    setScanButtonsVisible(true);
    setSavingControlsEnabled(false);
    stopFlag_ = false;
    // What the filter row hides is not saved, in ticked folders neither.
    scan::EntryFilter filter = currentFilter();
    if (searchResultsShown_)
        startWorker([this, rows = std::move(searchRows), filter]() mutable { searchSaveWorker(std::move(rows), filter); });
    else
        startWorker([this, filter] { saveWorker(filter); });
}

// Runs on the worker thread; restore queues the widget changes back to the GUI thread.
void VolumeScanDlg::saveWorker(const scan::EntryFilter& filter) {
    auto restore = [this] {
        QMetaObject::invokeMethod(
            this,
            [this] {
                setSavingControlsEnabled(true);
                setScanButtonsVisible(false);
                endOfRun();
            },
            Qt::QueuedConnection);
    };
    // Checked again here in case the ticks went while the worker was starting.
    if (model_.countChecked() == 0) {
        dialogs().showMessage("Please select items to save");
        restore();
        return;
    }
    scan::TreeSaver saver(*browser_);
    // The question is asked from the worker thread; answering Yes saves deleted files, so
    // skipDeleted is its opposite.
    bool saveDeleted = dialogs().askYesNo(skipDeletedQuestion(saver.countCheckedDeleted(&stopFlag_, filter)));
    progress_->setPosition(0);
    SaveRunObserver sizes([this](const std::string& t) {
        QString line = QString::fromStdString(t);
        // The size line is a widget, so the text is posted to the GUI thread.
        progress_->post([this, line] { sizeLine_->setText(line); });
    }, dialogs());
    scan::SaveRequest req;
    req.destination = pathFromUtf8(saveDestination_);
    req.skipDeleted = !saveDeleted;
    req.progress = progress_.get();
    req.observer = &sizes;
    req.stop = &stopFlag_;
    req.pause = &pause_;
    req.filter = filter;
    scan::SaveReport report = saver.saveCheckedItems(req);
    sizes.reportRest();
    SaveResult result = std::move(sizes.result);
    // take merges the saver's report into the failures recorded above, with the stop state of the
    // run.
    result.take(report, stopFlag_.load());
    endSave(result);
    restore();
}

// Called from a save worker; the summary panel is filled on the GUI thread.
void VolumeScanDlg::endSave(const SaveResult& result) {
    progress_->finish();
    const std::string folder = saveDestination_;
    // Result and folder are copied into the posted call, so it does not use the worker's locals
    // after they are gone.
    progress_->post([this, result, folder] { summary_->showResult(result, folder); });
    // A stopped save is no completed one.
    const std::string text = result.stopped ? "Saving stopped: " + std::to_string(result.files) + " files saved so far."
                                            : std::string("Saving Process Completed..");
    dialogs().showMessage(text);
    progress_->setStatus(text);
}

void VolumeScanDlg::searchSaveWorker(std::vector<size_t> rows, const scan::EntryFilter& filter) {
    auto restore = [this] {
        QMetaObject::invokeMethod(
            this,
            [this] {
                setSavingControlsEnabled(true);
                setScanButtonsVisible(false);
                endOfRun();
            },
            Qt::QueuedConnection);
    };
    uint64_t deleted = 0;
    // Deleted files are counted only where the rules let them be skipped; otherwise the question
    // says 0.
    if (kind_->rules.deletedCanBeSkipped)
        for (size_t index : rows)
            deleted += searchRows_[index].description.deleted && !searchRows_[index].description.directory;
    bool saveDeleted = dialogs().askYesNo(skipDeletedQuestion(deleted));
    std::string cannotOpen;
    auto dest = fs::OutputFolder::openRoot(pathFromUtf8(saveDestination_), &cannotOpen);
    if (!dest) {
        dialogs().showMessage("Exception :  " + cannotOpen + "   ");
        restore();
        return;
    }
    // The first failure gets a box, the rest are summed up, as for ticked tree items.
    class Failures final : public fs::SaveObserver {
    public:
        explicit Failures(UserDialogs& d) : dialogs_(d) {}
        void failed(const std::string& path, const std::string& why) override {
            if (count_++ == 0)
                dialogs_.showMessage("Exception :  " + (why.empty() ? path : why) + "   ");
            result.addFailure(path, why);
        }
        SaveResult result;
        void reportRest() {
            if (count_ > 1)
                dialogs_.showMessage("Exception :  " + std::to_string(count_ - 1) + " more files could not be saved   ");
        }

    private:
        UserDialogs& dialogs_;
        uint64_t count_ = 0;
    } sizes(dialogs());
    fs::SaveOptions options;
    options.skipDeleted = !saveDeleted;
    options.rules = kind_->rules;
    options.observer = &sizes;
    options.control.stop = &stopFlag_;
    options.control.pause = &pause_;
    options.control.progress = progress_.get();
    // The bar counts rows, one step per row, skipped ones included, so it reaches rows.size() at
    // the end.
    progress_->setRange(0, int64_t(rows.size()));
    progress_->setPosition(0);
    fs::Saver saver(browser_->parser(), *dest, options);
    // A ticked folder is saved whole; ticked rows below it come with it, not a second time.
    std::set<fs::EntryRef> tickedFolders;
    for (size_t index : rows)
        if (searchRows_[index].description.directory)
            tickedFolders.insert(searchRows_[index].ref);
    int64_t done = 0;
    for (size_t index : rows) {
        if (saver.stopped())
            break;
        const SearchRow& row = searchRows_[index];
        // folders lists the row's parent folders; a row under a ticked folder is left to that
        // folder's save. A ticked folder is not among its own folders, so it is still saved.
        const bool inTicked = std::any_of(row.folders.begin(), row.folders.end(),
                                          [&](const fs::FolderStep& f) { return tickedFolders.count(f.ref) != 0; });
        if (!inTicked) {
            // With an active filter the folder is saved with only the entries the filter lets
            // through.
            if (row.description.directory && filter.active())
                saver.saveTree(row.folders, row.ref, row.description, {},
                               [&](fs::EntryRef r, const fs::EntryDescription& e) {
                                   return filter.matches(browser_->parser(), r, e);
                               });
            else if (row.description.directory)
                saver.saveTree(row.folders, row.ref, row.description);
            else
                saver.saveFile(row.folders, row.ref, row.description);
        }
        progress_->setPosition(++done);
    }
    fs::SaveSummary summary = saver.finish();
    sizes.reportRest();
    SaveResult result = std::move(sizes.result);
    result.take(summary, stopFlag_.load());
    endSave(result);
    restore();
}

// A run already going keeps the volume busy, so a search waits.
void VolumeScanDlg::searchPressed() {
    if (busy_ || workerRunning()) {
        dialogs().showMessage("Please wait for other process to complete");
        return;
    }
    if (!parser_ || !browser_)
        return;
    const std::string text = searchEdit_->text().toStdString();
    // The text is stored in the session before it is checked, so a pattern that fails is kept
    // there too.
    session().searchPattern = text;
    // The pattern is checked before anything changes, so a typo leaves the page as it was.
    std::optional<scan::NamePattern> pattern;
    if (!text.empty()) {
        pattern = scan::NamePattern::compile(text);
        if (!pattern) {
            dialogs().showMessage("such characters are not allowed for search.Try again with different pattern.");
            return;
        }
    }
    stopEstimates();
    estimateJobs_.clear();
    resetEstimates();
    list_->deleteAllItems();
    searchRows_.clear();
    searchDeleted_ = searchBytes_ = 0;
    searchResultsShown_ = true;
    // An empty search text clears the list and ends at once, without starting a worker.
    if (!pattern) {
        dialogs().showMessage("Searching Finished");
        setStatus(QStringLiteral("Searching Finished"));
        return;
    }
    // A Stop or Pause left over from the scan must not end or hold this search.
    stopFlag_ = false;
    parser_->stopRequested.store(false);
    pause_.resumeAll();
    busy_ = true;
    setScanButtonsVisible(true);
    // The number of matches is not known beforehand, so the bar shows a busy indicator.
    progressBar_->setRange(0, 0);
    tree_->setEnabled(false);
    searchButton_->setEnabled(false);
    saveButton_->setEnabled(false);
    backButton_->setEnabled(false);
    setStatus(QStringLiteral("searched file 0"));
    startWorker([this, p = std::move(*pattern)]() mutable { searchWorker(std::move(p)); });
}

// Runs on the worker thread; rows go to the GUI thread through addSearchRows.
void VolumeScanDlg::searchWorker(scan::NamePattern pattern) {
    fs::RunControl control;
    control.stop = &stopFlag_;
    control.pause = &pause_;
    std::vector<SearchRow> batch;
    uint64_t matches = 0;
    // Rows reach the list in batches: one queued call per match would flood the GUI thread.
    auto flush = [&] {
        if (batch.empty())
            return;
        QMetaObject::invokeMethod(
            this, [this, rows = std::move(batch), matches]() mutable { addSearchRows(std::move(rows), matches); },
            Qt::QueuedConnection);
        batch.clear();
    };
    scan::searchTree(
        browser_->parser(), pattern, session().rootLabel,
        [&](const scan::SearchHit& hit) {
            SearchRow row;
            row.ref = hit.item.ref;
            row.folders = hit.folders;
            row.path = hit.shownPath;
            row.description = hit.item.description;
            batch.push_back(std::move(row));
            ++matches;
            // 256 rows make one queued call; the last partial batch is sent by the flush after the
            // walk.
            if (batch.size() >= 256)
                flush();
            // Returning true keeps the search going; the stop flag in control ends it.
            return true;
        },
        control);
    flush();
    progress_->finish();
    // A stopped search reports how many matches it had found.
    const std::string text = stopFlag_.load() ? stoppedText(matches) : std::string("Searching Finished");
    dialogs().showMessage(text);
    progress_->setStatus(text);
    QMetaObject::invokeMethod(this, [this] { finishSearch(); }, Qt::QueuedConnection);
}

// Runs on the GUI thread for each batch the search worker sends.
void VolumeScanDlg::addSearchRows(std::vector<SearchRow> rows, uint64_t matches) {
    for (auto& r : rows) {
        int row = list_->insertItem(list_->itemCount(), QString::fromStdString(r.path));
        const fs::EntryDescription& d = r.description;
        list_->setItemText(row, 1, QString::fromStdString(d.creationText));
        list_->setItemText(row, 2, QString::fromStdString(d.accessText));
        list_->setItemText(row, 3, QString::fromStdString(d.modificationText));
        list_->setItemText(row, 4, QString::fromStdString(d.sizeText));
        list_->setItemText(row, 5, QString::fromStdString(d.attributeText));
        // The row's data is its index in searchRows_, taken before the row is appended below.
        list_->setItemData(row, searchRows_.size());
        list_->setCheck(row, false);
        // Deleted entries are marked red and counted only where the file system shows deleted
        // entries.
        const bool deleted = d.deleted && kind_->rules.showsDeleted;
        finishRow(*list_, row, deleted, d.size, secondsOf(d.creation), secondsOf(d.access),
                  secondsOf(d.modification));
        searchDeleted_ += deleted;
        searchBytes_ += d.size;
        // Jobs are added without resizing estimated_; finishSearch resets the estimates once the
        // search ends.
        estimateJobs_.push_back({list_->topLevelItem(row), r.ref, r.description, kTreeRoot});
        searchRows_.push_back(std::move(r));
    }
    // Columns are widened only while the list has at most 4096 rows; after that they keep their
    // widths.
    if (list_->itemCount() <= 4096)
        list_->widenColumnsToContents();
    showListCounts(searchRows_.size(), searchDeleted_, searchBytes_);
    setStatus(QStringLiteral("searched file %1").arg(matches));
}

// Runs on the GUI thread once the search worker is done.
void VolumeScanDlg::finishSearch() {
    fillBar(progressBar_);
    setScanButtonsVisible(false);
    tree_->setEnabled(true);
    searchButton_->setEnabled(true);
    saveButton_->setEnabled(true);
    backButton_->setEnabled(true);
    // A stopped search keeps the stopped message the worker set.
    if (!stopFlag_.load())
        setStatus(QStringLiteral("Searching Finished"));
    busy_ = false;
    endOfRun();
    // Sizes the estimate arrays to every search row, so the filter covers them all and the
    // estimates can start.
    resetEstimates();
    applyFilter();
    startEstimates();
}

} // namespace velmora
