// The advance options page with a parser whose search the test controls: what the lists show,
// what Next hands on, and leaving the page while the search runs.
#include "../app/QtTestApp.h"

#include "app/AdvanceOptions.h"
#include "app/CKestrumApp.h"
#include "app/VolumeScanDlg.h"
#include "disk/MemoryReadSeek.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>

using namespace velmora;

namespace {

// What the test parser did; outlives the parser.
struct Log {
    // Script.
    bool hasSearch = true;
    bool runUntilStopped = false;        // the search goes on until its stop flag is set
    std::atomic<bool> holdAfterStop{false};  // ... and then until the test lets it end
    // Record.
    std::atomic<bool> searchStarted{false};
    std::atomic<bool> searchEnded{false};
    // Set by the parser's destructor when it runs after searchStarted and before searchEnded.
    // Every test expects this to stay false.
    std::atomic<bool> destroyedWhileSearching{false};
    // The constructor increments this and the destructor decrements it. This lets tests check that
    // handing a parser on makes no second one and that leaving a page frees it.
    std::atomic<int> parsersAlive{0};
    // maxCount comes from the last findCandidates call, and viewLength from the last parser made.
    uint32_t maxCount = 0;
    uint64_t viewLength = 0;
    // Compared with page->parser() and results->activeParser() to prove the same object was handed
    // on.
    void* made = nullptr;  // the last parser made
    std::mutex mutex;
    // scan appends here under the mutex, since the results page calls it from its worker.
    std::vector<fs::ScanRequest> scans;
};

// A parser whose findCandidates follows the script in Log. scan only records the request, and the
// entry methods describe one fixed root file.
class SearchingParser final : public fs::VolumeParser {
public:
    SearchingParser(Log& log, const VolumeView& view) : log_(log), view_(view) { ++log_.parsersAlive; }
    ~SearchingParser() override {
        if (log_.searchStarted && !log_.searchEnded)
            log_.destroyedWhileSearching = true;
        --log_.parsersAlive;
    }

