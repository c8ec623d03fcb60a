/*
 * Tests the search and result views of VolumeScanDlg on fixture images through a CKestrumApp whose
 * dialogs are scripted. Each test scans a volume via scannedPage and drives the page's line edit
 * and buttons by object name. Then settle joins the page's worker and pumps the event loop before
 * checking rows, messages and saved files. HookedDialogs sits between the app and ScriptedDialogs,
 * so a test can inspect the page at the moment a given message is shown. The tests cover regex
 * search, bad patterns, Stop, Pause and Resume, Recycle Bin former names, the Recoverability
 * column, the filter row, sorting and Save list.
 */
#include "../app/QtTestApp.h"
#include "Fixtures.h"

#include "app/CKestrumApp.h"
#include "app/VolumeScanDlg.h"
#include "disk/readWriteInterface.h"
#include "ui/CCheckListCtrl.h"
#include "ui/CXHtmlTreeWidget.h"
#include "scan/CXHtmlTree.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

using namespace velmora;
namespace stdfs = std::filesystem;

namespace {

// Exact texts the page shows. Tests compare dialogs.messages.back() against them, so any change to
// the wording breaks these checks.
const char* const kScanDone = "Scanning processing done.Select save button to save the data.";
const char* const kBadPattern = "such characters are not allowed for search.Try again with different pattern.";

// Joins the page's worker, then runs five event-loop passes. Results and messages the worker
// posted are handled before the test reads them.
void settle(VolumeScanDlg& page) {
    page.waitForWorker();
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

// Takes the first 64 characters of sha256sum's output, the hex digest. If the file is missing, the
// result does not match any manifest digest.
std::string sha256(const stdfs::path& p) {
    std::string out;
    test::run("sha256sum '" + p.string() + "'", &out);
    return out.substr(0, 64);
}

// Returns the digest of the manifest line that starts with the path plus a tab. The tab keeps
// "docs/a" from matching "docs/ab". A missing path returns an empty string, which fails the
// comparison.
std::string manifestSha(const stdfs::path& manifest, const std::string& path) {
    std::ifstream in(manifest);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(path + "\t", 0) == 0)
            return line.substr(path.size() + 1, 64);
    return {};
}

// Answers as scripted, and lets the test look at the page when the worker shows a text.
class HookedDialogs final : public UserDialogs {
public:
    explicit HookedDialogs(ScriptedDialogs& script) : script_(script) {}
    std::function<void(const std::string&)> onText;
    void showMessage(const std::string& text, Icon icon) override {
        script_.showMessage(text, icon);
        if (onText)
            onText(text);
    }
    bool askYesNo(const std::string& text, Icon icon) override { return script_.askYesNo(text, icon); }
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

// The fixture builds a new CKestrumApp for every test, with dialogs routed through the hook.
class SearchPage : public ::testing::Test {
protected:
    void SetUp() override {
        test::qtApp();
        AppOptions o;
        // The lock name carries the process id, so test processes running at the same time use
        // different names.
        o.lockName = "search-test-" + std::to_string(getpid());
        o.dialogs = &hooked;
        // The exit hook ignores its code, so the app cannot end the test binary through it.
        o.exitProcess = [](int) {};
        app = std::make_unique<CKestrumApp>(std::move(o));
    }
    // The scanned page of a fixture volume that starts at byte 0 of its image.
    std::unique_ptr<VolumeScanDlg> scannedPage(const stdfs::path& image, const std::string& fsName) {
        auto reader = std::make_unique<FileReadSeek>();
        EXPECT_TRUE(reader->open(image.string()));
        // The session's reader is replaced by the fixture image, which the new page then scans.
        app->session.reader = std::move(reader);
        VolumeInfo v;
        v.fsName = fsName;
        v.volumeId = "0";
        v.startSector = 0;
        // The volume starts at sector 0, since these fixture images hold a bare volume with no
        // partition table.
        auto page = std::make_unique<VolumeScanDlg>(*app, nullptr, std::move(v), 1);
        // initPage starts the scan. Every test relies on this page being fully scanned, so the
        // message must be kScanDone.
        page->initPage();
        settle(*page);
        EXPECT_EQ(dialogs.messages.back(), kScanDone);
        return page;
    }
    // Types the pattern into edit "1319" and clicks "1318", as a user does, then settles.
    void search(VolumeScanDlg& page, const std::string& pattern) {
        page.findChild<QLineEdit*>("1319")->setText(QString::fromStdString(pattern));
        page.findChild<QPushButton*>("1318")->click();
        settle(page);
    }
    // Reads column 0 of each row. For search results this is the full path, starting with "ROOT\".
    static std::vector<std::string> rows(VolumeScanDlg& page) {
        std::vector<std::string> out;
        for (int r = 0; r < page.fileList()->itemCount(); ++r)
            out.push_back(page.fileList()->itemText(r, 0).toStdString());
        return out;
    }
    // dialogs is declared before hooked, which keeps a reference to it. The app, declared last, is
    // destroyed first, so it never outlives the dialogs it points to.
    ScriptedDialogs dialogs;
    HookedDialogs hooked{dialogs};
    std::unique_ptr<CKestrumApp> app;
};

} // namespace

TEST_F(SearchPage, ListsMatchesWithPathsAndSavesTickedRowsWithTheirFolders) {
    VELMORA_REQUIRE_FIXTURE(dir, "ntfs-files");
    auto page = scannedPage(dir / "volume.img", "NTFS");
    // Busy for the whole search: a Save or second search meanwhile would share the reader.
    bool busyAtEnd = false;
    // Captures busy() at the moment "Searching Finished" is shown, before the page is released.
    hooked.onText = [&](const std::string& t) {
        if (t == "Searching Finished")
            busyAtEnd = page->busy();
    };
    // Each alternative applies to the entry name, not to the path shown. "^report" matches
    // report.bin under ROOT\docs. "ФАЙЛ" matches the lower-case "файл", and "^leaf\.TXT$" matches
    // leaf.txt, so the match ignores case across scripts.
    search(*page, "ФАЙЛ|^leaf\\.TXT$|^report");
    // The hook is cleared so that it does not fire during later messages.
    hooked.onText = nullptr;
    EXPECT_TRUE(busyAtEnd);
    EXPECT_FALSE(page->busy());
    EXPECT_EQ(dialogs.messages.back(), "Searching Finished");
    EXPECT_EQ(page->statusText().toStdString(), "Searching Finished");
    EXPECT_TRUE(page->showingSearchResults());
    EXPECT_TRUE(page->findChild<QPushButton*>("1318")->isEnabled());
    EXPECT_TRUE(page->findChild<QPushButton*>("1269")->isEnabled());
    EXPECT_TRUE(page->treeWidget()->isEnabled());
    auto found = rows(*page);
    EXPECT_EQ(found, (std::vector<std::string>{"ROOT\\docs\\report.bin", "ROOT\\docs\\deep\\a\\b\\c\\leaf.txt",
                                               "ROOT\\names\\Ünïcödé_файл_文件.txt"}));
    // ASSERT guards the row indexes 0 and 1 used below.
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(page->fileList()->itemText(0, 4).toStdString(), "97.66 KB");

    // Ticking a search row leaves the tree alone; Save writes the ticked rows below their folders.
    CCheckListCtrl* list = page->fileList();
    // Emits the click signal with the box's old state, then sets the box, as a real click does.
    // Ticking search rows must not tick anything in the tree.
    for (int r : {0, 1}) {
        emit list->checkBoxClicked(r, CCheckListCtrl::kUnchecked);
        list->setCheck(r, true);
    }
    EXPECT_EQ(page->resultTree().countChecked(), 0u);
    test::TempDir out;
    dialogs.folder = out.path();
    dialogs.answers = {true};
    page->savePressed();
    settle(*page);
    EXPECT_EQ(dialogs.messages.back(), "Saving Process Completed..");
    const stdfs::path manifest = dir / "manifest.tsv";
    EXPECT_EQ(sha256(out.path() / "docs/report.bin"), manifestSha(manifest, "docs/report.bin"));
    EXPECT_EQ(sha256(out.path() / "docs/deep/a/b/c/leaf.txt"), manifestSha(manifest, "docs/deep/a/b/c/leaf.txt"));
    // The unticked row's folder must not be created at all.
    EXPECT_FALSE(stdfs::exists(out.path() / "names"));

    // A folder is a row of its own and is saved whole; a ticked row inside it comes once.
    search(*page, "^b$|^leaf");
    EXPECT_EQ(rows(*page), (std::vector<std::string>{"ROOT\\docs\\deep\\a\\b", "ROOT\\docs\\deep\\a\\b\\c\\leaf.txt"}));
    for (int r : {0, 1}) {
        emit list->checkBoxClicked(r, CCheckListCtrl::kUnchecked);
        list->setCheck(r, true);
    }
    test::TempDir whole;
    dialogs.folder = whole.path();
    dialogs.answers = {true};
    page->savePressed();
    settle(*page);
    EXPECT_EQ(dialogs.messages.back(), "Saving Process Completed..");
    EXPECT_EQ(sha256(whole.path() / "docs/deep/a/b/c/leaf.txt"), manifestSha(manifest, "docs/deep/a/b/c/leaf.txt"));
    size_t saved = 0;
    for (const auto& f : stdfs::recursive_directory_iterator(whole.path()))
        saved += f.is_regular_file();
    // Saving folder b whole yields one regular file, leaf.txt. The ticked leaf row did not add a
    // second copy.
    EXPECT_EQ(saved, 1u);

    // Opening a folder lists it again and ends the search view.
    page->labelClicked(page->resultTree().firstChild(page->browser()->root()));
    EXPECT_FALSE(page->showingSearchResults());
}

TEST_F(SearchPage, BadPatternLeavesThePageAsItWasAndEmptyPatternClearsTheList) {
    VELMORA_REQUIRE_FIXTURE(dir, "fat-32");
    auto page = scannedPage(dir / "volume.img", "FAT32");
    search(*page, "^hello");
    ASSERT_EQ(rows(*page), std::vector<std::string>{"ROOT\\hello.txt"});
    const size_t shown = dialogs.messages.size();
    // "*.jpg" starts with a quantifier that has nothing to repeat, and "(txt" leaves a group open.
    // Both are rejected before a search starts.
    for (const char* bad : {"*.jpg", "(txt"}) {
        search(*page, bad);
        // Exactly one message per bad pattern. It is popped afterwards, so each loop pass starts
        // from the same message count.
        ASSERT_EQ(dialogs.messages.size(), size_t(shown + 1)) << bad;
        EXPECT_EQ(dialogs.messages.back(), kBadPattern);
        dialogs.messages.pop_back();
        // Nothing was disabled, emptied or started.
        EXPECT_EQ(rows(*page), std::vector<std::string>{"ROOT\\hello.txt"});
        EXPECT_FALSE(page->busy());
        EXPECT_TRUE(page->findChild<QPushButton*>("1318")->isEnabled());
        EXPECT_TRUE(page->findChild<QPushButton*>("1269")->isEnabled());
        EXPECT_TRUE(page->treeWidget()->isEnabled());
    }
    // An empty pattern empties the list and still ends with the usual finish message.
    search(*page, "");
    EXPECT_TRUE(rows(*page).empty());
    EXPECT_EQ(dialogs.messages.back(), "Searching Finished");
}

TEST_F(SearchPage, LeftoverStopDoesNotEndASearchAndStopEndsARunningOne) {
    VELMORA_REQUIRE_FIXTURE(dir, "ntfs-files");
    auto page = scannedPage(dir / "volume.img", "NTFS");
    // "\." matches every name with a dot, which gives a large result. It is large enough for a
    // search to still be running when Pause and Stop arrive.
    search(*page, "\\.");
    const size_t all = rows(*page).size();
    ASSERT_GT(all, 100u);

    // A Stop pressed while nothing runs is not held against the next search.
    page->stopPressed();
    search(*page, "\\.");
    EXPECT_EQ(rows(*page).size(), all);

    // Pause, Resume and Stop during a search: it ends with the usual finish and the page is
    // usable again.
    page->findChild<QLineEdit*>("1319")->setText(QStringLiteral("\\."));
    // searchPressed is called directly, with no settle, so pausePressed can arrive while the
    // worker runs. The search may finish before that, hence the check on workerRunning.
    page->searchPressed();
    page->pausePressed();
    if (page->workerRunning()) {
        EXPECT_TRUE(page->busy());
        page->resumePressed();
        page->pausePressed();
    }
    page->stopPressed();
    settle(*page);
    EXPECT_FALSE(page->workerRunning());
    EXPECT_FALSE(page->busy());
    // A search stopped before its end says so and keeps its rows; one that ended first is finished.
    const std::string said = dialogs.messages.back();
    // Either the search finished before the Stop, or it stopped early. In the second case the
    // message reports exactly the rows kept.
    if (said != "Searching Finished") {
        EXPECT_EQ(said, "Stopped: " + std::to_string(rows(*page).size()) + " entries found so far");
    }
    EXPECT_LE(rows(*page).size(), all);
    // A second Search while one runs is refused.
    page->searchPressed();
    page->searchPressed();
    settle(*page);
    EXPECT_NE(std::find(dialogs.messages.begin(), dialogs.messages.end(), "Please wait for other process to complete"),
              dialogs.messages.end());
    // After the Stop and the refused search, a full search still finds as many rows as the first
    // one.
    search(*page, "\\.");
    EXPECT_EQ(rows(*page).size(), all);
}

TEST_F(SearchPage, RecycledFilesShowSearchAndSaveUnderFormerNames) {
    VELMORA_REQUIRE_FIXTURE(dir, "ntfs-recycle");
    auto page = scannedPage(dir / "volume.img", "NTFS");
    CXHtmlTree& t = page->resultTree();
    TreeItem bin = kTreeRoot;
    for (TreeItem c : t.children(page->browser()->root()))
        if (t.itemText(c) == "$Recycle.Bin")
            bin = c;
    ASSERT_NE(bin, kTreeRoot);
    // The $Recycle.Bin folder is not opened yet, so its children are filled before the first one,
    // the user folder, is read.
    page->browser()->fillChildren(bin);
    ASSERT_FALSE(t.children(bin).empty());
    TreeItem user = t.children(bin).front();
    page->labelClicked(user);
    std::vector<std::string> names;
    for (int r = 0; r < page->fileList()->itemCount(); ++r)
        names.push_back(page->fileList()->itemText(r, 0).toStdString());
    for (const char* shown : {"report.txt", "отпуск.bin", "plain.dat", "$RBAD001.txt", "$IA1B2C3.txt"})
        EXPECT_NE(std::find(names.begin(), names.end(), shown), names.end()) << shown;
    // The $R file that has a good index entry must not also appear under its $R name.
    EXPECT_EQ(std::find(names.begin(), names.end(), "$RA1B2C3.txt"), names.end());

    // The search finds them by their former names and saves them under those names.
    search(*page, "^report|^отпуск");
    // Hits come in the volume's order, which follows the order the fixture's files were made in.
    std::vector<std::string> hits = rows(*page);
    std::vector<std::string> sorted = hits;
    std::sort(sorted.begin(), sorted.end());
    // std::string compares bytes as unsigned, so the Cyrillic name's lead byte sorts after 'r'.
    // sorted[1] is therefore the отпуск.bin row.
    ASSERT_EQ(sorted, (std::vector<std::string>{"ROOT\\$Recycle.Bin\\S-1-5-21-1000\\report.txt",
                                                "ROOT\\$Recycle.Bin\\S-1-5-21-1000\\отпуск.bin"}));
    // Ticks the отпуск.bin row at its index in the unsorted list, whatever order the search
    // returned.
    page->fileList()->setCheck(int(std::find(hits.begin(), hits.end(), sorted[1]) - hits.begin()), true);
    test::TempDir out;
    dialogs.folder = out.path();
    dialogs.answers = {true};
    page->savePressed();
    settle(*page);
    std::ifstream manifest(dir / "manifest.tsv");
    std::string line, sha;
    // The expected digest is the second tab field of the manifest line naming отпуск.bin.
    while (std::getline(manifest, line))
        if (line.find("отпуск.bin\t") != std::string::npos)
            sha = line.substr(line.find('\t') + 1, 64);
    EXPECT_EQ(sha256(out.path() / "$Recycle.Bin/S-1-5-21-1000/отпуск.bin"), sha);
}

// The recoverability column of a folder and of search results equals the engine's estimate,
// partly overwritten files are a paler red in the list and the tree, the status line sums the
// folder up, and Save list writes the entries to a new CSV file only.
TEST_F(SearchPage, RecoverabilityColumnColoursSummaryAndSavedList) {
    VELMORA_REQUIRE_FIXTURE(dir, "fat32-overwrite");
    auto page = scannedPage(dir / "volume.img", "FAT32");
    CXHtmlTree& t = page->resultTree();
    // The folder name is compared without regard to case, so "old" and "OLD" both match.
    TreeItem old = kTreeRoot;
    for (TreeItem c : t.children(page->browser()->root()))
        if (QString::fromStdString(t.itemText(c)).compare(QStringLiteral("old"), Qt::CaseInsensitive) == 0)
            old = c;
    ASSERT_NE(old, kTreeRoot);
    page->labelClicked(old);
    // Estimates are filled in after the listing, so the column is read only after
    // waitForEstimates.
    page->waitForEstimates();
    fs::VolumeParser& parser = page->browser()->parser();
    CCheckListCtrl* list = page->fileList();
    ASSERT_GT(list->itemCount(), 0);
    EXPECT_EQ(list->headerItem()->text(kRecoverabilityColumn).toStdString(), "Recoverability");
    fs::RecoverabilityCounts counts;
    std::map<std::string, std::string> texts;  // by name
    int partly = 0;
    for (int r = 0; r < list->itemCount(); ++r) {
        const TreeItem item = list->itemData(r);
        auto ref = page->browser()->entryOf(item);
        ASSERT_TRUE(ref);
        const fs::EntryDescription d = page->browser()->describe(*ref);
        // Recomputes the engine's estimate for each row, to compare the column text with it.
        const fs::RecoverabilityEstimate e = fs::estimateRecoverability(parser, *ref, d);
        counts.add(e, d);
        const std::string name = list->itemText(r, 0).toStdString();
        texts[name] = fs::recoverabilityText(e);
        EXPECT_EQ(list->itemText(r, kRecoverabilityColumn).toStdString(), texts[name]) << name;
        if (!d.deleted)
            continue;
        // Deleted rows are coloured by state: PartlyOverwritten uses the paler colour, and every
        // other state uses kDeletedColor. Rows that are not deleted are skipped.
        const uint32_t colour = e.state == fs::Recoverability::PartlyOverwritten ? kPartlyOverwrittenColor : kDeletedColor;
        partly += e.state == fs::Recoverability::PartlyOverwritten;
        // QRgb keeps alpha in its top byte, so the mask leaves only the colour for the comparison
        // with the constant.
        EXPECT_EQ(list->itemTextColor(r).rgb() & 0xFFFFFFu, colour) << name;
        EXPECT_EQ(t.itemTextColor(item), colour) << name;
    }
    EXPECT_GT(partly, 0);
    // Deleted entries must outnumber the partly overwritten ones, so both colours are exercised.
    EXPECT_GT(counts.deleted, uint64_t(partly));
    // The status line must equal the summary built from the same counts.
    EXPECT_EQ(page->statusText().toStdString(), counts.summaryText());

    // Search results get the same texts.
    search(*page, "bin");
    page->waitForEstimates();
    int searched = 0;
    for (int r = 0; r < list->itemCount(); ++r) {
        const std::string path = list->itemText(r, 0).toStdString();
        const std::string name = path.substr(path.rfind('\\') + 1);
        // Only hits whose path holds the old folder's name and whose name was listed there are
        // compared. They must carry the same texts as in the folder view.
        if (texts.count(name) && path.find(t.itemText(old)) != std::string::npos) {
            ++searched;
            EXPECT_EQ(list->itemText(r, kRecoverabilityColumn).toStdString(), texts[name]) << path;
        }
    }
    // Every entry of the folder must come up among the "bin" hits.
    EXPECT_EQ(searched, int(texts.size()));

    // The filter row hides the rows it does not let through, and shows them again.
    auto shown = [&] {
        std::vector<std::string> out;
        for (int r = 0; r < list->itemCount(); ++r)
            if (!list->topLevelItem(r)->isHidden())
                out.push_back(list->itemText(r, 0).toStdString());
        return out;
    };
    const size_t all = shown().size();
    auto* deletedOnly = page->findChild<QCheckBox*>("filterDeleted");
    deletedOnly->setChecked(true);
    for (const std::string& path : shown())
        EXPECT_EQ(path.find("new1.bin"), std::string::npos);
    // With the deleted filter on, the visible rows number exactly as many as the old folder's
    // entries, and new1.bin is not among them.
    EXPECT_EQ(shown().size(), texts.size());
    deletedOnly->setChecked(false);
    auto* state = page->findChild<QComboBox*>("filterState");
    state->setCurrentText("Partly overwritten");
    EXPECT_EQ(shown().size(), size_t(partly));
    for (int r = 0; r < list->itemCount(); ++r) {
        if (!list->topLevelItem(r)->isHidden()) {
            // The first 18 characters are "Partly overwritten", which allows for text after the
            // state.
            EXPECT_EQ(list->itemText(r, kRecoverabilityColumn).left(18), "Partly overwritten");
        }
    }
    state->setCurrentIndex(0);
    auto* minSize = page->findChild<QLineEdit*>("filterMinSize");
    minSize->setText("40 KB");  // of the old and new files only old4.bin (48 KiB) is as large
    const auto large = shown();
    auto endsWith = [](const std::string& s, const std::string& tail) {
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    };
    // Suffixes skip the first letter, so "ld4.bin" matches the file whatever the case of its first
    // letter.
    EXPECT_TRUE(std::any_of(large.begin(), large.end(), [&](const std::string& p) { return endsWith(p, "ld4.bin"); }));
    for (const std::string& path : large)
        for (const char* small : {"ld1.bin", "ld2.bin", "ld3.bin", "ld5.bin", "ld6.bin", "new1.bin", "new2.bin"})
            EXPECT_FALSE(endsWith(path, small)) << path;
    minSize->setText("");
    // Clearing the size filter shows every row again.
    EXPECT_EQ(shown().size(), all);

    test::TempDir out;
    const stdfs::path csv = out.path() / "list.csv";
    // Save list takes its target path from the scripted save-file answer.
    dialogs.file = csv;
    page->findChild<QPushButton*>("saveList")->click();
    settle(*page);
    // The message must begin with "List saved: ", and the page must be idle with the button
    // enabled afterwards.
    ASSERT_EQ(dialogs.messages.back().rfind("List saved: ", 0), 0u) << dialogs.messages.back();
    EXPECT_FALSE(page->busy());
    EXPECT_TRUE(page->findChild<QPushButton*>("saveList")->isEnabled());
    std::ifstream in(csv);
    std::stringstream body;
    body << in.rdbuf();
    for (const auto& [name, text] : texts)
        EXPECT_NE(body.str().find(name), std::string::npos) << name;
    EXPECT_NE(body.str().find("new1.bin"), std::string::npos);
    // A file that is there is never written over.
    const auto before = stdfs::file_size(csv);
    page->findChild<QPushButton*>("saveList")->click();
    settle(*page);
    // Saving again onto the existing file reports it and leaves the file at its old size.
    EXPECT_NE(dialogs.messages.back().find("File exists"), std::string::npos);
    EXPECT_EQ(stdfs::file_size(csv), before);
    EXPECT_EQ(stdfs::directory_iterator(out.path())->path(), csv);
}

// Save takes only what the filter row lets through, inside a ticked folder never opened too;
// and the Recoverability column sorts by state and share overwritten, not by its text.
TEST_F(SearchPage, SaveKeepsToTheFilterAndRecoverabilitySortsByValue) {
    VELMORA_REQUIRE_FIXTURE(dir, "fat32-overwrite");
    auto page = scannedPage(dir / "volume.img", "FAT32");
    CXHtmlTree& t = page->resultTree();
    const TreeItem root = page->browser()->root();
    TreeItem old = kTreeRoot;
    for (TreeItem c : t.children(root))
        if (QString::fromStdString(t.itemText(c)).compare(QStringLiteral("old"), Qt::CaseInsensitive) == 0)
            old = c;
    ASSERT_NE(old, kTreeRoot);
    // The folder still has only its placeholder child, which shows it has never been opened.
    ASSERT_EQ(t.itemText(t.firstChild(old)), kDummyItemText) << "the folder was opened";

    // Everything ticked, the folder of deleted files never opened: its files are saved through
    // the walk of the whole folder, which must keep to the filter as the list does.
    page->findChild<QComboBox*>("filterState")->setCurrentText("Partly overwritten");
    // Ticking the root ticks everything, and only the partly overwritten filter is active.
    t.setCheck(root, true);
    test::TempDir out;
    dialogs.folder = out.path();
    dialogs.answers = {true};
    page->savePressed();
    settle(*page);
    EXPECT_EQ(dialogs.messages.back(), "Saving Process Completed..");
    // The yes/no question counts just one deleted file as ticked, so the filter applies before the
    // question is asked.
    EXPECT_NE(std::find(dialogs.messages.begin(), dialogs.messages.end(),
                        "Do you want to Save Deleted Files? (1 deleted file is ticked)"),
              dialogs.messages.end());
    std::vector<std::string> saved;
    for (auto& e : stdfs::recursive_directory_iterator(out.path()))
        saved.push_back(stdfs::relative(e.path(), out.path()).string());
    std::sort(saved.begin(), saved.end());

    // The one file saved is the one row the filter shows in the folder.
    page->labelClicked(old);
    page->waitForEstimates();
    CCheckListCtrl* list = page->fileList();
    std::vector<std::string> shown;
    for (int r = 0; r < list->itemCount(); ++r)
        if (!list->topLevelItem(r)->isHidden())
            shown.push_back(t.itemText(list->itemData(r)));
    ASSERT_EQ(shown.size(), 1u);
    // Save wrote the folder and the single file the filter shows in it, and nothing else.
    EXPECT_EQ(saved, (std::vector<std::string>{t.itemText(old), t.itemText(old) + "/" + shown[0]}));
    page->findChild<QComboBox*>("filterState")->setCurrentIndex(0);

    // Sorted in both directions by rank; the text order (Intact, Overwritten, Partly ...) differs.
    auto ranks = [&] {
        std::vector<int> got;
        for (int r = 0; r < list->itemCount(); ++r) {
            auto ref = page->browser()->entryOf(list->itemData(r));
            const fs::EntryDescription d = page->browser()->describe(*ref);
            const fs::RecoverabilityEstimate e = fs::estimateRecoverability(page->browser()->parser(), *ref, d);
            EXPECT_EQ(list->itemText(r, kRecoverabilityColumn).toStdString(), fs::recoverabilityText(e));
            got.push_back(fs::recoverabilityRank(e));
        }
        return got;
    };
    // The first click sorts by rank ascending. The highest rank, the last row, reads
    // "Overwritten".
    list->sortClicked(kRecoverabilityColumn);
    const auto up = ranks();
    EXPECT_TRUE(std::is_sorted(up.begin(), up.end()));
    ASSERT_GE(up.size(), 3u);
    EXPECT_LT(up.front(), up.back());
    EXPECT_EQ(list->itemText(list->itemCount() - 1, kRecoverabilityColumn).toStdString(), "Overwritten");
    // A second click on the same column reverses the order to descending rank.
    list->sortClicked(kRecoverabilityColumn);
    const auto down = ranks();
    EXPECT_TRUE(std::is_sorted(down.rbegin(), down.rend()));
}
