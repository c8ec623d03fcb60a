/*
 * Finds files in a raw volume by their signatures and saves the ones the user ticks. onParse loads
 * the signature types, builds a Carver and carves view_ on a worker thread. The worker's fileFound
 * calls fill model_ as root, then categories, then files, each file holding its index into the
 * carver's results. finishCarve, posted back to the GUI thread, joins the worker and restores the
 * controls. Clicking a category lists its files and shows their size and format. The selected row
 * is previewed on the PreviewPane's own thread. onSave needs a finished parse; it writes the
 * ticked files on a worker, and finishSave reports the outcome. stopFlag_, pause_, carver_ and
 * view_ are shared between the GUI thread and the worker.
 */
#include "app/RawRecoveryDialog.h"
#include "disk/PathText.h"

#include "app/AppResources.h"
#include "app/PostedProgress.h"
#include "app/PreviewPane.h"
#include "app/PopulateDriveDlg.h"
#include "app/RawSettingDlg.h"
#include "app/RunReport.h"
#include "carve/RawSave.h"
#include "carve/Signature.h"
#include "fs/common/DisplayFormats.h"
#include "fs/common/OutputNames.h"
#include "scan/Preview.h"
#include "ui/CXHtmlTreeWidget.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>

namespace velmora {

RawRecoveryDialog::RawRecoveryDialog(CKestrumApp& app, QWidget* parent, VolumeInfo volume)
    : WizardPage(kRawRecovery, app, parent), volume_(std::move(volume)) {
    // The lambdas look up progressBar_ only when called, so this can be built before buildControls
    // creates the bar.
    progress_ = std::make_unique<PostedProgress>(
        this, [this] { return progressBar_; }, [this](const QString& t) { setStatus(t); });
    buildControls();
}

RawRecoveryDialog::~RawRecoveryDialog() {
    // Teardown order: end the preview read, raise both stop flags, and release the pause so a
    // paused worker can reach the stop check. Only then join the worker.
    if (preview_)
        preview_->cancel();
    stopFlag_ = true;
    if (carver_)
        carver_->stopRequested = true;
    pause_.release();
    if (worker_.joinable())
        worker_.join();
    // The tree view observes model_, a member that is gone before the base class deletes the
    // child widgets.
    delete tree_;
    tree_ = nullptr;
}

namespace {
// A function-local static, so it exists on first use. Empty means no override, and
// setDefaultSettingsPath with an empty string clears it.
QString& defaultPathOverride() {
    static QString path;
    return path;
}
} // namespace

QString RawRecoveryDialog::defaultSettingsPath() {
    if (!defaultPathOverride().isEmpty())
        return defaultPathOverride();
    return shippedFilePath(QLatin1String(carve::kDefaultSignatureFileName));
}

void RawRecoveryDialog::setDefaultSettingsPath(const QString& path) { defaultPathOverride() = path; }

void RawRecoveryDialog::buildControls() {
    auto* layout = new QVBoxLayout(this);

    auto* settings = new QGroupBox(
        QStringLiteral("Click Parse button to add default file settings or create your own file to process raw "
                       "recovery."),
        this);
    auto* settingsRow = new QHBoxLayout(settings);
    settingsPath_ = new QLineEdit(settings);
    settingsPath_->setObjectName(QStringLiteral("1304"));
    chooseSettings_ = new QPushButton(QStringLiteral("..."), settings);
    chooseSettings_->setObjectName(QStringLiteral("1237"));
    chooseSettings_->setAutoDefault(false);
    parse_ = new QPushButton(QStringLiteral("Parse"), settings);
    parse_->setObjectName(QStringLiteral("1238"));
    parse_->setAutoDefault(false);
    loadDefault_ = new QCheckBox(QStringLiteral("Load Default Items"), settings);
    loadDefault_->setObjectName(QStringLiteral("1255"));
    setting_ = makeImageButton(1282, QStringLiteral("Setting"), QStyle::SP_FileDialogDetailedView);
    auto* hint = new QLabel(QStringLiteral("[Add new signatures in \n new/existing file]"), settings);
    settingsRow->addWidget(settingsPath_, 1);
    settingsRow->addWidget(chooseSettings_);
    settingsRow->addWidget(parse_);
    settingsRow->addWidget(loadDefault_);
    settingsRow->addWidget(setting_);
    settingsRow->addWidget(hint);
    layout->addWidget(settings);

    // The tree keeps a pointer to model_, which is why the destructor deletes the tree before the
    // members go.
    tree_ = new CXHtmlTreeWidget(this, &model_);
    tree_->setObjectName(QStringLiteral("1251"));
    tree_->setHeaderHidden(true);
    list_ = new QTableWidget(0, 3, this);
    list_->setObjectName(QStringLiteral("1281"));
    list_->setHorizontalHeaderLabels({QStringLiteral("FILES LIST "), QStringLiteral("Size"), QStringLiteral("Format")});
    list_->setColumnWidth(0, 300);
    list_->setColumnWidth(1, 90);
    list_->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    list_->horizontalHeader()->setStretchLastSection(true);
    list_->verticalHeader()->hide();
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setShowGrid(true);
    preview_ = new PreviewPane(this);
    auto* splitter = new QSplitter(this);
    splitter->addWidget(tree_);
    splitter->addWidget(list_);
    splitter->addWidget(preview_);
    splitter->setSizes({260, 360, 260});
    layout->addWidget(splitter, 1);

    progressBar_ = new QProgressBar(this);
    progressBar_->setObjectName(QStringLiteral("1027"));
    layout->addWidget(progressBar_);
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("1033"));
    layout->addWidget(status_);
    // The panel's open-folder action hands the folder to openUrl as a file URL.
    summary_ = new SaveSummaryPanel(this, [this](const std::string& folder) {
        dialogs().openUrl(QUrl::fromLocalFile(QString::fromStdString(folder)).toString().toStdString());
    });
    layout->addWidget(summary_);

