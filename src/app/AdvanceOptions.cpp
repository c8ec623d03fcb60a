/*
 * The advanced-options wizard page opens the chosen volume and builds a parser in advanced mode.
 * It runs that parser's candidate search on a worker thread, fills combo boxes with the found
 * positions, cluster sizes and heaps, and hands the chosen ScanRequest and the parser to a
 * VolumeScanDlg. Progress and messages reach the GUI thread only through queued calls, so the
 * worker never waits on the page. The flags stop_, leaving_, busy_, searchPending_ and handedOn_
 * coordinate the search with Back, Stop, Next and the return from the results page.
 */
#include "app/AdvanceOptions.h"
#include "partition/Partition.h"

#include "app/PostedProgress.h"
#include "app/RunReport.h"
#include "app/VolumeScanDlg.h"
#include "fs/common/DisplayFormats.h"
#include "fs/common/OutputNames.h"

#include <QComboBox>
#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMetaObject>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <climits>
#include <new>
#include <stdexcept>

namespace velmora {

namespace {

// Hands `f` to the GUI thread without waiting: a worker never blocks on the page, so Back
// can always wait for it.
template <typename Page, typename F>
void postTo(Page* page, F f) {
    // QPointer becomes null when the page is destroyed, so a call queued before then does nothing
    // instead of touching a deleted page.
    QPointer<Page> guard = page;
    // A queued call returns at once, even from the worker thread; f runs later in the page's
    // thread.
    QMetaObject::invokeMethod(
        page, [guard, f] { if (guard) f(guard.data()); }, Qt::QueuedConnection);
}

// What the search may ask of the user, answered without waiting: messages are shown once the
// GUI thread gets to them; questions take their default answer.
class PostedDialogs final : public UserDialogs {
public:
    // Wraps the page's dialogs for use from the worker thread for the length of one search.
    PostedDialogs(QObject* page, UserDialogs& target) : page_(page), target_(target) {}
    void showMessage(const std::string& text, Icon icon) override {
        // A plain pointer is captured rather than this object, because PostedDialogs lives only on
        // the worker's stack and may be gone when the call runs.
        UserDialogs* t = &target_;
        postTo(page_, [t, text, icon](QObject*) { t->showMessage(text, icon); });
    }
    // Questions answer no at once: waiting for the user would block the worker that Back joins.
    bool askYesNo(const std::string&, Icon) override { return false; }
    std::optional<std::filesystem::path> chooseFolder(const std::string&) override { return std::nullopt; }
    std::optional<std::filesystem::path> chooseOpenFile(const std::string&, const std::string&) override {
        return std::nullopt;
    }
    std::optional<std::filesystem::path> chooseSaveFile(const std::string&, const std::string&) override {
        return std::nullopt;
    }
    void openUrl(const std::string&) override {}

private:
    QObject* page_;
    UserDialogs& target_;
};

// Gives a pre-search status text for three parser keys; any other key gets the empty string, which
// initPage skips.
const char* selectedStatusOf(const std::string& key) {
    if (key == "ntfs")
        return "ntfs partition selected....";
    if (key == "fat16")
        return "Total fat16 Entries Found:";
    if (key == "exfat")
        return "Total fat64 Entries Found:";
    return "";
}

} // namespace

advanceOptions::advanceOptions(CKestrumApp& app, QWidget* parent, VolumeInfo volume, int64_t maxFileSystems)
    : WizardPage(kAdvanceOptions, app, parent), volume_(std::move(volume)) {
    // maxFileSystems below 1 falls back to 3 candidates, and larger values are capped before the
    // narrowing cast. For example, 0 gives 3, and a huge request gives kMaxSearchCount.
    maxCount_ = maxFileSystems < 1 ? 3u : uint32_t(std::min<int64_t>(maxFileSystems, kMaxSearchCount));
    // The lambdas read progressBar_ and the status label when they are called, so they work even
    // though the bar is created further down in this constructor.
    progress_ = std::make_unique<PostedProgress>(
        this, [this] { return progressBar_; }, [this](const QString& t) { setStatus(t); });

    auto* heading = new QLabel(QStringLiteral("ADVANCE OPTIONS"), this);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);

