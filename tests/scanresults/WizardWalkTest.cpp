// The whole road of a recovery on the bundled sample disk, driven by control ids.
#include "../app/WizardRoad.h"
#include "Fixtures.h"
#include "VolumeTestSupport.h"

#include "app/CKestrumApp.h"
#include "app/DriveParsingModes.h"
#include "app/ParceModeNtfsDlg.h"
#include "app/Physical_DriveDialog.h"
#include "app/PopulateDriveDlg.h"
#include "app/VolumeScanDlg.h"
#include "app/WizardRoutes.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QPushButton>
#include <QRadioButton>

#include <gtest/gtest.h>
#include <unistd.h>

using namespace velmora;

using test::press;

// Walks the sample disk through every wizard page in order, checking each step's successor page by
// its type. Each step is a modes page, then the partition list, then the mode page, then a scan,
// and the scan page's successor is only read after the button press that should create it. A null
// successor stops the test through ASSERT_NE instead of crashing on the next call.
TEST(WizardWalk, SampleDiskFromTheDriveListToSavedFiles) {
    VELMORA_REQUIRE_FIXTURE(image, "sample-disk.img");
    test::WizardRoad road(image, "walk-test");
    ScriptedDialogs& dialogs = road.dialogs;
    auto* modes = road.modesPage();
    ASSERT_NE(modes, nullptr);
    // Pressing "1229" on the modes page must leave a PopulateDriveDlg as its successor, or the
    // cast below yields null.
    press(modes, "1229");
    auto* list = qobject_cast<PopulateDriveDlg*>(modes->successor());
    ASSERT_NE(list, nullptr);
    list->clickRow(0);  // NTFS
    press(list, "1046");
    auto* mode = qobject_cast<ParceModeNtfsDlg*>(list->successor());
    ASSERT_NE(mode, nullptr);
    // Confirms that row 0 of the list really carries the NTFS volume, so the rest of the road
    // scans the volume the test means.
    EXPECT_EQ(mode->selectedVolume().fsName, "NTFS");
    // The "1047" radio button is clicked before "1053" is pressed. The scan page made by "1053"
    // follows whatever the mode page has selected at that moment.
    mode->findChild<QRadioButton*>(QStringLiteral("1047"))->click();
    press(mode, "1053");
    auto* results = qobject_cast<VolumeScanDlg*>(mode->successor());
    ASSERT_NE(results, nullptr);
    // Once the scan starts, the results page is shown and the mode page is hidden.
    EXPECT_TRUE(results->isVisible());
    EXPECT_FALSE(mode->isVisible());
    // The worker posts its messages to the GUI thread. Several event-loop passes after the join
    // let them reach dialogs.messages before back() is read.
    results->waitForWorker();
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(dialogs.messages.back(), "Scanning processing done.Select save button to save the data.");

    CXHtmlTree& tree = results->resultTree();
    // kTreeRoot marks "not found". If several top-level items share the name, the last one wins.
    TreeItem old = kTreeRoot;
    for (TreeItem item : tree.children(results->browser()->root()))
        if (tree.itemText(item) == "Old Projects")
            old = item;
    ASSERT_NE(old, kTreeRoot);
    // The folder must be listed in the deleted colour, which is what makes this a recovery of
    // deleted data.
    EXPECT_EQ(tree.itemTextColor(old), kDeletedColor);
    tree.setCheck(old, true);
    test::TempDir out;
    dialogs.folder = out.path();
    // Scripts a single yes for the question that Save asks; the other test calls it "deleted files
    // too".
    dialogs.answers = {true};
    press(results, "1269");
    results->waitForWorker();
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(dialogs.messages.back(), "Saving Process Completed..");
    // Files come out under the ticked folder's own name, below the chosen output folder.
    EXPECT_TRUE(std::filesystem::exists(out.path() / "Old Projects/plan.txt"));
    EXPECT_TRUE(std::filesystem::exists(out.path() / "Old Projects/budget.csv"));

    // Back from the results shows the recovery mode page again.
    press(results, "1057");
    EXPECT_TRUE(mode->isVisible());

    // Next and Back again and again: each scan page scans anew, Back is refused while it
    // scans, and the pages left behind are gone.
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        press(mode, "1053");
        // Every press of "1053" must create a new VolumeScanDlg. The pointer from the previous
        // round is not reused.
        auto* again = qobject_cast<VolumeScanDlg*>(mode->successor());
        ASSERT_NE(again, nullptr);
        press(again, "1057");  // disabled while the scan runs
        again->waitForWorker();
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        // The "1057" press made during the scan had no effect, so the page is still shown after
        // the worker ends.
        EXPECT_TRUE(again->isVisible());
        EXPECT_EQ(dialogs.messages.back(), "Scanning processing done.Select save button to save the data.");
        // A new page fills its own result tree, so every round must list at least one top-level
        // item.
        EXPECT_GT(again->resultTree().childCount(again->browser()->root()), 0u);
        press(again, "1057");
        // Runs pending deleteLater requests, so that a page left behind is actually destroyed
        // before the findChildren check.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(mode->isVisible());
        // No scan page from any round stays as a child of the mode page; otherwise eight rounds
        // would pile up eight pages.
        EXPECT_TRUE(mode->findChildren<VolumeScanDlg*>().isEmpty());
    }
}