    pauseButton_ = makeImageButton(1060, QStringLiteral("Pause"), QStyle::SP_MediaPause);
    resume_ = makeImageButton(1250, QStringLiteral("Resume"), QStyle::SP_MediaPlay);
    stop_ = makeImageButton(1248, QStringLiteral("Stop"), QStyle::SP_MediaStop);
    back_ = makeImageButton(1229, QStringLiteral("Back"), QStyle::SP_ArrowBack);
    save_ = makeImageButton(1252, QStringLiteral("Save"), QStyle::SP_DialogSaveButton);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(pauseButton_);
    buttons->addWidget(resume_);
    buttons->addWidget(stop_);
    buttons->addStretch(1);
    previewButton_ = makeImageButton(0, QStringLiteral("Preview"), QStyle::SP_FileDialogInfoView);
    previewButton_->setObjectName(QStringLiteral("showPreview"));
    previewButton_->setCheckable(true);
    previewButton_->setToolTip(QStringLiteral("Show or hide the preview of the selected file."));
    buttons->addWidget(previewButton_);
    buttons->addWidget(helpButton());
    buttons->addWidget(back_);
    buttons->addWidget(save_);
    buttons->addWidget(closeButton());
    layout->addLayout(buttons);
    resize(980, 560);
    // This runs before the connections below, so any toggled signal it causes does not reach
    // setPreviewShown a second time. The stored choice defaults to shown.
    setPreviewShown(this->app().settings().value(QStringLiteral("Preview/Shown"), true).toBool());