    auto* group = new QGroupBox(QStringLiteral("Advanced Input:"), this);
    group->setObjectName(QStringLiteral("1070"));
    auto* grid = new QGridLayout(group);
    // Adds a label and a combo box on grid row `line`, names both by their ids and returns the
    // combo; it hands out the label only when labelOut is given.
    auto row = [&](int line, int labelId, int comboId, const char* text, QLabel** labelOut) {
        auto* label = new QLabel(QLatin1String(text), group);
        label->setObjectName(QString::number(labelId));
        auto* combo = new QComboBox(group);
        combo->setObjectName(QString::number(comboId));
        combo->setMinimumWidth(220);
        grid->addWidget(label, line, 0);
        grid->addWidget(combo, line, 1);
        if (labelOut)
            *labelOut = label;
        return combo;
    };
    positions_ = row(0, 1062, 1063, "TFS :", nullptr);
    clusters_ = row(1, 1068, 1069, "Sector Per Cluster :", nullptr);
    // Heap choices matter only for exFAT; fillChoices shows them again for that key.
    heaps_ = row(2, 1076, 1077, "Heap Offset :", &heapLabel_);
    heapLabel_->hide();
    heaps_->hide();
    // Where the chosen copy lies, so that copies can be told apart.
    positionDetail_ = new QLabel(group);
    positionDetail_->setObjectName(QStringLiteral("positionDetail"));
    grid->addWidget(positionDetail_, 3, 1);
    heapDetail_ = new QLabel(group);
    heapDetail_->setObjectName(QStringLiteral("heapDetail"));
    grid->addWidget(heapDetail_, 4, 1);
    // Selecting another copy describes its place again; after clear() the index is -1, and
    // showPlace then empties the label.
    connect(positions_, &QComboBox::currentIndexChanged, this, [this](int i) { showPlace(positionDetail_, i, false); });
    connect(heaps_, &QComboBox::currentIndexChanged, this, [this](int i) { showPlace(heapDetail_, i, true); });

    progressBar_ = new QProgressBar(this);
    progressBar_->setObjectName(QStringLiteral("1055"));
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("1033"));
    // Long status texts are cut, not allowed to widen the window while the search runs.
    status_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    status_->setMinimumWidth(480);
    pauseButton_ = makeImageButton(1060, QStringLiteral("Pause"), QStyle::SP_MediaPause);
    resumeButton_ = makeImageButton(1061, QStringLiteral("Resume"), QStyle::SP_MediaPlay);
    stopButton_ = makeImageButton(1059, QStringLiteral("Stop"), QStyle::SP_MediaStop);
    backButton_ = makeImageButton(1051, QStringLiteral("Back"), QStyle::SP_ArrowBack);
    nextButton_ = makeImageButton(1067, QStringLiteral("Next"), QStyle::SP_ArrowForward);

    auto* runButtons = new QHBoxLayout;
    runButtons->addWidget(pauseButton_);
    runButtons->addWidget(resumeButton_);
    runButtons->addWidget(stopButton_);
    runButtons->addStretch(1);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(helpButton());
    buttons->addStretch(1);
    buttons->addWidget(backButton_);
    buttons->addWidget(nextButton_);
    buttons->addWidget(closeButton());

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(heading);
    layout->addWidget(group);
    layout->addWidget(progressBar_);
    layout->addLayout(runButtons);
    layout->addWidget(status_);
    layout->addLayout(buttons);
    resize(520, 300);

    connect(pauseButton_, &QPushButton::clicked, this, &advanceOptions::pausePressed);
    connect(resumeButton_, &QPushButton::clicked, this, &advanceOptions::resumePressed);
    connect(stopButton_, &QPushButton::clicked, this, &advanceOptions::stopPressed);
    connect(backButton_, &QPushButton::clicked, this, &advanceOptions::backPressed);
    connect(nextButton_, &QPushButton::clicked, this, &advanceOptions::nextPressed);
}

// leaving_ is set first so that a finishSearch reached afterwards returns at once. endWorker then
// stops and joins the worker before the members it uses are destroyed.
advanceOptions::~advanceOptions() {
    leaving_ = true;
    endWorker();
}

