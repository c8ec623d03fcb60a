#include "../app/QtTestApp.h"
#include "Fixtures.h"

#include "app/CKestrumApp.h"
#include "app/RunReport.h"
#include "app/VolumeScanDlg.h"
#include "disk/readWriteInterface.h"
#include "ui/CCheckListCtrl.h"

#include <QColor>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace velmora;
namespace stdfs = std::filesystem;

namespace {

const char* const kScanDone = "Scanning processing done.Select save button to save the data.";

struct ManifestLine {
    std::string sha, state, partition, path;
};

std::vector<ManifestLine> manifest() {
    std::ifstream in(test::sourceDir() / "samples/sample-disk.manifest");
    std::vector<ManifestLine> out;
    std::string line;
    while (std::getline(in, line)) {
        ManifestLine m;
        size_t a = line.find("  "), b = line.find("  ", a + 2), c = line.find("  ", b + 2);
        m.sha = line.substr(0, a);
        m.state = line.substr(a + 2, b - a - 2);
        m.partition = line.substr(b + 2, c - b - 2);
        m.path = line.substr(c + 2);
        out.push_back(m);
    }
    return out;
}

std::string sha256(const stdfs::path& p) {
    std::string out;
    test::run("sha256sum '" + p.string() + "'", &out);
    return out.substr(0, 64);
}

void settle(VolumeScanDlg& page) {
    page.waitForWorker();
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

TreeItem childNamed(CXHtmlTree& t, TreeItem parent, const std::string& name) {
    for (TreeItem c : t.children(parent))
        if (t.itemText(c) == name)
            return c;
    return kTreeRoot;
}

// The scripted answers, with a hook that runs on the worker when a given text is shown or asked.
class HookedDialogs final : public UserDialogs {
public:
    explicit HookedDialogs(ScriptedDialogs& script) : script_(script) {}
    std::function<void(const std::string&)> onText;

    void showMessage(const std::string& text, Icon icon) override {
        script_.showMessage(text, icon);
        if (onText)
            onText(text);
    }
    bool askYesNo(const std::string& text, Icon icon) override {
        bool a = script_.askYesNo(text, icon);
        if (onText)
            onText(text);
        return a;
    }
    std::optional<stdfs::path> chooseFolder(const std::string& t) override { return script_.chooseFolder(t); }
    std::optional<stdfs::path> chooseOpenFile(const std::string& t, const std::string& f) override {
        return script_.chooseOpenFile(t, f);
    }
    std::optional<stdfs::path> chooseSaveFile(const std::string& t, const std::string& f) override {
        return script_.chooseSaveFile(t, f);
    }
    void openUrl(const std::string& url) override { script_.openUrl(url); }

private:
    ScriptedDialogs& script_;
};

// Waits for the worker to end by itself; false when it is still running after `seconds`.
bool endsWithin(VolumeScanDlg& page, int seconds) {
    for (int i = 0; i < seconds * 20 && page.workerRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return !page.workerRunning();
}

class ScanPage : public ::testing::Test {
protected:
    void SetUp() override {
        test::qtApp();
        AppOptions o;
        o.lockName = "scan-test-" + std::to_string(getpid());
        o.dialogs = &hooked;
        o.exitProcess = [](int) {};
        app = std::make_unique<CKestrumApp>(std::move(o));
    }
    std::unique_ptr<VolumeScanDlg> open(const stdfs::path& image, VolumeInfo v, int mode = 1) {
        auto reader = std::make_unique<FileReadSeek>();
        EXPECT_TRUE(reader->open(image.string()));
        app->session.reader = std::move(reader);
        return std::make_unique<VolumeScanDlg>(*app, nullptr, std::move(v), mode);
    }
    static VolumeInfo sampleNtfs() {
        VolumeInfo v;
        v.fsName = "NTFS";
        v.volumeId = "0";
        v.sizeText = "40   MB";
        v.startSector = 2048;
        return v;
    }
    ScriptedDialogs dialogs;
    HookedDialogs hooked{dialogs};
    std::unique_ptr<CKestrumApp> app;
};

} // namespace

TEST_F(ScanPage, SampleNtfsScansShowsDeletedInRedAndSavesTickedItems) {
    VELMORA_REQUIRE_FIXTURE(image, "sample-disk.img");
    auto page = open(image, sampleNtfs());
    ASSERT_TRUE(page->initPage());
    settle(*page);
    const std::string done = "Scanning processing done.Select save button to save the data.";
    ASSERT_FALSE(dialogs.messages.empty());
    EXPECT_EQ(dialogs.messages.back(), done);
    EXPECT_EQ(page->statusText().toStdString(), done);
    EXPECT_FALSE(page->busy());
    EXPECT_TRUE(page->findChild<QPushButton*>("1057")->isEnabled());

    CXHtmlTree& t = page->resultTree();
    TreeItem root = page->browser()->root();
    EXPECT_EQ(t.itemText(root), "ROOT");
    TreeItem old = childNamed(t, root, "Old Projects");
    TreeItem docs = childNamed(t, root, "Documents");
    TreeItem readme = childNamed(t, root, "readme.txt");
    ASSERT_NE(old, kTreeRoot);
    ASSERT_NE(docs, kTreeRoot);
    ASSERT_NE(readme, kTreeRoot);
    EXPECT_EQ(t.itemTextColor(old), kDeletedColor);
    EXPECT_NE(t.itemTextColor(docs), kDeletedColor);
    EXPECT_EQ(t.itemText(t.firstChild(old)), kDummyItemText);

    // Clicking Documents lists its files, the deleted draft among them (red in the tree).
    page->labelClicked(docs);
    CCheckListCtrl* list = page->fileList();
    std::vector<std::string> rows;
    for (int r = 0; r < list->itemCount(); ++r)
        rows.push_back(list->itemText(r, 0).toStdString());
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<std::string>{"notes.txt", "old-draft.txt", "report.txt"}));
    EXPECT_EQ(t.itemTextColor(childNamed(t, docs, "old-draft.txt")), kDeletedColor);