    connect(chooseSettings_, &QPushButton::clicked, this, &RawRecoveryDialog::onChooseSettings);
    connect(parse_, &QPushButton::clicked, this, &RawRecoveryDialog::onParse);
    connect(setting_, &QPushButton::clicked, this, &RawRecoveryDialog::onSetting);
    connect(pauseButton_, &QPushButton::clicked, this, &RawRecoveryDialog::onPause);
    connect(resume_, &QPushButton::clicked, this, &RawRecoveryDialog::onResume);
    connect(stop_, &QPushButton::clicked, this, &RawRecoveryDialog::onStop);
    connect(save_, &QPushButton::clicked, this, &RawRecoveryDialog::onSave);
    connect(back_, &QPushButton::clicked, this, [this] {
        if (!busy())
            goBack();
    });
    // Clicking a tree label fills the file table for that category.
    connect(tree_, &CXHtmlTreeWidget::labelClicked, this, [this](quint64 item) { labelClicked(item); });
    connect(list_, &QTableWidget::currentCellChanged, this, [this] { previewCurrent(); });
    connect(previewButton_, &QPushButton::toggled, this, &RawRecoveryDialog::setPreviewShown);
    // When a worker ends, the preview comes back for the current row, replacing the message
    // startWorker put up.
    connect(this, &RawRecoveryDialog::workerFinished, this, [this] { previewCurrent(); });
}

void RawRecoveryDialog::setPreviewShown(bool shown) {
    // applyShown returns true only when the pane has just become visible; only then is the current
    // row previewed.
    if (preview_->applyShown(shown, previewButton_, app().settings()))
        previewCurrent();
}

void RawRecoveryDialog::previewCurrent() {
    // A hidden pane does no reading.
    if (!preview_ || preview_->isHidden())
        return;
    const int row = list_->currentRow();
    QTableWidgetItem* cell = row >= 0 ? list_->item(row, 0) : nullptr;
    if (!cell || !carver_) {
        preview_->showMessage(QStringLiteral("Select a file to see it here."));
        return;
    }
    // The volume is not read for a preview while a carve or save uses it.
    if (busy() || worker_.running()) {
        preview_->showMessage(QStringLiteral("No preview while the volume is being read."));
        return;
    }
    // The row's UserRole holds the tree item id. A vanished item maps to UINT64_MAX, which fails
    // the results range check below.
    const TreeItem item = cell->data(Qt::UserRole).toULongLong();
    const uint64_t index = model_.exists(item) ? model_.itemData(item) : UINT64_MAX;
    if (index >= carver_->results().size()) {
        preview_->showMessage(QStringLiteral("Select a file to see it here."));
        return;
    }
    // The file and view_ are copied into the reader, which runs on the pane's thread. A later
    // clearResults or new parse then cannot change what it reads.
    const carve::CarvedFile f = carver_->results()[size_t(index)];
    const VolumeView view = view_;
    preview_->preview(QString::fromStdString(f.name()), [view, f](uint64_t limit, const fs::RunControl& control) {
        return scan::readRangePreview(view, f.volumeOffset, f.length, limit, control);
    });
}

bool RawRecoveryDialog::initPage() {
    // Each visit starts from the default signature file, with the default types ticked.
    settingsPath_->setText(defaultSettingsPath());
    loadDefault_->setChecked(true);
    setProgressVisible(false);
    return true;
}

QString RawRecoveryDialog::statusText() const { return status_->text(); }
void RawRecoveryDialog::setStatus(const QString& text) { status_->setText(text); }

void RawRecoveryDialog::setProgressVisible(bool visible) {
    // The bar and the Pause, Resume and Stop buttons show and hide together. showPauseState then
    // sets which of Pause and Resume is enabled.
    progressBar_->setVisible(visible);
    pauseButton_->setVisible(visible);
    resume_->setVisible(visible);
    stop_->setVisible(visible);
    showPauseState();
}

// One of Pause and Resume is offered, after the state the run is in.
void RawRecoveryDialog::showPauseState() {
    bool paused = pause_.paused();
    pauseButton_->setEnabled(!paused);
    resume_->setEnabled(paused);
}

void RawRecoveryDialog::setBusyControls(bool busy) {
    // While a worker runs nothing may start another run, change the types or leave the page.
    for (QWidget* w : {static_cast<QWidget*>(parse_), static_cast<QWidget*>(setting_),
                       static_cast<QWidget*>(save_), static_cast<QWidget*>(chooseSettings_),
                       static_cast<QWidget*>(back_), static_cast<QWidget*>(loadDefault_),
                       static_cast<QWidget*>(settingsPath_)})
        w->setEnabled(!busy);
}

