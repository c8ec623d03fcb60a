// The Advanced road on real volumes: the recovery mode page, the advance options page with
// what the file system's own search finds, and the scan results page reading through it.
#include "../app/WizardRoad.h"
#include "Fixtures.h"
#include "VolumeTestSupport.h"

#include "app/AdvanceOptions.h"
#include "app/CKestrumApp.h"
#include "app/DriveParsingModes.h"
#include "app/ParceModeNtfsDlg.h"
#include "app/Physical_DriveDialog.h"
#include "app/PopulateDriveDlg.h"
#include "app/VolumeScanDlg.h"
#include "app/WizardRoutes.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <unistd.h>

using namespace velmora;

using test::press;
using test::settle;

// For each road, walk the wizard: mode page, partition list, recovery mode with radio 1048 and a
// count of 4, options page with its search, then Next to the results page. There the named folder
// must appear under the root, and for some roads saving it must reproduce the manifest's files.
TEST(AdvancedRoad, ModePageAdvancedOptionsPageThenResultsForEachFileSystem) {
    test::qtApp();
    struct Road {
        const char* label;
        std::filesystem::path image;
        // The row shows that sample-disk.img holds NTFS at row 0 and FAT32 at row 1.
        int row;             // of the partition list
        const char* fsName;
        const char* folder;  // a folder the scan must show under ROOT
        std::vector<std::string> saved = {};  // files that saving that folder must give, with their manifest's sha256
    };
    std::vector<Road> roads;
    VELMORA_REQUIRE_FIXTURE(sample, "sample-disk.img");
    roads.push_back({"NTFS", sample, 0, "NTFS", "Old Projects"});
    roads.push_back({"FAT32", sample, 1, "FAT32", "Music"});
    test::TempDir disk;
    // A bare volume image is wrapped in an MBR disk in the temporary folder, where it appears as
    // partition row 0.
    auto inMbr = [&](const std::filesystem::path& volume, const std::string& name) {
        return test::inMbrDisk(volume, disk.path() / name);
    };
    VELMORA_REQUIRE_FIXTURE(exfat, "exfat-files");
    std::filesystem::path mbr = inMbr(exfat / "volume.img", "exfat-disk.img");
    roads.push_back({"FAT64 in MBR", mbr, 0, "FAT64", "docs"});
    // Formatted again: the old folders come back below the orphans' folder.
    VELMORA_REQUIRE_FIXTURE(reformatted, "fat-32-reformat");
    std::map<std::string, std::string> firstCluster, sha;
    {
        std::ifstream folders(reformatted / "folders.tsv");
        // Each line is split at its first tab into folder name and first cluster. For example,
        // "Recipes\t5" sets firstCluster["Recipes"] to "5".
        for (std::string line; std::getline(folders, line);)
            firstCluster[line.substr(0, line.find('\t'))] = line.substr(line.find('\t') + 1);
        for (const auto& row : test::readManifest(reformatted / "manifest.tsv"))
            sha[row.path] = row.sha256;
    }
    // Two folders that each held a "notes.txt": each comes back in its own folder.
    std::vector<std::string> saved;
    for (const char* top : {"Recipes", "Letters"})
        saved.push_back("ORPHAN ENTRY/FOLDER_" + firstCluster[top] + "/notes.txt\t" + sha[std::string(top) + "/notes.txt"]);
    roads.push_back({"FAT32 formatted again", inMbr(reformatted / "volume.img", "reformat-disk.img"), 0, "FAT32",
                     "ORPHAN ENTRY", saved});

    for (const Road& r : roads) {
        SCOPED_TRACE(r.label);
        test::WizardRoad road(r.image, "advroad-test");
        ScriptedDialogs& dialogs = road.dialogs;
        auto* modes = road.modesPage();
        ASSERT_NE(modes, nullptr);
        press(modes, "1229");
        auto* list = qobject_cast<PopulateDriveDlg*>(modes->successor());
        ASSERT_NE(list, nullptr);
        list->clickRow(r.row);
        press(list, "1046");
        auto* mode = qobject_cast<ParceModeNtfsDlg*>(list->successor());
        ASSERT_NE(mode, nullptr);
        ASSERT_EQ(mode->selectedVolume().fsName, r.fsName);
        mode->findChild<QRadioButton*>(QStringLiteral("1048"))->click();
        // The count typed here is the one the options page reports as maxCount below.
        mode->findChild<QLineEdit*>(QStringLiteral("1129"))->setText(QStringLiteral("4"));
        press(mode, "1053");
        auto* options = qobject_cast<advanceOptions*>(mode->successor());
        ASSERT_NE(options, nullptr);
        EXPECT_EQ(options->maxCount(), 4u);
        options->waitForWorker();
        settle();
        ASSERT_TRUE(options->found()) << r.label << ": no advanced search";
        ASSERT_FALSE(options->found()->positions.empty());
        EXPECT_GT(options->findChild<QComboBox*>(QStringLiteral("1063"))->count(), 0);
        press(options, "1067");
        auto* results = qobject_cast<VolumeScanDlg*>(options->successor());
        ASSERT_NE(results, nullptr);
        results->waitForWorker();
        settle();
        EXPECT_EQ(dialogs.messages.back(), "Scanning processing done.Select save button to save the data.");
        CXHtmlTree& tree = results->resultTree();
        // kTreeRoot stands for "not found"; if several children match, the last one wins.
        TreeItem folder = kTreeRoot;
        for (TreeItem item : tree.children(results->browser()->root()))
            if (tree.itemText(item) == r.folder)
                folder = item;
        ASSERT_NE(folder, kTreeRoot) << r.folder;
        // Only roads with expected files go on to save.
        if (r.saved.empty())
            continue;
        // Checking the folder marks it for saving. ScriptedDialogs supplies the output folder and
        // one yes answer for the save (1269).
        tree.setCheck(folder, true);
        test::TempDir out;
        dialogs.folder = out.path();
        dialogs.answers = {true};
        press(results, "1269");
        results->waitForWorker();
        settle();
        EXPECT_EQ(dialogs.messages.back(), "Saving Process Completed..");
        for (const std::string& file : r.saved) {
            const std::string path = file.substr(0, file.find('\t'));
            ASSERT_TRUE(std::filesystem::exists(out.path() / path)) << path;
            // Each saved file must match the manifest's sha256 of the file it came from.
            EXPECT_EQ(test::sha256File(out.path() / path), file.substr(file.find('\t') + 1)) << path;
        }
    }
}