    // Tick the deleted folder (never opened), a top-level file and one file of Documents via
    // the list's check box.
    t.setCheck(old, true);
    t.setCheck(readme, true);
    for (int r = 0; r < list->itemCount(); ++r)
        if (list->itemText(r, 0) == "report.txt")
            emit list->checkBoxClicked(r, CCheckListCtrl::kUnchecked);
    EXPECT_TRUE(t.isChecked(childNamed(t, docs, "report.txt")));
    // The header box ticks and clears every row, and the tree follows it.
    list->headerClicked(0);
    EXPECT_TRUE(t.isChecked(docs));
    list->headerClicked(0);
    EXPECT_EQ(t.checkState(docs), kCheckUnchecked);
    for (int r = 0; r < list->itemCount(); ++r)
        if (list->itemText(r, 0) == "report.txt")
            emit list->checkBoxClicked(r, CCheckListCtrl::kUnchecked);

    test::TempDir out;
    dialogs.folder = out.path();
    dialogs.answers = {true};
    page->savePressed();
    settle(*page);
    EXPECT_EQ(dialogs.messages.back(), "Saving Process Completed..");
    EXPECT_EQ(page->statusText().toStdString(), "Saving Process Completed..");
    EXPECT_EQ(page->destinationFolder().toStdString(), out.path().string());