QString advanceOptions::statusText() const { return status_->text(); }
void advanceOptions::setStatus(const QString& text) { status_->setText(text); }

// Shows or hides the bar and the run buttons together, and brings Pause and Resume back in line
// with the pause state.
void advanceOptions::setSearchControlsVisible(bool visible) {
    progressBar_->setVisible(visible);
    pauseButton_->setVisible(visible);
    resumeButton_->setVisible(visible);
    stopButton_->setVisible(visible);
    showPauseState();
}

// One of Pause and Resume is offered, after the state the run is in.
void advanceOptions::showPauseState() {
    bool paused = pause_.paused();
    pauseButton_->setEnabled(!paused);
    resumeButton_->setEnabled(paused);
}

// Both navigation buttons start disabled; each path below either enables Back itself or leaves
// that to the end of the search. Every path returns true.
bool advanceOptions::initPage() {
    nextButton_->setEnabled(false);
    backButton_->setEnabled(false);
    // kindOverride_, when set, takes precedence over the lookup by the volume's trimmed
    // file-system name.
    kind_ = kindOverride_ ? kindOverride_ : fs::findParserKind(fs::trimWhitespace(volume_.fsName));
    // Nothing to search: the page stays only to go back from.
    auto noSearch = [this](const char* text) {
        dialogs().showMessage(text);
        setSearchControlsVisible(false);
        backButton_->setEnabled(true);
        busy_ = false;
        return true;
    };
    if (!kind_)
        return noSearch("unKnown Partition Cant be parsed...");
    if (!session().reader)
        return noSearch("Please Restart the program to re begin necessary initialization...");
    if (const char* text = selectedStatusOf(kind_->key); *text)
        setStatus(QString::fromLatin1(text));
    startSearch();
    return true;
}

// Joins any earlier worker first, so found_ and the combos are not reset while it still writes
// them. This also runs again after a failed hand-on and on return from the results page.
void advanceOptions::startSearch() {
    waitForWorker();
    positions_->clear();
    clusters_->clear();
    heaps_->clear();
    found_.reset();
    nextButton_->setEnabled(false);
    backButton_->setEnabled(false);
    readWriteInterface* reader = session().reader.get();
    uint64_t start = 0;
    bool usable = reader != nullptr;
    // The parser's view takes the volume's length from the reader, so a mounted volume is
    // opened before the parser is made.
    if (usable && session().isVolume && !reader->open(volume_.volumeId)) {
        dialogs().showMessage("The volume " + volume_.volumeId + " cannot be opened for reading.");
        usable = false;
    }
    // On a whole disk, the start byte is startSector times kSectorSize. A negative sector, or a
    // product that would overflow 64 bits, rejects the drive instead of wrapping around.
    if (usable && !session().isVolume &&
        (volume_.startSector < 0 ||
         __builtin_mul_overflow(uint64_t(volume_.startSector), uint64_t(kSectorSize), &start))) {
        dialogs().showMessage("not a valid drive.");
        usable = false;
    }
    if (!usable) {
        setSearchControlsVisible(false);
        backButton_->setEnabled(true);
        busy_ = false;
        return;
    }
    fs::ScanRequest request;
    request.mode = fs::RecoveryMode::Advanced;
    request.driveFormatted = session().driveFormatted;
    // A mounted volume is viewed whole; otherwise the view is cut out of the disk at the volume's
    // place.
    parser_ = kind_->create(session().isVolume ? VolumeView(*reader) : volumeView(*reader, volume_), request);
    if (!parser_) {
        setSearchControlsVisible(false);
        backButton_->setEnabled(true);
        busy_ = false;
        return;
    }
    // These are reset before the worker starts, since a stopped search or a Back may have left
    // them set.
    stop_ = false;
    leaving_ = false;
    busy_ = true;
    pause_.resumeAll();
    setSearchControlsVisible(true);
    progressBar_->setRange(0, 100);
    progressBar_->setValue(0);
    // searchPending_ lets finishSearch do its work only once per search.
    searchPending_ = true;
    worker_.start(this, [this] { searchWorker(); }, [this] { finishSearch(); });
}