void RawRecoveryDialog::startWorker(std::function<void()> body) {
    // The preview's read ends before a carve or save reads the volume.
    preview_->showMessage(QStringLiteral("No preview while the volume is being read."));
    // workerFinished fires once the body is done, which brings the preview back through
    // previewCurrent.
    worker_.start(this, std::move(body), [this] { emit workerFinished(); });
}

// Called from finishCarve and finishSave, which the worker posts as its last step, so the join
// returns promptly.
void RawRecoveryDialog::waitForWorker() { worker_.join(); }

void RawRecoveryDialog::onChooseSettings() {
    if (busy())
        return;
    // The filter is in '|' form and is converted by the dialogs' qtFilter.
    auto chosen = dialogs().chooseOpenFile("Velmora", "All files (*.*)|*.*||");
    if (chosen)
        settingsPath_->setText(QString::fromStdString(chosen->string()));
}

void RawRecoveryDialog::onSetting() {
    if (busy())
        return;
    RawSettingDlg settings(dialogs(), this);
    settings.exec();
}

// Setting root_ back to kTreeRoot marks that no result tree exists; checkedFiles and onSave test
// for that.
void RawRecoveryDialog::clearResults() {
    list_->setRowCount(0);
    model_.clear();
    root_ = kTreeRoot;
    categories_.clear();
    if (carver_)
        carver_->clearResults();
}

bool RawRecoveryDialog::loadTypes() {
    types_.clear();
    // Shows how many records were skipped and lists at most the first ten. For example, 14
    // problems give "14 signature record(s) skipped:" and ten lines.
    auto reportSkipped = [this](const carve::LoadedSignatures& loaded) {
        if (loaded.problems.empty())
            return;
        std::string text = std::to_string(loaded.problems.size()) + " signature record(s) skipped:";
        for (size_t i = 0; i < loaded.problems.size() && i < 10; ++i)
            text += "\n" + loaded.problems[i];
        dialogs().showMessage(text);
    };
    const QString defaultPath = defaultSettingsPath();
    if (loadDefault_->isChecked()) {
        // The file beside the program holds the shipped table and whatever the user added to
        // it with Setting; without a usable file the shipped table is still there.
        carve::LoadedSignatures loaded = carve::loadSignatureFile(pathFromUtf8(defaultPath.toStdString()));
        if (loaded.ok() && !loaded.types.empty()) {
            reportSkipped(loaded);
            types_ = std::move(loaded.types);
        } else {
            // A default file that fails or holds no types falls back to the built-in table with no
            // message.
            types_ = carve::defaultSignatures();
        }
    }
    const QString path = settingsPath_->text().trimmed();
    // The default file loaded twice would only double every type.
    if (!path.isEmpty() && !(loadDefault_->isChecked() && path == defaultPath)) {
        carve::LoadedSignatures loaded = carve::loadSignatureFile(pathFromUtf8(path.toStdString()));
        if (!loaded.ok()) {
            dialogs().showMessage(loaded.error);
            // Only this exact error clears the path. Other errors leave the text in place so the
            // user can correct it.
            if (loaded.error == "not a valid file..")
                settingsPath_->clear();
            return false;
        }
        reportSkipped(loaded);
        // Types from the chosen file are added after the default ones, so category order follows
        // this order.
        types_.insert(types_.end(), loaded.types.begin(), loaded.types.end());
    }
    // This happens, for example, when the default is unticked and the path is empty.
    if (types_.empty()) {
        dialogs().showMessage("no file types to search for..");
        return false;
    }
    return true;
}

void RawRecoveryDialog::buildCategories() {
    // Categories are created in the order of types_; a category already in categories_ is not
    // added twice.
    root_ = model_.insertItem("RAW RECOVERY ", kFolderImage, kFolderImage);
    for (const carve::SignatureType& t : types_) {
        if (categories_.count(t.category))
            continue;
        Category c;
        c.item = model_.insertItem(t.category, kFolderImage, kFolderImage, root_);
        categories_[t.category] = c;
    }
    model_.expandItem(root_);
}