    std::vector<std::string> wanted = {"readme.txt", "Documents/report.txt", "Old Projects/plan.txt",
                                       "Old Projects/budget.csv"};
    for (const auto& m : manifest()) {
        if (m.partition != "NTFS")
            continue;
        bool expected = std::find(wanted.begin(), wanted.end(), m.path) != wanted.end();
        EXPECT_EQ(stdfs::exists(out.path() / m.path), expected) << m.path;
        if (expected) {
            EXPECT_EQ(sha256(out.path() / m.path), m.sha) << m.path;
        }
    }
    // The volume's modification time (the sample was filled with a fixed stamp).
    struct stat st {};
    ASSERT_EQ(::stat((out.path() / "Old Projects/plan.txt").c_str(), &st), 0);
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 14;
    tm.tm_hour = 9;
    tm.tm_min = 26;
    tm.tm_sec = 53;
    EXPECT_EQ(st.st_mtime, timegm(&tm));

    // A second save of the same items keeps both copies.
    dialogs.answers = {true};
    page->savePressed();
    settle(*page);
    EXPECT_TRUE(stdfs::exists(out.path() / "readme (2).txt"));
    EXPECT_EQ(sha256(out.path() / "readme (2).txt"), sha256(out.path() / "readme.txt"));
}

TEST_F(ScanPage, PausesNestAndStopStillBuildsTheTree) {
    VELMORA_REQUIRE_FIXTURE(image, "sample-disk.img");
    auto page = open(image, sampleNtfs());
    page->pauseGate().pause();
    page->pauseGate().pause();
    ASSERT_TRUE(page->initPage());
    auto stillRunningAfter = [&](int ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return page->workerRunning();
    };
    EXPECT_TRUE(stillRunningAfter(300));
    auto* pauseButton = page->findChild<QPushButton*>("1060");
    auto* resumeButton = page->findChild<QPushButton*>("1061");
    page->resumePressed();
    EXPECT_TRUE(stillRunningAfter(300));  // one Resume is not enough after two Pauses
    // Only the button that changes the state is offered.
    EXPECT_FALSE(pauseButton->isEnabled());
    EXPECT_TRUE(resumeButton->isEnabled());
    page->resumePressed();
    EXPECT_TRUE(pauseButton->isEnabled());
    EXPECT_FALSE(resumeButton->isEnabled());
    settle(*page);
    EXPECT_FALSE(page->busy());
    auto* bar = page->findChild<QProgressBar*>("1055");
    EXPECT_EQ(bar->value(), bar->maximum()) << "the bar ends full";

    // Stop right at the start of the walk, Standard and Deep: the page says it was stopped
    // (not done) and a ROOT is there with what was found.
    for (int mode : {1, 3}) {
        SCOPED_TRACE(mode);
        auto stopped = open(image, sampleNtfs(), mode);
        stopped->pauseGate().pause();
        ASSERT_TRUE(stopped->initPage());
        stopped->stopPressed();
        EXPECT_EQ(stopped->statusText().toStdString(),
                  "stop button pressed.Please wait for the process to be stopped.");
        settle(*stopped);
        const std::string said = dialogs.messages.back();
        EXPECT_EQ(said.rfind("Stopped: ", 0), 0u) << said;
        EXPECT_NE(said.find(" entries found so far"), std::string::npos) << said;
        EXPECT_EQ(stopped->statusText().toStdString(), said);
        EXPECT_EQ(stopped->resultTree().itemText(stopped->browser()->root()), "ROOT");
    }
}

TEST_F(ScanPage, UnknownFileSystemAndNothingTicked) {
    VELMORA_REQUIRE_FIXTURE(image, "sample-disk.img");
    VolumeInfo v = sampleNtfs();
    v.fsName = "btrfs";
    auto page = open(image, v);
    page->initPage();
    EXPECT_EQ(dialogs.messages.back(), "not a valid drive.");
    EXPECT_EQ(page->statusText().toStdString(), "Not a valid Drive .Go back");
    EXPECT_TRUE(page->findChild<QPushButton*>("1057")->isEnabled());

    // Blanks around the name do not make the volume unknown.
    VolumeInfo padded = sampleNtfs();
    padded.fsName = "  NTFS ";
    auto ntfsPage = open(image, padded);
    ntfsPage->initPage();
    settle(*ntfsPage);
    EXPECT_EQ(dialogs.messages.back(), kScanDone);
    ntfsPage->savePressed();
    EXPECT_EQ(dialogs.messages.back(), "Please select File or Folder to save");
}