// Runs the search on the worker. Stop, pause, progress and messages reach the parser through
// control, whose pointers refer to page members or to this frame, both of which outlive the call.
void advanceOptions::searchWorker() {
    PostedDialogs posted(this, dialogs());
    fs::RunControl control;
    control.stop = &stop_;
    control.pause = &pause_;
    control.progress = progress_.get();
    control.dialogs = &posted;
    // Memory failures from huge or damaged metadata become an empty result carrying a message, so
    // finishSearch still runs normally instead of the exception escaping the thread.
    try {
        found_ = parser_->findCandidates(maxCount_, control);
    } catch (const std::bad_alloc&) {
        found_ = fs::CandidateSearch{};
        found_->message = "Not enough memory to search this volume: its metadata is too large or damaged.";
    } catch (const std::length_error&) {
        found_ = fs::CandidateSearch{};
        found_->message = "Not enough memory to search this volume: its metadata is too large or damaged.";
    }
}

void advanceOptions::waitForWorker() { worker_.join(); }

// Sets stop, asks the parser to stop, then wakes a paused search. Joining before the wake could
// wait forever on a paused worker.
void advanceOptions::endWorker() {
    stop_ = true;
    if (parser_)
        parser_->requestStop();
    // A paused search must run on to see the stop.
    pause_.resumeAll();
    pause_.wake();
    waitForWorker();
}

void advanceOptions::finishSearch() {
    // Returns when the page is leaving or this search's end has already been handled.
    if (leaving_ || !searchPending_)
        return;
    searchPending_ = false;
    // Joins the finished worker before found_ is read on this thread.
    waitForWorker();
    busy_ = false;
    setSearchControlsVisible(false);
    nextButton_->setEnabled(true);
    backButton_->setEnabled(true);
    if (!found_) {
        // This file system's advanced scan needs no choice: on to the scan.
        wentStraightOn_ = true;
        emit searchFinished();
        fs::ScanRequest request;
        request.mode = fs::RecoveryMode::Advanced;
        request.driveFormatted = session().driveFormatted;
        // handOn sets handedOn_; together with wentStraightOn_, it makes a later return to this
        // page go back one page further.
        handOn(request);
        return;
    }
    wentStraightOn_ = false;
    fillBar(progressBar_);
    fillChoices();
    if (!found_->message.empty())
        dialogs().showMessage(found_->message);
    // Cluster choices are not counted: for example, 2 positions and 1 heap give 3.
    const uint64_t entries = found_->positions.size() + found_->heaps.size();
    if (found_->stopped || stop_.load()) {
        // A stopped search is no finished one; what it found can still be chosen.
        const std::string text = stoppedText(entries);
        dialogs().showMessage(text);
        setStatus(QString::fromStdString(text));
    } else if (entries == 0) {
        setStatus(QString::fromStdString("Nothing was found. " + nextModeHint(kind_, 2)));
    } else {
        setStatus(kind_->key == "ntfs" ? QStringLiteral("Parsing done.Click next to continue.")
                                       : QStringLiteral("Parsing done.Click Next to continue."));
    }
    emit searchFinished();
}

// Each combo then selects its first item, or -1 when it is empty, so chosenRequest and nextPressed
// see either a valid index or none.
void advanceOptions::fillChoices() {
    for (const fs::FoundPosition& p : found_->positions)
        positions_->addItem(QString::fromStdString(p.label));
    for (const fs::ClusterChoice& c : found_->clusterChoices)
        clusters_->addItem(QString::fromStdString(c.label));
    for (const fs::FoundPosition& h : found_->heaps)
        heaps_->addItem(QString::fromStdString(h.label));
    for (QComboBox* c : {positions_, clusters_, heaps_})
        c->setCurrentIndex(c->count() > 0 ? 0 : -1);
    showPlace(positionDetail_, positions_->currentIndex(), false);
    showPlace(heapDetail_, heaps_->currentIndex(), true);
    bool heapsShown = kind_->key == "exfat";
    heapLabel_->setVisible(heapsShown);
    heaps_->setVisible(heapsShown);
}