// The steps run in order: clear the old results, load the types, work out the volume's bounds,
// then build the carver and the tree and start the worker. Any failure before the worker runs ends
// in notCarving, which leaves the page usable.
void RawRecoveryDialog::onParse() {
    if (busy())
        return;
    clearResults();
    setProgressVisible(true);
    auto notCarving = [this] {
        back_->setEnabled(true);
        setStatus(QStringLiteral("Processing done"));
        setProgressVisible(false);
    };
    if (!loadTypes()) {
        notCarving();
        return;
    }
    // The volume's exact length where the partition list knows it, else its whole megabytes.
    int64_t mb = wizard::leadingNumber(volume_.sizeText);
    uint64_t bytes = volume_.sizeBytes;
    // For example, with no sizeBytes and a leading number of 500, bytes becomes 500 << 20 =
    // 524288000. The check against UINT64_MAX >> 20 keeps the shift from overflowing.
    if (bytes == 0 && mb > 0 && uint64_t(mb) <= (UINT64_MAX >> 20))
        bytes = uint64_t(mb) << 20;
    if (bytes == 0) {
        dialogs().showMessage("zero size volume..");
        notCarving();
        return;
    }
    readWriteInterface* reader = session().reader.get();
    uint64_t start = 0;
    if (!reader || volume_.startSector < 0 ||
        __builtin_mul_overflow(uint64_t(volume_.startSector), uint64_t(kSectorSize), &start)) {
        dialogs().showMessage("information lost ..go back and parse again");
        notCarving();
        return;
    }
    view_ = VolumeView(*reader, start, bytes);

    // Each parse builds a new carver from the current types. Its found callback runs on the
    // carving thread.
    carver_ = std::make_unique<carve::Carver>(types_);
    buildCategories();
    carver_->setFoundCallback([this](const carve::CarvedFile& file, size_t index) { fileFound(file, index); });
    // Both stop flags are cleared first; a stop left over from before would otherwise end this
    // carve at once.
    stopFlag_ = false;
    carver_->stopRequested = false;
    carving_ = true;
    setBusyControls(true);
    setStatus(QStringLiteral("Processing....."));
    startWorker([this] {
        fs::RunControl control;
        control.stop = &stopFlag_;
        control.pause = &pause_;
        control.progress = progress_.get();
        carve::CarveSummary summary = carver_->carve(view_, control);
        // The summary is copied into the queued call, so finishCarve runs on the GUI thread after
        // the worker body returns.
        QMetaObject::invokeMethod(this, [this, summary] { finishCarve(summary); }, Qt::QueuedConnection);
    });
}

void RawRecoveryDialog::fileFound(const carve::CarvedFile& file, size_t index) {
    // On the carving thread: the tree model takes changes from any thread, and nothing else
    // touches the categories while the carve runs.
    auto it = categories_.find(file.category);
    // A file whose category was not created by buildCategories gets a new category node here.
    if (it == categories_.end()) {
        Category c;
        c.item = model_.insertItem(file.category, kFolderImage, kFolderImage, root_);
        it = categories_.emplace(file.category, c).first;
    }
    Category& c = it->second;
    ++c.count;
    // Shown as the folder it is saved in is named.
    std::string shown = fs::trimWhitespace(file.category) + " (" + std::to_string(c.count) + ")";
    model_.setItemText(c.item, fs::trimWhitespace(shown));
    std::string name = file.name();
    int image = fileImageIndex(name);
    TreeItem item = model_.insertItem(name, image, image, c.item);
    // The item data is the file's index in carver_->results(); previewCurrent, labelClicked and
    // checkedFiles read it back.
    model_.setItemData(item, index);
}