TEST_F(ScanPage, AModeWithoutAScanOrAVolumeThatIsNotItsFileSystemLeavesThePageUsable) {
    VELMORA_REQUIRE_FIXTURE(image, "sample-disk.img");
    // Advanced on extX has no scan yet: said plainly, and Back works.
    VolumeInfo ext = sampleNtfs();
    ext.fsName = "extX";
    auto deep = open(image, ext, 2);
    deep->initPage();
    EXPECT_EQ(dialogs.messages.back(), "Advanced recovery is not available for extX volumes yet. Go back and choose Standard.");
    EXPECT_FALSE(deep->busy());
    EXPECT_FALSE(deep->workerRunning());
    EXPECT_TRUE(deep->findChild<QPushButton*>("1057")->isEnabled());

    // Advanced (through the MFT the search finds) and Deep on NTFS show the same folders.
    for (int mode : {2, 3}) {
        SCOPED_TRACE(mode);
        auto deepScan = open(image, sampleNtfs(), mode);
        deepScan->initPage();
        settle(*deepScan);
        EXPECT_EQ(dialogs.messages.back(), kScanDone);
        bool documents = false;
        for (TreeItem item : deepScan->resultTree().children(deepScan->browser()->root()))
            documents |= deepScan->resultTree().itemText(item) == "Documents";
        EXPECT_TRUE(documents);
    }

    // An "NTFS" volume that holds no NTFS: the scan's own message, and Back works.
    VolumeInfo wrong = sampleNtfs();
    wrong.startSector = 1;
    auto page = open(image, wrong);
    page->initPage();
    settle(*page);
    EXPECT_NE(dialogs.messages.back(), kScanDone);
    EXPECT_EQ(page->statusText().toStdString(), dialogs.messages.back());
    EXPECT_FALSE(page->busy());
    EXPECT_TRUE(page->findChild<QPushButton*>("1057")->isEnabled());
    // An "HFS+" volume whose header fails validation: the scan's message, and its own status.
    VolumeInfo notHfs = sampleNtfs();
    notHfs.fsName = "HFS+";
    auto hfs = open(image, notHfs);
    hfs->initPage();
    settle(*hfs);
    EXPECT_EQ(hfs->statusText().toStdString(), "Work Aborted....");
    EXPECT_NE(dialogs.messages.back(), kScanDone);
    EXPECT_TRUE(hfs->findChild<QPushButton*>("1057")->isEnabled());

    // A start sector typed by hand whose byte offset does not fit: refused, not wrapped round.
    VolumeInfo far = sampleNtfs();
    far.startSector = INT64_MAX / 100;
    auto farPage = open(image, far);
    farPage->initPage();
    EXPECT_EQ(dialogs.messages.back(), "not a valid drive.");
    EXPECT_FALSE(farPage->workerRunning());
}

namespace {
std::string shaOf(const std::string& path) {
    for (const auto& m : manifest())
        if (m.partition == "NTFS" && m.path == path)
            return m.sha;
    return {};
}
} // namespace