// Describes the place at `index` in the heaps or positions list as its label, its byte offset and
// size text, and what it holds if known. No result, or an index out of range such as -1, clears
// the label.
void advanceOptions::showPlace(QLabel* label, int index, bool heap) {
    const std::vector<fs::FoundPosition>* list = found_ ? (heap ? &found_->heaps : &found_->positions) : nullptr;
    if (!list || index < 0 || size_t(index) >= list->size()) {
        label->clear();
        return;
    }
    const fs::FoundPosition& place = (*list)[size_t(index)];
    QString text = QStringLiteral("%1 at byte %2 (%3)")
                       .arg(QString::fromStdString(place.label), QLocale::c().toString(qulonglong(place.volumeOffset)),
                            QString::fromStdString(display::sizeText(place.volumeOffset)));
    if (!place.holds.empty())
        text += QStringLiteral(": ") + QString::fromStdString(place.holds);
    label->setText(text);
}

// Starts from a plain advanced request and adds each choice only when its combo index lies inside
// the matching found list. With no result, the plain request is returned.
fs::ScanRequest advanceOptions::chosenRequest() {
    fs::ScanRequest request;
    request.mode = fs::RecoveryMode::Advanced;
    request.driveFormatted = session().driveFormatted;
    if (!found_)
        return request;
    auto inRange = [](int index, size_t size) { return index >= 0 && size_t(index) < size; };
    int position = positions_->currentIndex();
    if (inRange(position, found_->positions.size()))
        request.candidate = position;
    int heap = heaps_->currentIndex();
    if (inRange(heap, found_->heaps.size()))
        request.heap = heap;
    int cluster = clusters_->currentIndex();
    if (inRange(cluster, found_->clusterChoices.size()))
        request.clusterBytesOverride = found_->clusterChoices[size_t(cluster)].clusterBytes;
    return request;
}

void advanceOptions::pausePressed() {
    // Pause and Resume do nothing unless a search is running.
    if (!workerRunning())
        return;
    pause_.pause();
    showPauseState();
    setStatus(QStringLiteral("Pause button pressed"));
}

void advanceOptions::resumePressed() {
    if (!workerRunning())
        return;
    pause_.resume();
    showPauseState();
    setStatus(QStringLiteral("Resume button pressed"));
}

void advanceOptions::stopPressed() {
    if (!worker_.joinable())
        return;
    // The search ends at its next check and keeps what it found; Next and Back come back
    // when it has ended (finishSearch), not before.
    stop_ = true;
    // Resuming and waking let a paused search go on to its stop check.
    pause_.resumeAll();
    pause_.wake();
    setStatus(QStringLiteral("stop button pressed"));
}

// Stops and joins the worker before leaving; leaving_ keeps finishSearch from enabling buttons or
// handing on afterwards.
void advanceOptions::backPressed() {
    leaving_ = true;
    endWorker();
    goBack();
}

void advanceOptions::nextPressed() {
    // Ignored without a parser or while the search has not yet finished.
    if (!parser_ || workerRunning() || busy_)
        return;
    // A position and, where there are any, a cluster size must be chosen.
    if (positions_->currentIndex() < 0 || (clusters_->count() > 0 && clusters_->currentIndex() < 0))
        return;
    handOn(chosenRequest());
}

// Gives the parser to a new results page. If showSuccessor fails, a fresh search builds a new
// parser for this page.
void advanceOptions::handOn(const fs::ScanRequest& request) {
    auto* page = new VolumeScanDlg(app(), this, volume_, int(fs::RecoveryMode::Advanced));
    page->takeOverParser(std::move(parser_), kind_, request);
    // This is set before showSuccessor, so that showEvent can tell a return from the results page
    // apart from a first showing.
    handedOn_ = true;
    if (!showSuccessor(page)) {
        handedOn_ = false;
        startSearch();
    }
}

// Acts only on a return after handing on. With nothing to choose here, the page leaves as well;
// otherwise it searches again, because the old parser went with the results page.
void advanceOptions::showEvent(QShowEvent* event) {
    WizardPage::showEvent(event);
    if (!handedOn_)
        return;
    // Back from the scan results page, which took the parser with it.
    handedOn_ = false;
    if (wentStraightOn_)
        postTo(this, [](advanceOptions* p) { p->goBack(); });  // there was nothing to choose here
    else
        startSearch();
}

} // namespace velmora
