// The Advanced road on real volumes: the recovery mode page, the advance options page with
// what the file system's own search finds, and the scan results page reading through it.
#include "../app/QtTestApp.h"
#include "Fixtures.h"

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
#include <unistd.h>

using namespace velmora;

namespace {

void press(QWidget* page, const char* id) {
    auto* b = page->findChild<QPushButton*>(QLatin1String(id));
    ASSERT_NE(b, nullptr) << id;
    b->click();
}

void settle() {
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

} // namespace

TEST(AdvancedRoad, ModePageAdvancedOptionsPageThenResultsForEachFileSystem) {
    test::qtApp();
    struct Road {
        const char* label;
        std::filesystem::path image;
        int row;             // of the partition list
        const char* fsName;
        const char* folder;  // a folder the scan must show under ROOT
    };
    std::vector<Road> roads;
    VELMORA_REQUIRE_FIXTURE(sample, "sample-disk.img");
    roads.push_back({"NTFS", sample, 0, "NTFS", "Old Projects"});
    roads.push_back({"FAT32", sample, 1, "FAT32", "Music"});
    test::TempDir disk;
    VELMORA_REQUIRE_FIXTURE(exfat, "exfat-files");
    std::filesystem::path mbr = disk.path() / "exfat-disk.img";
    std::string size = std::to_string(std::filesystem::file_size(exfat / "volume.img") / 1048576 + 2) + "M";
    ASSERT_EQ(test::run("truncate -s " + size + " '" + mbr.string() + "' && echo 'start=2048, type=83' | sfdisk -q '" +
                        mbr.string() + "' && dd if='" + (exfat / "volume.img").string() + "' of='" + mbr.string() +
                        "' bs=1M seek=1 conv=notrunc,sparse status=none"),
              0);
    roads.push_back({"FAT64 in MBR", mbr, 0, "FAT64", "docs"});

    for (const Road& r : roads) {
        SCOPED_TRACE(r.label);
        ScriptedDialogs dialogs;
        AppOptions o;
        o.lockName = "advroad-test-" + std::to_string(getpid());
        o.dialogs = &dialogs;
        o.exitProcess = [](int) {};
        CKestrumApp app(std::move(o));
        installWizardRoutes();
        app.setImageArguments({r.image.string()});
        Physical_DriveDialog drives(app, nullptr);
        drives.setSources({[] { return std::vector<PhysicalDrive>{}; }, [] { return std::vector<MountedVolume>{}; }});
        ASSERT_TRUE(drives.initPage());
        press(&drives, "1003");
        auto* modes = qobject_cast<DriveParsingModes*>(drives.successor());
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
        bool seen = false;
        for (TreeItem item : tree.children(results->browser()->root()))
            seen = seen || tree.itemText(item) == r.folder;
        EXPECT_TRUE(seen) << r.folder;
    }
}