TEST_F(ScanPage, StopOrPauseLeftFromTheScanDoNotSpoilTheSave) {
    VELMORA_REQUIRE_FIXTURE(image, "sample-disk.img");
    auto page = open(image, sampleNtfs());
    // A Stop and a Pause that land as the scan ends (the parser has read everything).
    hooked.onText = [&](const std::string& t) {
        if (t == kScanDone) {
            page->activeParser()->requestStop();
            page->pauseGate().pause();
        }
    };
    ASSERT_TRUE(page->initPage());
    settle(*page);
    hooked.onText = nullptr;
    CXHtmlTree& t = page->resultTree();
    TreeItem pictures = childNamed(t, page->browser()->root(), "Pictures");
    ASSERT_NE(pictures, kTreeRoot);
    test::TempDir out;
    dialogs.folder = out.path();

    // A double-click save (on this thread) writes the whole file.
    page->browser()->fillChildren(pictures);
    page->itemDoubleClicked(childNamed(t, pictures, "photo1.jpg"));
    ASSERT_TRUE(stdfs::exists(out.path() / "photo1.jpg"));
    EXPECT_EQ(sha256(out.path() / "photo1.jpg"), shaOf("Pictures/photo1.jpg"));

    // A ticked folder never opened is dumped from the parser's entries.
    TreeItem holiday = childNamed(t, pictures, "Holiday");
    t.setCheck(holiday, true);
    t.setCheck(childNamed(t, pictures, "photo1.jpg"), true);
    dialogs.answers = {true};
    page->savePressed();
    bool ended = endsWithin(*page, 20);
    if (!ended)
        page->stopPressed();  // let the test end
    settle(*page);
    ASSERT_TRUE(ended) << "the save waited for a Resume";
    for (const char* f : {"Pictures/photo1.jpg", "Pictures/Holiday/beach.png"}) {
        ASSERT_TRUE(stdfs::exists(out.path() / f)) << f;
        EXPECT_EQ(sha256(out.path() / f), shaOf(f)) << f;
    }
    EXPECT_EQ(dialogs.messages.back(), "Saving Process Completed..");
}

TEST_F(ScanPage, StopEndsASavePausedInsideAFile) {
    VELMORA_REQUIRE_FIXTURE(image, "sample-disk.img");
    auto page = open(image, sampleNtfs());
    ASSERT_TRUE(page->initPage());
    settle(*page);
    CXHtmlTree& t = page->resultTree();
    TreeItem pictures = childNamed(t, page->browser()->root(), "Pictures");
    page->browser()->fillChildren(pictures);
    TreeItem photo = childNamed(t, pictures, "photo1.jpg");
    ASSERT_NE(photo, kTreeRoot);
    t.setCheck(photo, true);

    test::TempDir out;
    dialogs.folder = out.path();
    dialogs.answers = {true};
    // Pause pressed while the question is answered: the worker stops in the file's first piece.
    hooked.onText = [&](const std::string& q) {
        if (q.rfind("Do you want to Save Deleted Files?", 0) == 0)
            page->pauseGate().pause();
    };
    page->savePressed();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(page->workerRunning());
    page->stopPressed();
    bool ended = endsWithin(*page, 5);
    if (!ended)
        page->resumePressed();
    settle(*page);
    EXPECT_TRUE(ended) << "Stop did not end a paused save";
    // A stopped save does not say it completed.
    EXPECT_EQ(dialogs.messages.back().rfind("Saving stopped: ", 0), 0u) << dialogs.messages.back();
    EXPECT_EQ(page->saveSummary()->text().toStdString().rfind("Stopped: ", 0), 0u);
    EXPECT_TRUE(page->findChild<QPushButton*>("1269")->isEnabled());
}