void RawRecoveryDialog::finishCarve(carve::CarveSummary summary) {
    // Joins first, so the worker thread is finished before its state is reset.
    waitForWorker();
    carving_ = false;
    setBusyControls(false);
    fillBar(progressBar_);
    setStatus(QStringLiteral("Processing done"));
    setProgressVisible(false);
    // Releases any pause, so the next run does not start paused.
    pause_.resumeAll();
    // A Stop pressed after the carver's loop returned still counts as stopped.
    const bool stopped = summary.stopped || stopFlag_;
    stopFlag_ = false;
    std::string text = "Scanning processing done.Select save button to save the data..";
    // A stopped carve is no finished one; what it found stays listed.
    if (stopped) {
        // For example, a carve stopped after 42 files reports "Stopped: 42 files found so far".
        text = "Stopped: " + std::to_string(summary.files) + " files found so far";
        setStatus(QString::fromStdString(text));
    } else if (summary.files == 0) {
        text = "Scanning processing done. No files of the chosen types were found.";
        setStatus(QString::fromStdString(text));
    }
    if (summary.resultsFull)
        text += "\nThe list of found files is full; files further on were not added.";
    if (summary.unreadableBytes)
        text += "\n" + std::to_string(summary.unreadableBytes) + " bytes could not be read and were taken as zeros.";
    dialogs().showMessage(text);
}

void RawRecoveryDialog::onPause() {
    // Pause and Resume do nothing unless a worker runs.
    if (!workerRunning())
        return;
    pause_.pause();
    showPauseState();
    setStatus(QStringLiteral("Pause button pressed"));
}

void RawRecoveryDialog::onResume() {
    if (!workerRunning())
        return;
    pause_.resume();
    showPauseState();
    setStatus(QStringLiteral("Resume button pressed"));
}

void RawRecoveryDialog::onStop() {
    // Stop does not check for a running worker. A flag set while idle is cleared by the next parse
    // or save before it starts.
    stopFlag_ = true;
    if (carver_)
        carver_->stopRequested = true;
    // Wakes a paused worker so it can see the stop.
    pause_.wake();
    setStatus(QStringLiteral("Stop button pressed.Please wait for the process to stop"));
}

void RawRecoveryDialog::labelClicked(TreeItem item) {
    // The table is emptied first, so clicking the root or a file leaves it empty.
    list_->setRowCount(0);
    // The root's children are categories; a category's children are the files.
    if (item == root_ || !model_.exists(item) || model_.parentItem(item) != root_)
        return;
    std::vector<TreeItem> children = model_.children(item);
    // The row count is capped at INT_MAX, since the table counts rows as int.
    list_->setRowCount(int(std::min<size_t>(children.size(), INT_MAX)));
    for (int row = 0; row < list_->rowCount(); ++row) {
        TreeItem child = children[size_t(row)];
        auto* cell = new QTableWidgetItem(QString::fromStdString(model_.itemText(child)));
        cell->setData(Qt::UserRole, QVariant::fromValue<qulonglong>(child));
        list_->setItem(row, 0, cell);
        // The found files are read only once the carve that adds them is over.
        uint64_t index = model_.itemData(child);
        if (carving_ || !carver_ || index >= carver_->results().size())
            continue;
        const carve::CarvedFile& f = carver_->results()[size_t(index)];
        list_->setItem(row, 1, new QTableWidgetItem(QString::fromStdString(display::sizeText(f.length))));
        list_->setItem(row, 2, new QTableWidgetItem(formatText(f)));
    }
}

QString RawRecoveryDialog::formatText(const carve::CarvedFile& f) const {
    // For example, a type with approxSize 1048576 and an unchecked file of length 1048576 shows
    // the size-limit text; a shorter unchecked file shows "not checked".
    if (f.validated)
        return QStringLiteral("checked");
    // A file cut at its type's largest size had no end where it was looked for.
    if (f.typeId >= 0 && size_t(f.typeId) < types_.size() && types_[size_t(f.typeId)].approxSize > 0 &&
        f.length >= uint64_t(types_[size_t(f.typeId)].approxSize))
        return QStringLiteral("size limit reached, no end found");
    return QStringLiteral("not checked");
}