// The same road for the other file systems: the partition list's row, a ticked folder never
// opened, saved whole through the Save button.
TEST(WizardWalk, EveryFileSystemFromThePartitionListToSavedFiles) {
    // Creates the Qt application before any road builds widgets.
    test::qtApp();
    // Describes one wizard road: which disk image to use, which partition row to click, the file
    // system that row must show, and the folder to tick with one file expected below it.
    struct Road {
        const char* label;
        std::filesystem::path image;
        bool gpt;
        int row;             // of the partition list
        const char* fsName;
        const char* folder;  // ticked whole
        const char* saved;   // a file that must come out, below the chosen folder
        // Left empty, only the saved file's existence is checked. When set, the saved bytes must
        // also hash the same as this file.
        std::filesystem::path original = {};  // what it must equal, where the fixture keeps it
    };
    std::vector<Road> roads;
    VELMORA_REQUIRE_FIXTURE(sample, "sample-disk.img");
    // Row 1 of the same sample disk holds FAT32, while row 0 is the NTFS volume of the first test.
    roads.push_back({"FAT32, a deleted folder", sample, false, 1, "FAT32", "Temp", "Temp/_ache1.tmp"});
    roads.push_back({"FAT32", sample, false, 1, "FAT32", "Music", "Music/song.mp3"});
    std::filesystem::path hfs = test::sharedFile("fixtures/hfsplus/gpt-hfs.img");
    // The HFS+ road is skipped when its image is absent, except under CI, where a missing image
    // makes the road fail rather than vanish.
    if (std::filesystem::exists(hfs) || test::inCi())
        roads.push_back({"HFS+ on GPT", hfs, true, 0, "HFS+", "photos", "photos/thumbs/thumb1.bin"});
    // exFAT in an MBR partition typed 0x83, as the partition list names it: FAT64.
    test::TempDir disk;
    // Wraps a bare volume image into an MBR disk inside the temp dir. The temp dir is declared
    // before the loop, so every wrapped image lives until every road has run.
    auto inMbr = [&](const std::filesystem::path& volume, const std::string& name) {
        return test::inMbrDisk(volume, disk.path() / name);
    };
    VELMORA_REQUIRE_FIXTURE(exfat, "exfat-files");
    roads.push_back({"FAT64 in MBR", inMbr(exfat / "volume.img", "exfat-disk.img"), false, 0, "FAT64", "docs",
                     "docs/report.bin"});
    // A deleted folder whose second cluster lies past its files: the file there comes too.
    VELMORA_REQUIRE_FIXTURE(split, "fat-splitdir");
    roads.push_back({"FAT32, a deleted folder in two clusters", inMbr(split / "volume.img", "split-disk.img"), false, 0,
                     "FAT32", "lost folder", "lost folder/seventh file, last of all.txt",
                     split / "files/lost folder/seventh file, last of all.txt"});
    VELMORA_REQUIRE_FIXTURE(ext2, "ext-ext2");
    roads.push_back({"extX in MBR", inMbr(ext2 / "volume.img", "ext-disk.img"), false, 0, "extX", "dir",
                     "dir/sub/deep.txt"});

    for (const Road& r : roads) {
        SCOPED_TRACE(r.label);
        test::WizardRoad road(r.image, "walk-test");
        ScriptedDialogs& dialogs = road.dialogs;
        auto* modes = road.modesPage();
        ASSERT_NE(modes, nullptr);
        // A GPT image needs box "1253" ticked before "1229" is pressed, so that the partition list
        // reads that layout.
        if (r.gpt)
            modes->findChild<QCheckBox*>(QStringLiteral("1253"))->setChecked(true);
        press(modes, "1229");
        auto* list = qobject_cast<PopulateDriveDlg*>(modes->successor());
        ASSERT_NE(list, nullptr);
        list->clickRow(r.row);
        press(list, "1046");
        auto* mode = qobject_cast<ParceModeNtfsDlg*>(list->successor());
        ASSERT_NE(mode, nullptr);
        // ASSERT rather than EXPECT: a wrong file system ends this road before it scans and saves
        // the wrong volume.
        ASSERT_EQ(mode->selectedVolume().fsName, r.fsName);
        mode->findChild<QRadioButton*>(QStringLiteral("1047"))->click();
        press(mode, "1053");
        auto* results = qobject_cast<VolumeScanDlg*>(mode->successor());
        ASSERT_NE(results, nullptr);
        results->waitForWorker();
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        EXPECT_EQ(dialogs.messages.back(), "Scanning processing done.Select save button to save the data.");

        CXHtmlTree& tree = results->resultTree();
        TreeItem folder = kTreeRoot;
        for (TreeItem item : tree.children(results->browser()->root()))
            if (tree.itemText(item) == r.folder)
                folder = item;
        // The folder is ticked straight from the top level and never opened, so Save must walk it
        // whole.
        ASSERT_NE(folder, kTreeRoot) << r.folder;
        tree.setCheck(folder, true);
        test::TempDir out;
        dialogs.folder = out.path();
        dialogs.answers = {true};  // deleted files too
        press(results, "1269");
        results->waitForWorker();
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        EXPECT_EQ(dialogs.messages.back(), "Saving Process Completed..");
        EXPECT_TRUE(std::filesystem::exists(out.path() / r.saved)) << r.saved;
        // Only the split-directory road sets original. Its file lies in the folder's second
        // cluster, so a matching hash shows that cluster was followed.
        if (!r.original.empty()) {
            EXPECT_EQ(test::sha256File(out.path() / r.saved), test::sha256File(r.original)) << r.saved;
        }
    }
}