// A destination that takes no files (read-only) or no data (full): every failure is
// reported, the run goes on to its end and the page is usable again.
TEST_F(ScanPage, SaveToAReadOnlyOrFullFileSystemReportsTheFailures) {
    VELMORA_REQUIRE_FIXTURE(image, "sample-disk.img");
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    auto page = open(image, sampleNtfs());
    ASSERT_TRUE(page->initPage());
    settle(*page);
    CXHtmlTree& t = page->resultTree();
    TreeItem root = page->browser()->root();
    for (const char* name : {"Pictures", "Documents", "readme.txt"})
        t.setCheck(childNamed(t, root, name), true);

    struct Case {
        const char* options;
        const char* why;
    } cases[] = {{"ro,size=1m", "Read-only"}, {"size=8k", "No space"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        test::TempDir mnt;
        if (test::run("mount -t tmpfs -o " + std::string(c.options) + " velmora-test '" + mnt.path().string() + "'") != 0)
            GTEST_SKIP() << "cannot mount tmpfs";
        dialogs.messages.clear();
        dialogs.folder = mnt.path();
        dialogs.answers = {true};
        page->savePressed();
        settle(*page);
        test::run("umount '" + mnt.path().string() + "'");
        std::vector<std::string> failures;
        for (const auto& m : dialogs.messages)
            if (m.rfind("Exception :  ", 0) == 0)
                failures.push_back(m);
        ASSERT_FALSE(failures.empty());
        EXPECT_NE(failures.front().find(c.why), std::string::npos) << failures.front();
        EXPECT_EQ(dialogs.messages.back(), "Saving Process Completed..");
        EXPECT_EQ(page->statusText().toStdString(), "Saving Process Completed..");
        EXPECT_TRUE(page->findChild<QPushButton*>("1269")->isEnabled());
    }

    // A destination that cannot be made at all: the save and a double-click save say so.
    test::TempDir dir;
    std::ofstream(dir.path() / "plain-file") << "x";
    dialogs.messages.clear();
    dialogs.folder = dir.path() / "plain-file" / "sub";
    dialogs.answers = {true};
    page->savePressed();
    settle(*page);
    ASSERT_GE(dialogs.messages.size(), 2u);
    EXPECT_EQ(dialogs.messages.end()[-2].rfind("Exception :  ", 0), 0u) << dialogs.messages.end()[-2];
    dialogs.messages.clear();
    page->itemDoubleClicked(childNamed(t, root, "readme.txt"));
    ASSERT_EQ(dialogs.messages.size(), 1u);
    EXPECT_EQ(dialogs.messages[0].rfind("Exception :  ", 0), 0u) << dialogs.messages[0];
}

// What the list shows: ROOT's files, deleted rows in red (also among search results), the
// counts of the open folder, sorting by size, and a double-click that saves one file.
TEST_F(ScanPage, TheFileListCanBeReadSortedAndSavedFrom) {
    VELMORA_REQUIRE_FIXTURE(image, "sample-disk.img");
    auto page = open(image, sampleNtfs());
    ASSERT_TRUE(page->initPage());
    settle(*page);
    CXHtmlTree& t = page->resultTree();
    CCheckListCtrl* list = page->fileList();
    auto rowNamed = [&](const QString& name) {
        for (int r = 0; r < list->itemCount(); ++r)
            if (list->itemText(r, 0) == name)
                return r;
        return -1;
    };

    page->labelClicked(page->browser()->root());
    EXPECT_GE(rowNamed("readme.txt"), 0) << "ROOT lists its files";

    page->labelClicked(childNamed(t, page->browser()->root(), "Documents"));
    ASSERT_EQ(list->itemCount(), 3);
    const QColor red{QRgb(kDeletedColor)};
    EXPECT_EQ(list->itemTextColor(rowNamed("old-draft.txt")), red);
    EXPECT_NE(list->itemTextColor(rowNamed("report.txt")), red);
    EXPECT_EQ(page->findChild<QLabel*>("1325")->text().left(22), "3 entries, 1 deleted, ");

    // By size, ascending then descending, whatever order the names are in.
    auto sizes = [&] {
        std::vector<uint64_t> out;
        for (int r = 0; r < list->itemCount(); ++r)
            out.push_back(page->browser()->describe(*page->browser()->entryOf(list->itemData(r))).size);
        return out;
    };
    list->sortClicked(4);
    auto up = sizes();
    EXPECT_TRUE(std::is_sorted(up.begin(), up.end()));
    list->sortClicked(4);
    auto down = sizes();
    EXPECT_TRUE(std::is_sorted(down.rbegin(), down.rend()));
    EXPECT_NE(up.front(), up.back());

    // A double-click on a row saves the file and names where it went.
    test::TempDir out;
    dialogs.folder = out.path();
    list->rowDoubleClicked(rowNamed("report.txt"));
    ASSERT_TRUE(stdfs::exists(out.path() / "report.txt"));
    EXPECT_EQ(sha256(out.path() / "report.txt"), shaOf("Documents/report.txt"));
    EXPECT_EQ(dialogs.messages.back(), "File saved as " + (out.path() / "report.txt").string());

    // Search results: the deleted draft in red.
    page->findChild<QLineEdit*>("1319")->setText("draft");
    page->searchPressed();
    settle(*page);
    ASSERT_TRUE(page->showingSearchResults());
    ASSERT_EQ(list->itemCount(), 1);
    EXPECT_EQ(list->itemTextColor(0), red);
}

// A save that skips deleted files: the question counts them, the page sums the run up, a
// folder whose files were all skipped is not made, and the button opens the folder.
TEST_F(ScanPage, SaveEndsWithASummaryAndSkippingLeavesNoEmptyFolder) {
    VELMORA_REQUIRE_FIXTURE(image, "sample-disk.img");
    auto page = open(image, sampleNtfs());
    ASSERT_TRUE(page->initPage());
    settle(*page);
    CXHtmlTree& t = page->resultTree();
    TreeItem root = page->browser()->root();
    for (const char* name : {"Old Projects", "Documents", "readme.txt"})
        t.setCheck(childNamed(t, root, name), true);
    test::TempDir out;
    dialogs.folder = out.path();
    dialogs.answers = {false};
    page->savePressed();
    settle(*page);
    EXPECT_NE(std::find(dialogs.messages.begin(), dialogs.messages.end(),
                        "Do you want to Save Deleted Files? (3 deleted files are ticked)"),
              dialogs.messages.end());
    EXPECT_EQ(dialogs.messages.back(), "Saving Process Completed..");
    for (const char* f : {"readme.txt", "Documents/report.txt", "Documents/notes.txt"})
        EXPECT_TRUE(stdfs::exists(out.path() / f)) << f;
    EXPECT_FALSE(stdfs::exists(out.path() / "Documents/old-draft.txt"));
    EXPECT_FALSE(stdfs::exists(out.path() / "Old Projects")) << "a folder emptied by skipping";

    SaveSummaryPanel* summary = page->saveSummary();
    ASSERT_TRUE(summary->isVisibleTo(page.get()));
    const std::string text = summary->text().toStdString();
    EXPECT_EQ(text.rfind("Saved 3 files (", 0), 0u) << text;
    EXPECT_NE(text.find("Skipped 3 deleted files."), std::string::npos) << text;
    EXPECT_EQ(text.find("could not be saved"), std::string::npos) << text;
    summary->openButton()->click();
    ASSERT_FALSE(dialogs.urls.empty());
    EXPECT_EQ(dialogs.urls.back(), "file://" + out.path().string());
}

// Standard on a volume whose MFT is gone finds nothing to read: the page says where to go
// next instead of leaving a bare failure.
TEST_F(ScanPage, AStandardScanThatCannotReadPointsToTheDeepScan) {
    VELMORA_REQUIRE_FIXTURE(image, "sample-disk.img");
    test::TempDir tmp;
    const stdfs::path broken = tmp.path() / "no-mft.img";
    // The MFT the advance search finds at byte 16384 of the volume, and what follows, zeroed.
    ASSERT_EQ(test::run("cp --sparse=always '" + image.string() + "' '" + broken.string() + "' && dd if=/dev/zero of='" +
                        broken.string() + "' bs=512 seek=" + std::to_string(2048 + 32) +
                        " count=256 conv=notrunc status=none"),
              0);
    auto page = open(broken, sampleNtfs());
    ASSERT_TRUE(page->initPage());
    settle(*page);
    const std::string said = dialogs.messages.back();
    EXPECT_NE(said, kScanDone);
    EXPECT_NE(said.find("Deep"), std::string::npos) << said;
    EXPECT_TRUE(page->findChild<QPushButton*>("1057")->isEnabled());
}
