// The partition list page's sector search, driven by control ids on a disk whose tables were
// zeroed: rows appear newest first, the page's texts, and a found volume leads on.
#include "../app/WizardRoad.h"

#include "Fixtures.h"
#include "app/CKestrumApp.h"
#include "app/DriveParsingModes.h"
#include "app/ParceModeNtfsDlg.h"
#include "app/Physical_DriveDialog.h"
#include "app/PopulateDriveDlg.h"
#include "app/VolumeScanDlg.h"
#include "app/WizardRoutes.h"

#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <fstream>

using namespace velmora;

using test::child;
using test::settle;
using test::successorOf;

namespace {

using Row = std::array<std::string, 4>;

// Reads the first four columns of the partition table, object "1031", as text. An empty cell
// becomes "". A missing table gives an empty vector.
std::vector<Row> rows(QWidget* page) {
    auto* list = page->findChild<QTableWidget*>(QStringLiteral("1031"));
    std::vector<Row> out;
    for (int r = 0; list && r < list->rowCount(); ++r) {
        Row row;
        for (int c = 0; c < 4; ++c)
            row[size_t(c)] = list->item(r, c) ? list->item(r, c)->text().toStdString() : std::string();
        out.push_back(row);
    }
    return out;
}

std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

TEST(AdvanceScanPage, LostVolumesAppearNewestFirstAndAFoundVolumeLeadsOn) {
    VELMORA_REQUIRE_FIXTURE(dir, "lost-disk");
    {
        test::WizardRoad road(dir / "disk.img", "lost-page-test");
        ScriptedDialogs& dialogs = road.dialogs;
        road.drivePage().show();
        auto* modes = road.modesPage();
        ASSERT_NE(modes, nullptr);
        auto* advance = child<QRadioButton>(modes, "1324");
        ASSERT_TRUE(advance->isEnabled());
        advance->click();
        EXPECT_TRUE(child<QCheckBox>(modes, "1144")->isEnabled());
        child<QPushButton>(modes, "1229")->click();
        auto* list = successorOf<PopulateDriveDlg>(modes);
        ASSERT_NE(list, nullptr);

        // The worker runs while the GUI thread goes on; Next waits for it.
        auto* next = child<QPushButton>(list, "1046");
        // Waits up to 60 s for Next to become enabled, which happens when the worker finishes.
        EXPECT_TRUE(QTest::qWaitFor([&] { return next->isEnabled(); }, 60000));
        QCoreApplication::processEvents();
        // Rows are numbered in the order they were found and shown newest first, so start sectors
        // fall from 215040 to 2048 down the table.
        EXPECT_EQ(rows(list), (std::vector<Row>{{"5", "HFS+", "24  MB", "215040"},
                                                {"4", "extX", "8  MB", "198656"},
                                                {"3", "FAT64", "8  MB", "182272"},
                                                {"2", "FAT32", "40  MB", "100352"},
                                                {"1", "FAT16", "32  MB", "34816"},
                                                {"0", "NTFS", "15   MB", "2048"}}));
        // Exactly one message box, the completion notice, is shown during the search.
        EXPECT_EQ(dialogs.messages, std::vector<std::string>{"populated partitions...."});
        EXPECT_EQ(child<QLabel>(list, "1316")->text(),
                  QStringLiteral("Select volume and click next button..."));
        EXPECT_TRUE(child<QProgressBar>(list, "1254")->isHidden());
        EXPECT_TRUE(child<QPushButton>(list, "1034")->isHidden());
        EXPECT_TRUE(child<QPushButton>(list, "1160")->isEnabled());
        EXPECT_TRUE(child<QPushButton>(list, "1229")->isEnabled());
        EXPECT_TRUE(child<QPushButton>(list, "1036")->isEnabled());
        EXPECT_TRUE(child<QCheckBox>(list, "1131")->isEnabled());

        // The ext4 row leads to the recovery mode page with the found volume's extent, and on to
        // its files, saved byte for byte.
        list->clickRow(1);
        next->click();
        auto* mode = successorOf<ParceModeNtfsDlg>(list);
        ASSERT_NE(mode, nullptr);
        EXPECT_EQ(mode->selectedVolume().fsName, "extX");
        EXPECT_EQ(mode->selectedVolume().startSector, 198656);
        EXPECT_EQ(mode->selectedVolume().sizeBytes, 8388608u);
        child<QRadioButton>(mode, "1047")->click();
        child<QPushButton>(mode, "1053")->click();
        auto* results = successorOf<VolumeScanDlg>(mode);
        ASSERT_NE(results, nullptr);
        results->waitForWorker();
        settle();
        EXPECT_EQ(dialogs.messages.back(), "Scanning processing done.Select save button to save the data.");
        CXHtmlTree& tree = results->resultTree();
        // kTreeRoot serves as the not-found marker, and the assertion below checks that a
        // top-level "docs" item replaced it.
        TreeItem docs = kTreeRoot;
        for (TreeItem item : tree.children(results->browser()->root()))
            if (tree.itemText(item) == "docs")
                docs = item;
        ASSERT_NE(docs, kTreeRoot);
        tree.setCheck(docs, true);
        test::TempDir out;
        // The scripted dialogs answer the folder prompt with the temporary directory and the
        // single yes/no question with yes.
        dialogs.folder = out.path();
        dialogs.answers = {true};
        child<QPushButton>(results, "1269")->click();
        results->waitForWorker();
        settle();
        EXPECT_EQ(dialogs.messages.back(), "Saving Process Completed..");
        // Each saved file is compared byte for byte with the fixture's copy of the same name.
        for (const char* name : {"random.bin", "note.txt"})
            EXPECT_EQ(readFile(out.path() / "docs" / name), readFile(dir / "files" / name)) << name;
    }
    // Deletes widgets that were scheduled with deferred deletion while the road was in scope, so
    // no page outlives the test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// A volume claiming more than its partition shows its cut size, the volumes behind it are
// listed, and its files come back byte for byte through the rest of the wizard.
TEST(AdvanceScanPage, AnOverlongVolumeIsShownCutAndDoesNotHideTheVolumesBehindIt) {
    VELMORA_REQUIRE_FIXTURE(dir, "lost-hidden");
    {
        test::WizardRoad road(dir / "disk.img", "lost-page-hidden");
        ScriptedDialogs& dialogs = road.dialogs;
        auto* modes = road.modesPage();
        ASSERT_NE(modes, nullptr);
        child<QRadioButton>(modes, "1324")->click();
        child<QPushButton>(modes, "1229")->click();
        auto* list = successorOf<PopulateDriveDlg>(modes);
        ASSERT_NE(list, nullptr);
        auto* next = child<QPushButton>(list, "1046");
        EXPECT_TRUE(QTest::qWaitFor([&] { return next->isEnabled(); }, 60000));
        settle();
        // The extX volume claims 139 MiB but is cut to 40 MiB: 2048 + 41943040 / 512 = 83968,
        // exactly where the FAT64 row starts. The claimed end, 2048 + 284672 = 286720, would have
        // covered both later volumes.
        EXPECT_EQ(rows(list), (std::vector<Row>{{"2", "NTFS", "23   MB", "133120"},
                                                {"1", "FAT64", "24  MB", "83968"},
                                                {"0", "extX", "40  MB", "2048"}}));
        // Row 2 is the last row, the extX volume at sector 2048.
        list->clickRow(2);
        next->click();
        auto* mode = successorOf<ParceModeNtfsDlg>(list);
        ASSERT_NE(mode, nullptr);
        EXPECT_EQ(mode->selectedVolume().sizeBytes, 41943040u);
        // 139 << 20 = 145752064 bytes is the size the volume claims. sizeBytes above is the 40 MiB
        // that the partition actually holds.
        EXPECT_EQ(mode->selectedVolume().claimedBytes, uint64_t(139) << 20);
        child<QRadioButton>(mode, "1047")->click();
        child<QPushButton>(mode, "1053")->click();
        auto* results = successorOf<VolumeScanDlg>(mode);
        ASSERT_NE(results, nullptr);
        results->waitForWorker();
        settle();
        CXHtmlTree& tree = results->resultTree();
        TreeItem docs = kTreeRoot;
        for (TreeItem item : tree.children(results->browser()->root()))
            if (tree.itemText(item) == "docs")
                docs = item;
        ASSERT_NE(docs, kTreeRoot);
        tree.setCheck(docs, true);
        test::TempDir out;
        dialogs.folder = out.path();
        dialogs.answers = {true};
        child<QPushButton>(results, "1269")->click();
        results->waitForWorker();
        settle();
        EXPECT_EQ(dialogs.messages.back(), "Saving Process Completed..");
        for (const char* name : {"random.bin", "note.txt"})
            EXPECT_EQ(readFile(out.path() / "docs" / name), readFile(dir / "files" / "ext" / "docs" / name)) << name;
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// A table row whose first sector was zeroed is listed through its backup boot sector, and
// the volume is read through it from the partition list to saved files.
TEST(AdvanceScanPage, TableRowsWithADamagedFirstSectorAreReadThroughTheirBackup) {
    test::qtApp();
    VELMORA_REQUIRE_FIXTURE(dir, "lost-backup");
    const std::pair<int, std::string> volumes[] = {{0, "ntfs"}, {1, "fat32"}};
    for (const auto& [row, name] : volumes) {
        SCOPED_TRACE(name);
        {
            test::WizardRoad road(dir / "disk.img", "lost-page-backup-" + name);
            ScriptedDialogs& dialogs = road.dialogs;
            auto* modes = road.modesPage();
            ASSERT_NE(modes, nullptr);
            child<QRadioButton>(modes, "1323")->click();
            child<QCheckBox>(modes, "1253")->setChecked(true);
            child<QPushButton>(modes, "1229")->click();
            auto* list = successorOf<PopulateDriveDlg>(modes);
            ASSERT_NE(list, nullptr);
            auto* next = child<QPushButton>(list, "1046");
            EXPECT_TRUE(QTest::qWaitFor([&] { return next->isEnabled(); }, 60000));
            settle();
            // Both volumes are found only through their backup boot sectors, and the label says
            // so.
            EXPECT_EQ(rows(list), (std::vector<Row>{{"0", "NTFS (backup boot sector)", "23   MB", "2048"},
                                                    {"1", "FAT32 (backup boot sector)", "40  MB", "51200"}}));
            list->clickRow(row);
            next->click();
            auto* mode = successorOf<ParceModeNtfsDlg>(list);
            ASSERT_NE(mode, nullptr);
            child<QRadioButton>(mode, "1047")->click();
            child<QPushButton>(mode, "1053")->click();
            auto* results = successorOf<VolumeScanDlg>(mode);
            ASSERT_NE(results, nullptr);
            results->waitForWorker();
            settle();
            CXHtmlTree& tree = results->resultTree();
            const std::filesystem::path files = dir / "files" / name;
            // Only top-level items whose names exist in the fixture's folder for this volume are
            // checked for saving.
            for (TreeItem item : tree.children(results->browser()->root()))
                if (std::filesystem::exists(files / tree.itemText(item)))
                    tree.setCheck(item, true);
            test::TempDir out;
            dialogs.folder = out.path();
            dialogs.answers = {true};
            child<QPushButton>(results, "1269")->click();
            results->waitForWorker();
            settle();
            EXPECT_EQ(dialogs.messages.back(), "Saving Process Completed..");
            size_t count = 0;
            for (const auto& e : std::filesystem::recursive_directory_iterator(files)) {
                if (!e.is_regular_file())
                    continue;
                ++count;
                auto rel = std::filesystem::relative(e.path(), files);
                EXPECT_EQ(readFile(out.path() / rel), readFile(e.path())) << rel;
            }
            // Every regular file in the fixture folder must have been saved identically, and there
            // must be exactly two of them.
            EXPECT_EQ(count, 2u);
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST(AdvanceScanPage, StopKeepsTheRowsFoundSoFar) {
    test::qtApp();
    VELMORA_REQUIRE_FIXTURE(dir, "lost-disk");
    // The lost disk at the start of a sparse disk far larger than the search gets through
    // before Stop.
    test::TempDir tmp;
    std::filesystem::path big = tmp.path() / "big.img";
    // The lost disk is copied to the start of a sparse image grown to 2 TiB, so the search is
    // still running when Stop is pressed.
    ASSERT_EQ(test::run("cp --sparse=always '" + (dir / "disk.img").string() + "' '" + big.string() +
                        "' && truncate -s 2T '" + big.string() + "'"),
              0);
    ScriptedDialogs dialogs;
    AppOptions o;
    o.lockName = "lost-page-stop-" + std::to_string(getpid());
    o.dialogs = &dialogs;
    o.exitProcess = [](int) {};
    CKestrumApp app(std::move(o));
    app.setImageArguments({big.string()});
    {
        Physical_DriveDialog first(app, nullptr);
        first.setSources(
            {[] { return std::vector<PhysicalDrive>{}; }, [] { return std::vector<MountedVolume>{}; }});
        ASSERT_TRUE(first.initPage());
        child<QPushButton>(&first, "1003")->click();
        auto* modes = successorOf<DriveParsingModes>(&first);
        ASSERT_NE(modes, nullptr);
        child<QRadioButton>(modes, "1324")->click();
        child<QPushButton>(modes, "1229")->click();
        auto* list = successorOf<PopulateDriveDlg>(modes);
        ASSERT_NE(list, nullptr);
        auto* next = child<QPushButton>(list, "1046");
        EXPECT_FALSE(next->isEnabled());
        // Next and Back both stay disabled while the worker runs.
        EXPECT_FALSE(child<QPushButton>(list, "1036")->isEnabled()); // Back waits for the worker
        // Stop, button "1034", is clicked only after all six volumes in the copied disk have been
        // listed.
        ASSERT_TRUE(QTest::qWaitFor([&] { return rows(list).size() == 6; }, 60000));
        child<QPushButton>(list, "1034")->click();
        EXPECT_TRUE(QTest::qWaitFor([&] { return next->isEnabled(); }, 60000));
        settle();
        EXPECT_EQ(rows(list).size(), 6u);
        // The newest row is still first after stopping, matching the order of a finished search.
        EXPECT_EQ(rows(list).front(), (Row{"5", "HFS+", "24  MB", "215040"}));
        // Stopped, not finished: said so, with the rows found so far.
        EXPECT_EQ(dialogs.messages, std::vector<std::string>{"Stopped: 6 entries found so far"});
        EXPECT_EQ(child<QLabel>(list, "1316")->text(),
                  QStringLiteral("Stopped: 6 entries found so far. Select volume and click next button..."));
        EXPECT_TRUE(child<QPushButton>(list, "1036")->isEnabled());
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Closing the page while the search runs stops it and waits for the worker.
TEST(AdvanceScanPage, ClosingWhileSearchingEndsTheWorker) {
    test::qtApp();
    VELMORA_REQUIRE_FIXTURE(dir, "lost-disk");
    test::TempDir tmp;
    std::filesystem::path big = tmp.path() / "big.img";
    // A 2 TiB image of zeros keeps the search busy well past the point where the page is deleted.
    ASSERT_EQ(test::run("truncate -s 2T '" + big.string() + "'"), 0);
    ScriptedDialogs dialogs;
    AppOptions o;
    o.lockName = "lost-page-close-" + std::to_string(getpid());
    o.dialogs = &dialogs;
    o.exitProcess = [](int) {};
    CKestrumApp app(std::move(o));
    app.setImageArguments({big.string()});
    Physical_DriveDialog first(app, nullptr);
    first.setSources(
        {[] { return std::vector<PhysicalDrive>{}; }, [] { return std::vector<MountedVolume>{}; }});
    ASSERT_TRUE(first.initPage());
    child<QPushButton>(&first, "1003")->click();
    auto* modes = successorOf<DriveParsingModes>(&first);
    ASSERT_NE(modes, nullptr);
    child<QRadioButton>(modes, "1324")->click();
    child<QPushButton>(modes, "1229")->click();
    auto* list = successorOf<PopulateDriveDlg>(modes);
    ASSERT_NE(list, nullptr);
    // The search has started by the time the page is returned.
    EXPECT_TRUE(list->scanning());
    delete list; // joins the worker; the search's posted updates are dropped with the page
    settle();
    // No message box appears, neither a completion nor a stop notice.
    EXPECT_TRUE(dialogs.messages.empty());
}