std::vector<size_t> RawRecoveryDialog::checkedFiles() const {
    std::vector<size_t> chosen;
    // Without a carver or a built tree there is nothing to save.
    if (!carver_ || root_ == kTreeRoot)
        return chosen;
    size_t count = carver_->results().size();
    // A file is saved when it is ticked, also under a category that is only partly ticked.
    for (TreeItem category : model_.children(root_))
        for (TreeItem file : model_.children(category))
            if (model_.isChecked(file) && model_.itemData(file) < count)
                chosen.push_back(size_t(model_.itemData(file)));
    return chosen;
}

void RawRecoveryDialog::onSave() {
    if (busy()) {
        dialogs().showMessage("Please wait for other process to complete");
        return;
    }
    // countChecked is only a first check. checkedFiles below keeps only ticked file nodes with a
    // valid index, so it can still come back empty.
    if (!carver_ || root_ == kTreeRoot || model_.countChecked() == 0) {
        dialogs().showMessage("Please Select item from tree to save");
        return;
    }
    auto folder = dialogs().chooseFolder("Please choose a folder.");
    if (!folder)
        return;
    std::vector<size_t> chosen = checkedFiles();
    if (chosen.empty()) {
        dialogs().showMessage("Please Select item from tree to save");
        return;
    }
    // Kept as a member because the worker writes under it and finishSave shows the folder beneath
    // it.
    outputFolder_ = *folder;
    summary_->hide();
    // A Stop pressed during the carve is over with it.
    stopFlag_ = false;
    carver_->stopRequested = false;
    pause_.resumeAll();
    saving_ = true;
    setProgressVisible(true);
    setBusyControls(true);
    // The tree and list are disabled, so ticks and selection stay as they are during the save.
    tree_->setEnabled(false);
    list_->setEnabled(false);
    // The chosen indexes move into the worker, which reads the carver's results and view_.
    startWorker([this, chosen = std::move(chosen)] {
        fs::RunControl control;
        control.stop = &stopFlag_;
        control.pause = &pause_;
        control.progress = progress_.get();
        carve::RawSaveSummary summary = carve::saveCarved(view_, carver_->results(), chosen, outputFolder_, control);
        QMetaObject::invokeMethod(this, [this, s = std::move(summary)] { finishSave(s); }, Qt::QueuedConnection);
    });
}

void RawRecoveryDialog::finishSave(carve::RawSaveSummary summary) {
    // Joins the worker before the page is made usable again.
    waitForWorker();
    saving_ = false;
    tree_->setEnabled(true);
    list_->setEnabled(true);
    setBusyControls(false);
    fillBar(progressBar_);
    pause_.resumeAll();
    const bool stopped = summary.stopped || stopFlag_;
    stopFlag_ = false;
    setStatus(stopped ? QStringLiteral("Saving stopped: %1 files saved so far.").arg(qulonglong(summary.saved))
                      : QStringLiteral("Saving Finished"));
    SaveResult result;
    result.files = summary.saved;
    result.bytes = summary.bytesWritten;
    result.unreadableBytes = summary.unreadableBytes;
    result.stopped = stopped;
    for (const std::string& e : summary.errors)
        result.addFailure(e, {});
    // Failures are the larger of the counted failures and the error lines, so neither number is
    // under-reported.
    result.failures = std::max<uint64_t>(summary.failed, summary.errors.size());
    // The panel points at the folder the raw files are written under, inside the chosen folder.
    summary_->showResult(result, utf8Path(outputFolder_ / carve::kRawFolderName));
    if (!summary.errors.empty()) {
        std::string text = "File could not be opened..";
        for (size_t i = 0; i < summary.errors.size() && i < 10; ++i)
            text += "\n" + summary.errors[i];
        // For example, 13 errors list the first ten and then "3 more".
        if (summary.errors.size() > 10)
            text += "\n" + std::to_string(summary.errors.size() - 10) + " more";
        dialogs().showMessage(text);
    }
    dialogs().showMessage(stopped ? "Saving stopped: " + std::to_string(summary.saved) + " files saved so far."
                                  : std::string("work done"));
    setProgressVisible(false);
    // The found files stay: another category can be saved without parsing again.
}

} // namespace velmora