    std::optional<fs::CandidateSearch> findCandidates(uint32_t maxCount, const fs::RunControl& control) override {
        log_.maxCount = maxCount;
        log_.searchStarted = true;
        // With hasSearch false this mirrors a file system without a search: it returns nullopt,
        // and the page goes straight on to the results.
        if (!log_.hasSearch) {
            log_.searchEnded = true;
            return std::nullopt;
        }
        fs::CandidateSearch s;
        // The progress range is 0..1000. Positions below wrap with i % 1000, so a long run never
        // exceeds the range.
        control.range(0, 1000);
        // The loop runs only when runUntilStopped is set. It checks the stop flag every
        // millisecond, and only its first pass records a position, so a stopped search holds
        // exactly one.
        for (int i = 0; log_.runUntilStopped && !control.stopped(); ++i) {
            control.position(i % 1000);
            if (i == 0)  // one position before the stop
                s.positions.push_back({"FAT64_ENTRY:0", 1 << 20});
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // While holdAfterStop is set, the search has stopped but not returned, so the test can
        // inspect the page while the worker still runs.
        while (log_.holdAfterStop)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // A full search gives three positions. Only the first two carry a detail text, so the
        // third's detail label ends after the size.
        if (!log_.runUntilStopped)
            s.positions = {{"FAT64_ENTRY:0", 1 << 20, "1,234 clusters in use"},
                           {"FAT64_ENTRY:1", 3 << 20, "7 clusters in use"},
                           {"FAT64_ENTRY:2", 5 << 20}};
        s.heaps = {{"HEAP_OFFSET_ENTRY:0", 8 << 20}, {"HEAP_OFFSET_ENTRY:1", 9 << 20}};
        s.clusterChoices = {{"3", 4096}, {"8", 131072}, {"9", 262144}};
        // For a full search this reads "found 3", which the page shows through ScriptedDialogs.
        s.message = "found " + std::to_string(s.positions.size());
        s.stopped = control.stopped();
        control.status("searched");
        log_.searchEnded = true;
        return s;
    }
    fs::ScanOutcome scan(const fs::ScanRequest& request, const fs::RunControl&) override {
        std::lock_guard lock(log_.mutex);
        log_.scans.push_back(request);
        return fs::ScanOutcome::ok();
    }
    // One root file gives the results page something to list.
    std::vector<fs::EntryRecord> fillRoot() override { return {{1, "found.txt", false, false}}; }
    std::vector<fs::EntryRecord> children(fs::EntryRef) override { return {}; }
    fs::EntryDescription entryDetails(fs::EntryRef) override {
        fs::EntryDescription d;
        d.name = "found.txt";
        d.sizeText = "0 Bytes";
        return d;
    }
    std::optional<fs::ContentLayout> contentLayout(fs::EntryRef) override { return fs::ContentLayout{}; }
    const VolumeView& view() const override { return view_; }

private:
    Log& log_;
    VolumeView view_;
};

void settle() {
    // Five rounds let queued signals from workers, and any events they post in turn, arrive. Tests
    // that need deleteLater objects gone send DeferredDelete events explicitly as well.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

template <typename Pred>
bool eventually(Pred pred) {
    // Polls up to 2000 times at 5 ms, about 10 seconds, then returns the predicate's final value.
    // It processes no events, so the predicate must read state the worker sets, such as the Log
    // atomics.
    for (int i = 0; i < 2000 && !pred(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return pred();
}

QStringList items(QWidget* page, const char* id) {
    auto* c = page->findChild<QComboBox*>(QLatin1String(id));
    // A missing combo box gives an empty list, so a wrong id fails the comparison instead of
    // crashing.
    QStringList out;
    for (int i = 0; c && i < c->count(); ++i)
        out << c->itemText(i);
    return out;
}

QPushButton* button(QWidget* page, const char* id) { return page->findChild<QPushButton*>(QLatin1String(id)); }

class AdvancePage : public ::testing::Test {
protected:
    void SetUp() override {
        test::qtApp();
        AppOptions o;
        // The lock name includes the process id, so test processes running at once use different
        // names. The exitProcess hook does nothing, so the app cannot end the test run.
        o.lockName = "advpage-test-" + std::to_string(getpid());
        o.dialogs = &dialogs;
        o.exitProcess = [](int) {};
        app = std::make_unique<CKestrumApp>(std::move(o));
        // A 64 KiB reader of zero bytes. The test parser never reads it; only the view's length is
        // checked.
        app->session.reader = std::make_unique<MemoryReadSeek>(std::vector<uint8_t>(64 << 10));
        kind.key = "exfat";
        kind.shownName = "FAT64";
        kind.fsNames = {"FAT64"};
        kind.modes[2] = true;
        // The factory records each parser it makes and its view length. findCandidates and scan
        // then report into the fixture's Log.
        kind.create = [this](const VolumeView& view, const fs::ScanRequest&) {
            auto p = std::make_unique<SearchingParser>(log, view);
            log.made = p.get();
            log.viewLength = view.length();
            return std::unique_ptr<fs::VolumeParser>(std::move(p));
        };
        creator = new WizardPage(WizardPage::kRecoveryMode, *app, nullptr);
        volume.fsName = "FAT64";
        volume.volumeId = "0";
        // Start sector 8 puts the view at byte 8 * 512 = 4096, so the first test expects 65536 -
        // 4096 = 61440 bytes.
        volume.startSector = 8;
    }
    void TearDown() override {
        // Deferred deletes are flushed after the creator goes, so pages scheduled with deleteLater
        // are destroyed before app and log.
        delete creator;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // The page as the recovery mode page's Next shows it.
    advanceOptions* show(int64_t maxFileSystems = 3) {
        // The parser kind is set before showSuccessor, since showing the page starts the search
        // with it.
        auto* page = new advanceOptions(*app, creator, volume, maxFileSystems);
        page->setParserKind(&kind);
        EXPECT_TRUE(creator->showSuccessor(page));
        return page;
    }

    ScriptedDialogs dialogs;
    std::unique_ptr<CKestrumApp> app;
    Log log;
    fs::ParserKind kind;
    VolumeInfo volume;
    WizardPage* creator = nullptr;
};

} // namespace

TEST_F(AdvancePage, ListsWhatTheSearchFoundAndNextScansWithTheSameParserAndTheChoices) {
    app->session.driveFormatted = true;
    advanceOptions* page = show(5);
    // Next (1067) stays disabled until the search has ended.
    EXPECT_FALSE(button(page, "1067")->isEnabled());
    page->waitForWorker();
    settle();
    // The count typed on the mode page reaches findCandidates unchanged.
    EXPECT_EQ(log.maxCount, 5u);
    EXPECT_EQ(log.viewLength, (64u << 10) - 8 * 512);  // from the volume's start sector
    EXPECT_EQ(items(page, "1063"), QStringList({"FAT64_ENTRY:0", "FAT64_ENTRY:1", "FAT64_ENTRY:2"}));
    EXPECT_EQ(items(page, "1077"), QStringList({"HEAP_OFFSET_ENTRY:0", "HEAP_OFFSET_ENTRY:1"}));
    EXPECT_EQ(items(page, "1069"), QStringList({"3", "8", "9"}));
    // Each place says where it is and what the copy holds, so a full copy can be told from a stale one.
    auto* detail = page->findChild<QLabel*>(QStringLiteral("positionDetail"));
    ASSERT_NE(detail, nullptr);
    // 1 << 20 is 1048576 bytes, shown as 1.00 MB, followed by the position's detail text.
    EXPECT_EQ(detail->text().toStdString(), "FAT64_ENTRY:0 at byte 1048576 (1.00 MB): 1,234 clusters in use");
    page->findChild<QComboBox*>(QStringLiteral("1063"))->setCurrentIndex(1);
    EXPECT_EQ(detail->text().toStdString(), "FAT64_ENTRY:1 at byte 3145728 (3.00 MB): 7 clusters in use");
    page->findChild<QComboBox*>(QStringLiteral("1063"))->setCurrentIndex(2);
    EXPECT_EQ(detail->text().toStdString(), "FAT64_ENTRY:2 at byte 5242880 (5.00 MB)");
    EXPECT_FALSE(page->findChild<QComboBox*>(QStringLiteral("1077"))->isHidden());  // exFAT shows its heaps
    ASSERT_FALSE(dialogs.messages.empty());
    EXPECT_EQ(dialogs.messages.back(), "found 3");
    EXPECT_EQ(page->statusText(), "Parsing done.Click Next to continue.");
    EXPECT_TRUE(button(page, "1067")->isEnabled());
    EXPECT_TRUE(button(page, "1051")->isEnabled());
    // After the search ends, the progress bar (1055) and the Stop button (1059) are hidden.
    EXPECT_TRUE(page->findChild<QProgressBar*>(QStringLiteral("1055"))->isHidden());
    EXPECT_TRUE(button(page, "1059")->isHidden());

    page->findChild<QComboBox*>(QStringLiteral("1063"))->setCurrentIndex(2);
    page->findChild<QComboBox*>(QStringLiteral("1077"))->setCurrentIndex(1);
    page->findChild<QComboBox*>(QStringLiteral("1069"))->setCurrentIndex(1);
    // The page still owns the searched parser until Next hands it to the results page.
    void* searched = page->parser();
    ASSERT_EQ(searched, log.made);
    button(page, "1067")->click();
    auto* results = qobject_cast<VolumeScanDlg*>(page->successor());
    ASSERT_NE(results, nullptr);
    EXPECT_TRUE(results->isVisible());
    EXPECT_FALSE(page->isVisible());
    EXPECT_EQ(results->activeParser(), searched);  // not a new one
    EXPECT_EQ(page->parser(), nullptr);
    results->waitForWorker();
    settle();
    // A single live parser shows the results page reused the searched one.
    EXPECT_EQ(log.parsersAlive, 1);
    ASSERT_EQ(log.scans.size(), 1u);
    const fs::ScanRequest& r = log.scans[0];
    EXPECT_EQ(r.mode, fs::RecoveryMode::Advanced);
    // The three choices map to candidate index 2, heap index 1, and the cluster size of entry "8",
    // which is 131072 bytes.
    EXPECT_EQ(r.candidate, 2);
    EXPECT_EQ(r.heap, 1);  // the "Heap Offset :" choice, not the "TFS :" one
    EXPECT_EQ(r.clusterBytesOverride, 131072u);
    EXPECT_TRUE(r.driveFormatted);
    EXPECT_EQ(dialogs.messages.back(), "Scanning processing done.Select save button to save the data.");

    // Back from the results: the parser went with them, so the page searches anew and Next
    // hands on the new one.
    button(results, "1057")->click();
    // Flushes the deferred delete of the results page, and with it the parser it took.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(page->isVisible());
    page->waitForWorker();
    settle();
    // The old parser is gone and a new search made exactly one more.
    EXPECT_EQ(log.parsersAlive, 1);
    ASSERT_NE(page->parser(), nullptr);
    EXPECT_EQ(items(page, "1063").size(), 3);
    button(page, "1067")->click();
    auto* again = qobject_cast<VolumeScanDlg*>(page->successor());
    ASSERT_NE(again, nullptr);
    again->waitForWorker();
    settle();
    ASSERT_EQ(log.scans.size(), 2u);
    EXPECT_EQ(log.scans[1].candidate, 0);  // the lists were filled anew, first items chosen
    EXPECT_EQ(log.scans[1].clusterBytesOverride, 4096u);
}

TEST_F(AdvancePage, MaxCountIsTheModePagesNumberThreeBelowOneAndBounded) {
    // Typed values of 0 or below fall back to 3, and values above the limit clamp to
    // kMaxSearchCount. The pages are never shown, so no search starts.
    const std::pair<int64_t, uint32_t> cases[] = {
        {3, 3}, {1, 1}, {12, 12}, {0, 3}, {-7, 3}, {int64_t(1) << 40, advanceOptions::kMaxSearchCount}};
    for (auto [typed, count] : cases) {
        advanceOptions page(*app, nullptr, volume, typed);
        EXPECT_EQ(page.maxCount(), count) << typed;
    }
}

// Leaving by Back and leaving by destroying the page must each resume the paused search so it sees
// the stop, and wait for it to end before the parser is freed.
TEST_F(AdvancePage, LeavingDuringAPausedSearchStopsResumesAndWaitsForIt) {
    log.runUntilStopped = true;
    for (bool viaBack : {true, false}) {
        SCOPED_TRACE(viaBack ? "Back" : "page destroyed");
        // Log is shared by both passes, so its flags are reset before each.
        log.searchStarted = log.searchEnded = false;
        QPointer<advanceOptions> page = show();
        // The search starts on a worker, so the test polls for it.
        ASSERT_TRUE(eventually([&] { return log.searchStarted.load(); }));
        page->pausePressed();
        EXPECT_EQ(page->statusText(), "Pause button pressed");
        EXPECT_TRUE(page->pauseGate().paused());
        EXPECT_TRUE(page->workerRunning());
        if (viaBack) {
            page->backPressed();
            // backPressed returns only after the worker has ended.
            EXPECT_FALSE(page->workerRunning());
            EXPECT_TRUE(creator->isVisible());
            settle();  // the finished search's report arrives and must change nothing
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            // After Back the page removes itself through deleteLater, which the flush above
            // carries out.
            EXPECT_TRUE(page.isNull());
        } else {
            // Deleting the page directly must also stop the search and join the worker.
            delete page.data();
        }
        EXPECT_TRUE(log.searchEnded);
        EXPECT_FALSE(log.destroyedWhileSearching);
        EXPECT_EQ(log.parsersAlive, 0);
        settle();
    }
}

TEST_F(AdvancePage, StopKeepsWhatWasFoundAndEnablesNextAndBackOnlyOnceTheSearchEnded) {
    log.runUntilStopped = true;
    // Holding after the stop keeps the worker alive, so the disabled buttons can be checked while
    // it ends.
    log.holdAfterStop = true;
    advanceOptions* page = show();
    ASSERT_TRUE(eventually([&] { return log.searchStarted.load(); }));
    button(page, "1059")->click();
    EXPECT_EQ(page->statusText(), "stop button pressed");
    settle();
    EXPECT_TRUE(page->workerRunning());
    EXPECT_FALSE(button(page, "1067")->isEnabled());
    EXPECT_FALSE(button(page, "1051")->isEnabled());
    // Clicking Next while disabled shows no successor.
    button(page, "1067")->click();  // nothing while the search runs
    EXPECT_EQ(page->successor(), nullptr);

    // Releasing the hold lets the search return with stopped set and the single position from its
    // first pass.
    log.holdAfterStop = false;
    page->waitForWorker();
    settle();
    EXPECT_TRUE(button(page, "1067")->isEnabled());
    EXPECT_TRUE(button(page, "1051")->isEnabled());
    ASSERT_TRUE(page->found());
    EXPECT_TRUE(page->found()->stopped);
    EXPECT_EQ(items(page, "1063"), QStringList({"FAT64_ENTRY:0"}));
    button(page, "1051")->click();
    EXPECT_TRUE(creator->isVisible());
}

// With no search, the page skips its lists and opens the results itself. A candidate of -1 and a
// cluster override of 0 mean nothing was chosen.
TEST_F(AdvancePage, AParserWithoutASearchGoesStraightOnAndBackLeadsToTheModePage) {
    log.hasSearch = false;
    advanceOptions* page = show();
    page->waitForWorker();
    settle();
    auto* results = qobject_cast<VolumeScanDlg*>(page->successor());
    ASSERT_NE(results, nullptr);
    EXPECT_TRUE(results->isVisible());
    EXPECT_EQ(results->activeParser(), log.made);
    results->waitForWorker();
    settle();
    ASSERT_EQ(log.scans.size(), 1u);
    EXPECT_EQ(log.scans[0].mode, fs::RecoveryMode::Advanced);
    EXPECT_EQ(log.scans[0].candidate, -1);
    EXPECT_EQ(log.scans[0].clusterBytesOverride, 0u);

    // There is nothing to choose on the options page, so Back from the results leads past it.
    QPointer<advanceOptions> guard = page;
    // Leaving past the options page takes more than one round, so events and deferred deletes are
    // flushed twice before the page is checked gone.
    button(results, "1057")->click();
    settle();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    settle();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(creator->isVisible());
    EXPECT_TRUE(guard.isNull());
    EXPECT_EQ(log.parsersAlive, 0);
}

TEST_F(AdvancePage, PagesThatStartNoSearchSayWhyAndLeaveOnlyBack) {
    struct Case {
        const char* label;
        const char* fsName;
        bool reader;
        const char* message;
    } cases[] = {
        {"unknown file system", "ZFS", true, "unKnown Partition Cant be parsed..."},
        {"no reader", "FAT32", false, "Please Restart the program to re begin necessary initialization..."},
    };
    // A page that starts no search shows one message, runs no worker, and leaves only Back (1051)
    // enabled.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The reader is dropped only in the last case, so the earlier case still has one.
        if (!c.reader)
            app->session.reader.reset();
        volume.fsName = c.fsName;
        dialogs.messages.clear();
        auto* page = new advanceOptions(*app, creator, volume, 3);  // the table's rows
        ASSERT_TRUE(creator->showSuccessor(page));
        settle();
        EXPECT_FALSE(page->workerRunning());
        EXPECT_FALSE(page->busy());
        EXPECT_EQ(dialogs.messages, std::vector<std::string>({c.message}));
        EXPECT_TRUE(button(page, "1051")->isEnabled());
        EXPECT_FALSE(button(page, "1067")->isEnabled());
        button(page, "1051")->click();
        EXPECT_TRUE(creator->isVisible());
    }
}

TEST_F(AdvancePage, AMountedVolumeIsOpenedBeforeTheParserIsMade) {
    // A 96 KiB temporary file stands in for a mounted volume. The reader is left unopened, so the
    // page must open it by volumeId before making the parser.
    char path[] = "/tmp/advpage-volume-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 96 << 10), 0);
    close(fd);
    app->session.reader = std::make_unique<FileReadSeek>();  // not opened yet
    app->session.isVolume = true;
    volume.volumeId = path;
    advanceOptions* page = show();
    page->waitForWorker();
    settle();
    // The full file length is expected, with no start-sector offset, even though SetUp leaves
    // startSector at 8.
    EXPECT_EQ(log.viewLength, 96u << 10);  // the whole volume, not an unopened reader's nothing
    EXPECT_EQ(items(page, "1063").size(), 3);
    unlink(path);
}

// The scan results page too: where it starts no scan, it is not left busy and Back works.
TEST_F(AdvancePage, ScanPagesThatStartNoScanAreNotBusyAndOfferBack) {
    // Same failure cases as for the options page. The results page words its unknown-file-system
    // message differently.
    struct Case {
        const char* label;
        const char* fsName;
        bool reader;
        const char* message;
    } cases[] = {
        {"unknown file system", "ZFS", true, "not a valid drive."},
        {"no reader", "FAT32", false, "Please Restart the program to re begin necessary initialization..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (!c.reader)
            app->session.reader.reset();
        volume.fsName = c.fsName;
        dialogs.messages.clear();
        auto* page = new VolumeScanDlg(*app, creator, volume, 1);
        ASSERT_TRUE(creator->showSuccessor(page));
        // Checked right after showSuccessor with no settle, so the page must settle these states
        // while it is being shown.
        EXPECT_FALSE(page->busy());
        EXPECT_FALSE(page->workerRunning());
        EXPECT_EQ(dialogs.messages, std::vector<std::string>({c.message}));
        auto* back = button(page, "1057");
        EXPECT_TRUE(back->isEnabled());
        back->click();
        EXPECT_TRUE(creator->isVisible());
    }
}
