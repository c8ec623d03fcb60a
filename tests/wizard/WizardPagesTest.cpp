// The wizard from the drive list to the recovery mode page, driven by control ids on real
// disk images.
#include "../app/QtTestApp.h"

#include "app/AppResources.h"
#include "app/CKestrumApp.h"
#include "app/DriveParsingModes.h"
#include "app/ParceModeNtfsDlg.h"
#include "app/Physical_DriveDialog.h"
#include "app/PopulateDriveDlg.h"
#include "app/QtDialogs.h"
#include "app/RunReport.h"
#include "app/VolumeOperations.h"
#include "disk/MappedReadSeek.h"
#include "disk/readWriteInterface.h"
#include "fs/registry/ParserRegistry.h"
#include "Fixtures.h"
#include "ui/CXHtmlTreeWidget.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTest>
#include <QTextBrowser>
#include <QToolButton>

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <typeinfo>

using namespace velmora;

namespace {

using Row = std::array<std::string, 4>;

// A reader that tells when it is thrown away.
class MarkerReader final : public readWriteInterface {
public:
    // The bool belongs to the test and must outlive the reader. The test that installs this reader
    // as the session reader checks the flag to see whether the next page really dropped the old
    // reader.
    explicit MarkerReader(bool* destroyed) : destroyed_(destroyed) {}
    // Runs when the owning unique_ptr is reset or reassigned, so the flag flips exactly when the
    // session gives up this reader.
    ~MarkerReader() override { *destroyed_ = true; }
    // Every open fails, so this reader never serves data; only its lifetime is observed.
    bool open(const std::string&) override { return false; }

private:
    bool* destroyed_;
};

// A bare wizard page with only an id. Successor factories return it so a test can watch Next leave
// a page. The id becomes its objectName: the raw recovery case reads "151" back from the
// successor.
class DemoSuccessor : public WizardPage {
public:
    DemoSuccessor(int id, CKestrumApp& app, QWidget* parent) : WizardPage(id, app, parent) {}
};

template <typename T>
T* child(QWidget* page, const char* id) {
    // Looks the control up by objectName, which carries the dialog's numeric control id or a name
    // such as "imageDrive".
    T* w = page->findChild<T*>(QLatin1String(id));
    // A missing control is a non-fatal failure naming the id, and nullptr comes back. Calls like
    // child<...>(...)->click() still need the control to exist.
    EXPECT_NE(w, nullptr) << "no control " << id;
    return w;
}

template <typename T>
T* successorOf(WizardPage* page) {
    // Both a null page and a successor of another class give nullptr, so one ASSERT_NE catches a
    // missing page and a wrong page.
    return page ? qobject_cast<T*>(page->successor()) : nullptr;
}

// With no event loop running, widgets queued with deleteLater stay alive. This runs those
// deletions now, so a test sees the state after Back has closed a page.
void flushDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

std::vector<Row> rows(QWidget* page) {
    // Control 1031 is the partition list's volume table.
    auto* list = page->findChild<QTableWidget*>(QStringLiteral("1031"));
    std::vector<Row> out;
    // A page without the table yields no rows rather than failing, so rows() can be used on any
    // page.
    if (!list)
        return out;
    // Reads the first four columns: the record number, file system, size text and start sector, as
    // the expected rows show.
    for (int r = 0; r < list->rowCount(); ++r) {
        Row row;
        for (int c = 0; c < 4; ++c)
            row[size_t(c)] = list->item(r, c) ? list->item(r, c)->text().toStdString() : std::string();
        out.push_back(row);
    }
    return out;
}

// A mouse click on a row of the volume list, as the user makes it.
void clickRow(QWidget* page, int row) {
    auto* list = page->findChild<QTableWidget*>(QStringLiteral("1031"));
    ASSERT_NE(list, nullptr);
    // ASSERT_* in a void helper only returns from the helper; the calling test carries on after a
    // failed click.
    ASSERT_LT(row, list->rowCount());
    // Aims at the centre of column 1 in viewport coordinates. The click then goes through the same
    // mouse handling a user triggers, not a programmatic setCurrentCell.
    QRect r = list->visualItemRect(list->item(row, 1));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, r.center());
}

QStringList visibleChoices(QWidget* page) {
    QStringList out;
    // The three recovery mode radios: 1047 Standard (mode 1), 1048 Advanced (mode 2) and 1049 Deep
    // (mode 3), as the mode tests read them back.
    for (const char* id : {"1047", "1048", "1049"}) {
        auto* r = page->findChild<QRadioButton*>(QLatin1String(id));
        // isHidden tests the widget's own hidden flag, so a mode the page hid is left out whatever
        // the window's state.
        if (r && !r->isHidden())
            out << r->text();
    }
    return out;
}

class Wizard : public ::testing::Test {
protected:
    Wizard() {
        // Makes sure a Qt application object exists before any widget is built.
        test::qtApp();
        AppOptions o;
        // The pid gives each test process a lock name of its own.
        o.lockName = "wizard-test-" + std::to_string(getpid());
        o.dialogs = &dialogs;
        // A no-op, so an app that asks to exit cannot end the test run.
        o.exitProcess = [](int) {};
        app = std::make_unique<CKestrumApp>(std::move(o));
    }
    // Pages hang off the first page as Qt children, so resetting it first tears down the whole
    // chain before the app goes.
    ~Wizard() override {
        first.reset();
        flushDeletes();
        // The factories are static and some tests install lambdas that capture their locals by
        // reference. Clearing them keeps a later test from calling into a finished test's stack.
        ParceModeNtfsDlg::setScanResultsFactory({});
        ParceModeNtfsDlg::setAdvanceOptionsFactory({});
        PopulateDriveDlg::setRawRecoveryFactory({});
    }

    // The drive page with the images named as on the command line and only the given
    // system drives and volumes.
    Physical_DriveDialog* start(std::vector<std::string> images, std::vector<PhysicalDrive> drives = {},
                                std::vector<MountedVolume> volumes = {}) {
        // The image list is set before the page is built, because the page picks up the named
        // images when initPage runs.
        app->setImageArguments(std::move(images));
        first = std::make_unique<Physical_DriveDialog>(*app, nullptr);
        // The lambdas hold copies of the vectors, so the page can ask for drives and volumes again
        // after start returns.
        first->setSources({[drives] { return drives; }, [volumes] { return volumes; }});
        EXPECT_TRUE(first->initPage());
        first->show();
        return first.get();
    }

    // 130 → 152 → 134 on the drive that is selected.
    PopulateDriveDlg* toPartitionList(bool gpt = false) {
        // 1003 is Next on the drive page (130); it leads to the parsing modes page (152).
        child<QPushButton>(first.get(), "1003")->click();
        auto* modes = successorOf<DriveParsingModes>(first.get());
        EXPECT_NE(modes, nullptr);
        // Returns early so the caller's ASSERT_NE stops the test, instead of a click on a control
        // of a missing page.
        if (!modes)
            return nullptr;
        // 1253 is the GPT choice on the modes page; it starts unticked, so one click ticks it.
        if (gpt)
            child<QCheckBox>(modes, "1253")->click();
        // 1229 on the modes page goes on to the partition list (134).
        child<QPushButton>(modes, "1229")->click();
        return successorOf<PopulateDriveDlg>(modes);
    }

    // Selects `row`, optionally with custom settings, and presses Next.
    ParceModeNtfsDlg* toRecoveryMode(PopulateDriveDlg* list, int row) {
        clickRow(list, row);
        // 1046 is Next on the partition list; with no valid row it shows a message and stays.
        child<QPushButton>(list, "1046")->click();
        return successorOf<ParceModeNtfsDlg>(list);
    }

    // Declared before app, because the app keeps a pointer to it; members are destroyed in reverse
    // order, so the app goes first.
    ScriptedDialogs dialogs;
    std::unique_ptr<CKestrumApp> app;
    // The drive page. The destructor resets it explicitly before the factories are cleared.
    std::unique_ptr<Physical_DriveDialog> first;
};

} // namespace

TEST_F(Wizard, DrivePageListsImagesAndGreysDevicesItCannotOpen) {
    VELMORA_REQUIRE_FIXTURE(image, "mbr-disk.img");
    PhysicalDrive locked;
    locked.devicePath = "/dev/sdz";
    locked.model = "Locked Disk";
    locked.readable = false;
    locked.reason = "needs administrator rights (permission denied)";
    PhysicalDrive open;
    open.devicePath = "/dev/sdy";
    open.readable = true;
    // The two system drives come first in the tree and the image is added after them, which gives
    // three drive items.
    Physical_DriveDialog* page = start({image.string()}, {locked, open});

    auto* tree = child<CXHtmlTreeWidget>(page, "1022");
    CXHtmlTree& t = tree->tree();
    // Two roots, volumes above drives, even when no volume is given.
    auto roots = t.children(kTreeRoot);
    ASSERT_EQ(roots.size(), 2u);
    EXPECT_EQ(t.itemText(roots[0]), "     VOLUMES:");
    EXPECT_EQ(t.itemText(roots[1]), "     PHYSICAL DRIVES:");
    auto drives = t.children(roots[1]);
    ASSERT_EQ(drives.size(), 3u);
    // Model when there is one, else the device path; an image by its file name.
    EXPECT_EQ(t.itemText(drives[0]), "Locked Disk");
    EXPECT_EQ(t.itemText(drives[1]), "/dev/sdy");
    EXPECT_EQ(t.itemText(drives[2]), "mbr-disk.img");
    // itemData is an index into drives(), which links a tree item back to its record.
    EXPECT_EQ(page->drives()[t.itemData(drives[2])].devicePath, image.string());

    QTreeWidgetItem* lockedItem = tree->widgetItem(drives[0]);
    ASSERT_NE(lockedItem, nullptr);
    // An unreadable drive is listed but cannot be chosen; its reason becomes the tooltip.
    EXPECT_FALSE(lockedItem->flags() & Qt::ItemIsEnabled);
    EXPECT_TRUE(lockedItem->toolTip(0).contains("administrator rights")) << lockedItem->toolTip(0).toStdString();
    EXPECT_TRUE(tree->widgetItem(drives[1])->flags() & Qt::ItemIsEnabled);

    // The image named at start-up is selected and leads on with its path.
    ASSERT_NE(page->selectedDrive(), nullptr);
    EXPECT_EQ(page->selectedDrive()->devicePath, image.string());

    // Adding the same image again only selects it; a missing file is listed greyed.
    dialogs.file = image;
    child<QPushButton>(page, "addDiskImage")->click();
    // Adding a path already listed adds no item.
    EXPECT_EQ(t.children(roots[1]).size(), 3u);
    dialogs.file = image.parent_path() / "no-such-image.img";
    child<QPushButton>(page, "addDiskImage")->click();
    auto after = t.children(roots[1]);
    // A missing file still gets an item, disabled, and one message naming it.
    ASSERT_EQ(after.size(), 4u);
    EXPECT_FALSE(tree->widgetItem(after[3])->flags() & Qt::ItemIsEnabled);
    ASSERT_EQ(dialogs.messages.size(), 1u);
    EXPECT_NE(dialogs.messages[0].find("no-such-image.img"), std::string::npos);
    // A folder opens read-only but has no sectors.
    dialogs.file = image.parent_path();
    child<QPushButton>(page, "addDiskImage")->click();
    after = t.children(roots[1]);
    ASSERT_EQ(after.size(), 5u);
    EXPECT_FALSE(tree->widgetItem(after[4])->flags() & Qt::ItemIsEnabled);
    EXPECT_TRUE(tree->widgetItem(after[4])->toolTip(0).contains("folder"));
    // Failed adds leave the selection on the image that was already chosen.
    EXPECT_EQ(page->selectedDrive()->devicePath, image.string());

    // An image that appears after it was listed greyed can be added again and chosen; one
    // that went away is greyed when added again.
    test::TempDir dir;
    std::filesystem::path late = dir.path() / "late.img";
    dialogs.file = late;
    // late.img does not exist yet, so it is listed greyed.
    child<QPushButton>(page, "addDiskImage")->click();
    after = t.children(roots[1]);
    ASSERT_EQ(after.size(), 6u);
    EXPECT_FALSE(tree->widgetItem(after[5])->flags() & Qt::ItemIsEnabled);
    std::filesystem::copy_file(image, late);
    // Once the file exists, adding it again enables the existing item instead of adding a sixth,
    // and selects it.
    child<QPushButton>(page, "addDiskImage")->click();
    EXPECT_EQ(t.children(roots[1]).size(), 6u);
    EXPECT_TRUE(tree->widgetItem(after[5])->flags() & Qt::ItemIsEnabled);
    ASSERT_NE(page->selectedDrive(), nullptr);
    EXPECT_EQ(page->selectedDrive()->devicePath, late.string());
    std::filesystem::remove(late);
    // The file is gone again, so the same add greys the item once more.
    child<QPushButton>(page, "addDiskImage")->click();
    EXPECT_FALSE(tree->widgetItem(after[5])->flags() & Qt::ItemIsEnabled);
}

TEST_F(Wizard, NextWithoutADriveOrVolumeAsksForOne) {
    Physical_DriveDialog* page = start({});
    auto* next = child<QPushButton>(page, "1003");
    // Three cases give the same message: nothing selected, the VOLUMES root, and the PHYSICAL
    // DRIVES root.
    next->click();  // nothing selected
    page->selectItem(page->volumesItem());
    next->click();  // a root item
    page->selectItem(page->drivesItem());
    next->click();
    EXPECT_EQ(dialogs.messages, std::vector<std::string>(3, "Please select a volume or a drive.."));
    // No successor is built, so the drive page stays shown.
    EXPECT_EQ(page->successor(), nullptr);
    EXPECT_TRUE(page->isVisible());
    // Whatever was selected, a fresh reader waits for the next page.
    EXPECT_NE(app->session.reader, nullptr);
    // 130 is the drive page's id.
    EXPECT_EQ(app->session.previousPageId, 130);
}

TEST_F(Wizard, MbrDiskIsListedAndCustomSettingsReachTheRecoveryModePage) {
    VELMORA_REQUIRE_FIXTURE(image, "mbr-disk.img");
    start({image.string()});
    child<QPushButton>(first.get(), "1003")->click();
    auto* modes = successorOf<DriveParsingModes>(first.get());
    ASSERT_NE(modes, nullptr);
    // Next hides the page it leaves and shows the successor.
    EXPECT_FALSE(first->isVisible());
    EXPECT_FALSE(app->session.isVolume);
    // A page's objectName is its page id.
    EXPECT_EQ(modes->objectName(), QStringLiteral("152"));
    EXPECT_EQ(child<QLabel>(modes, "1263")->text().toStdString(), image.string());
    EXPECT_TRUE(child<QRadioButton>(modes, "1323")->isChecked());
    EXPECT_FALSE(child<QCheckBox>(modes, "1253")->isChecked());
    // The offset fields 1157 and 1158 read 0 and stay disabled while the default mode 1323 is
    // checked.
    EXPECT_FALSE(child<QCheckBox>(modes, "1153")->isEnabled());
    for (const char* id : {"1157", "1158"}) {
        EXPECT_EQ(child<QLineEdit>(modes, id)->text(), QStringLiteral("0"));
        EXPECT_FALSE(child<QLineEdit>(modes, id)->isEnabled());
    }
    // Sector count of the fixture image at 512 bytes a sector.
    EXPECT_EQ(app->session.totalSectors, 231424);

    child<QPushButton>(modes, "1229")->click();
    auto* list = successorOf<PopulateDriveDlg>(modes);
    ASSERT_NE(list, nullptr);
    EXPECT_FALSE(modes->isVisible());
    // Sizes are whole MB with the padding the list itself writes. The start sector is the last
    // column.
    EXPECT_EQ(rows(list), (std::vector<Row>{{"0", "FAT16", "32   MB", "2048"},
                                            {"1", "NTFS", "16   MB", "69632"},
                                            {"2", "FAT32", "40   MB", "104448"},
                                            {"3", "extX", "8   MB", "188416"},
                                            {"4", "FAT64", "8   MB", "204800"},
                                            {"5", "FAT12", "4   MB", "221184"}}));
    EXPECT_EQ(child<QLabel>(list, "1316")->text(), QStringLiteral("Select volume and click next button..."));
    EXPECT_TRUE(child<QProgressBar>(list, "1254")->isHidden());
    EXPECT_TRUE(child<QPushButton>(list, "1034")->isHidden());
    EXPECT_TRUE(child<QPushButton>(list, "1160")->isHidden());
    // 1229 on this page is "Filter Entries", not the modes page's Next.
    EXPECT_TRUE(child<QPushButton>(list, "1229")->isEnabled());
    EXPECT_TRUE(child<QLabel>(list, "gptHint")->isHidden());
    auto* custom = child<QCheckBox>(list, "1131");
    EXPECT_TRUE(custom->isEnabled());
    EXPECT_FALSE(child<QLineEdit>(list, "1146")->isEnabled());
    auto* treatAs = child<QComboBox>(list, "1152");
    QStringList fsNames;
    for (int i = 0; i < treatAs->count(); ++i)
        fsNames << treatAs->itemText(i);
    // Names of the treat-as choices, sorted; FAT12 is not among them.
    EXPECT_EQ(fsNames, (QStringList{"EXTX", "FAT16", "FAT32", "FAT64", "HFS+", "NTFS", "RAW"}));

    child<QPushButton>(list, "1046")->click();
    // Next with no row selected refuses with this message.
    EXPECT_EQ(dialogs.messages, std::vector<std::string>{"please select a valid volume."});

    // A row fills the custom fields and picks its file system in the list.
    clickRow(list, 1);
    EXPECT_EQ(child<QLabel>(list, "1143")->text(), QStringLiteral("1"));
    EXPECT_EQ(child<QLineEdit>(list, "1146")->text(), QStringLiteral("69632"));
    // The end sector is start + size in MB * 2048 - 1, as 1 MB is 2048 sectors of 512 bytes: 69632
    // + 32768 - 1 = 102399.
    EXPECT_EQ(child<QLineEdit>(list, "1149")->text(), QString::number(69632 + 16 * 2048 - 1));
    EXPECT_EQ(treatAs->currentText(), QStringLiteral("NTFS"));
    clickRow(list, 3);
    EXPECT_EQ(treatAs->currentText(), QStringLiteral("EXTX"));
    // The treat-as list is searched by the row's name; FAT12 has no match, so EXTX from the
    // previous row stays.
    clickRow(list, 5);  // nothing starts with FAT12: the choice stays
    EXPECT_EQ(treatAs->currentText(), QStringLiteral("EXTX"));

    // Custom settings: 100 MB from sector 2048, treated as FAT32.
    clickRow(list, 1);
    // 1131 is the custom settings box; ticking it enables the start field 1146 and end field 1149.
    custom->click();
    EXPECT_TRUE(child<QLineEdit>(list, "1146")->isEnabled());
    child<QLineEdit>(list, "1146")->setText(QStringLiteral("2048"));
    // Start 2048 and end 206847 cover 204800 sectors, which is 100 MB in size text.
    child<QLineEdit>(list, "1149")->setText(QString::number(2048 + 100 * 2048 - 1));
    treatAs->setCurrentIndex(treatAs->findText(QStringLiteral("FAT32")));
    child<QPushButton>(list, "1046")->click();
    auto* mode = successorOf<ParceModeNtfsDlg>(list);
    ASSERT_NE(mode, nullptr);
    // 134 is the partition list's page id, the page this one came from.
    EXPECT_EQ(mode->previousPageId(), 134);
    EXPECT_EQ(mode->selectedVolume().sizeText, "100");
    EXPECT_EQ(mode->selectedVolume().startSector, 2048);
    // The custom record takes the treat-as name in lower case ("fat32"), while a plain row keeps
    // the name as listed ("NTFS").
    EXPECT_EQ(mode->selectedVolume().fsName, "fat32");
    // The volume id is the row's record number, not its file system.
    EXPECT_EQ(mode->selectedVolume().volumeId, "1");
    // The treated-as file system, not the row's NTFS, decides the modes, so Deep is missing.
    EXPECT_EQ(visibleChoices(mode), (QStringList{"Standard", "Advanced"}));

    // Back, untick the box: the record gets the values the row shows again.
    child<QPushButton>(mode, "1051")->click();
    flushDeletes();
    EXPECT_TRUE(list->isVisible());
    custom->click();
    child<QPushButton>(list, "1046")->click();
    mode = successorOf<ParceModeNtfsDlg>(list);
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ(mode->selectedVolume().fsName, "NTFS");
    EXPECT_EQ(mode->selectedVolume().sizeText, "16");
    EXPECT_EQ(mode->selectedVolume().startSector, 69632);

    // An end at or below the start gives no size.
    child<QPushButton>(mode, "1051")->click();
    flushDeletes();
    custom->click();
    // An end of 1000 lies below the start of 69632, so the size text falls to "0" and no negative
    // size appears.
    child<QLineEdit>(list, "1149")->setText(QStringLiteral("1000"));
    child<QPushButton>(list, "1046")->click();
    mode = successorOf<ParceModeNtfsDlg>(list);
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ(mode->selectedVolume().sizeText, "0");
}

TEST_F(Wizard, RecoveryModeChoicesFollowTheFileSystem) {
    VELMORA_REQUIRE_FIXTURE(image, "mbr-disk.img");
    start({image.string()});
    PopulateDriveDlg* list = toPartitionList();
    ASSERT_NE(list, nullptr);
    // formattedWithAdvanced: whether the "formatted" box 1255 shows once Advanced is chosen.
    struct Case {
        int row;
        QStringList choices;
        bool formattedWithAdvanced;
    } cases[] = {
        {1, {"Standard", "Advanced", "Deep"}, false},  // NTFS
        {0, {"Standard", "Advanced"}, true},           // FAT16
        {2, {"Standard", "Advanced"}, true},           // FAT32
        {4, {"Standard", "Advanced"}, true},           // FAT64, the partition scan's exFAT
        {5, {"Standard", "Advanced"}, true},           // FAT12
        {3, {"Standard"}, false},                      // extX
    };
    for (const Case& c : cases) {
        // Names each pass in failure output by the row's file system column.
        SCOPED_TRACE(rows(list)[size_t(c.row)][1]);
        ParceModeNtfsDlg* mode = toRecoveryMode(list, c.row);
        ASSERT_NE(mode, nullptr);
        EXPECT_EQ(visibleChoices(mode), c.choices);
        // A fresh page always starts in Standard, mode 1.
        EXPECT_TRUE(child<QRadioButton>(mode, "1047")->isChecked());
        EXPECT_EQ(mode->recoveryMode(), 1);
        // None of the Advanced controls show in Standard.
        for (const char* id : {"1128", "1129", "1130", "1255"})
            EXPECT_TRUE(child<QWidget>(mode, id)->isHidden()) << id;
        if (c.choices.contains("Advanced")) {
            child<QRadioButton>(mode, "1048")->click();
            EXPECT_EQ(mode->recoveryMode(), 2);
            EXPECT_FALSE(child<QWidget>(mode, "1129")->isHidden());
            // The count field 1129 starts at 3, and maxFileSystems reads that field.
            EXPECT_EQ(child<QLineEdit>(mode, "1129")->text(), QStringLiteral("3"));
            EXPECT_EQ(mode->maxFileSystems(), 3);
            EXPECT_EQ(!child<QCheckBox>(mode, "1255")->isHidden(), c.formattedWithAdvanced);
        }
        // Back deletes the mode page, so the next pass builds a new one instead of reusing this
        // page's state.
        child<QPushButton>(mode, "1051")->click();
        flushDeletes();
        EXPECT_TRUE(list->isVisible());
    }
}

TEST_F(Wizard, AdvancedModeOptionsAndNextHook) {
    VELMORA_REQUIRE_FIXTURE(image, "mbr-disk.img");
    start({image.string()});
    PopulateDriveDlg* list = toPartitionList();
    ASSERT_NE(list, nullptr);
    ParceModeNtfsDlg* mode = toRecoveryMode(list, 2);  // FAT32
    ASSERT_NE(mode, nullptr);

    child<QRadioButton>(mode, "1048")->click();
    // The box writes straight into the session's driveFormatted.
    child<QCheckBox>(mode, "1255")->click();
    EXPECT_TRUE(app->session.driveFormatted);
    // maxFileSystems reads the field's text as it stands, here 7.
    child<QLineEdit>(mode, "1129")->setText(QStringLiteral("7"));
    EXPECT_EQ(mode->maxFileSystems(), 7);
    // Another mode forgets the answer and hides the box again.
    child<QRadioButton>(mode, "1049")->click();
    EXPECT_FALSE(app->session.driveFormatted);
    EXPECT_TRUE(child<QCheckBox>(mode, "1255")->isHidden());
    EXPECT_FALSE(child<QCheckBox>(mode, "1255")->isChecked());
    EXPECT_EQ(mode->recoveryMode(), 3);

    // Without a successor page, Next says so and stays.
    child<QRadioButton>(mode, "1047")->click();
    // 1053 is Next on this page. Standard leads to the scan results page and Advanced to the
    // advance options page; with neither factory set, each shows its own message.
    child<QPushButton>(mode, "1053")->click();
    child<QRadioButton>(mode, "1048")->click();
    child<QPushButton>(mode, "1053")->click();
    EXPECT_EQ(dialogs.messages, (std::vector<std::string>{"The scan results page is not available yet.",
                                                          "The advance options page is not available yet."}));
    EXPECT_TRUE(mode->isVisible());

    // With one, the successor reads the choice from this page.
    VolumeInfo seen;
    int seenMode = 0;
    int64_t seenMax = 0;
    // Called on Next with the page itself; the returned page is parented to it. The locals are
    // captured by reference, which is why the fixture clears the factory.
    ParceModeNtfsDlg::setAdvanceOptionsFactory([&](ParceModeNtfsDlg& p) -> WizardPage* {
        seen = p.selectedVolume();
        seenMode = p.recoveryMode();
        seenMax = p.maxFileSystems();
        return new DemoSuccessor(153, p.app(), &p);
    });
    child<QPushButton>(mode, "1053")->click();
    // The row's name as listed, FAT32, since custom settings are off.
    EXPECT_EQ(seen.fsName, "FAT32");
    // Row 2's start sector.
    EXPECT_EQ(seen.startSector, 104448);
    EXPECT_EQ(seenMode, 2);
    EXPECT_EQ(seenMax, 7);
    ASSERT_NE(mode->successor(), nullptr);
    EXPECT_TRUE(mode->successor()->isVisible());
    EXPECT_FALSE(mode->isVisible());
}

TEST_F(Wizard, BackAndNextScanAgainWithANewReader) {
    VELMORA_REQUIRE_FIXTURE(image, "mbr-disk.img");
    start({image.string()});
    PopulateDriveDlg* list = toPartitionList();
    ASSERT_NE(list, nullptr);
    // The successor is a child widget of the page before it, which is how the list finds its way
    // back to the modes page.
    auto* modes = qobject_cast<DriveParsingModes*>(list->parentWidget());
    ASSERT_NE(modes, nullptr);
    // 1036 is Back on the partition list. It drops the list and leaves no successor.
    child<QPushButton>(list, "1036")->click();
    flushDeletes();
    EXPECT_TRUE(modes->isVisible());
    EXPECT_EQ(modes->successor(), nullptr);

    bool oldReaderGone = false;
    // Swapped in so the test can see whether going on again replaces the reader.
    app->session.reader = std::make_unique<MarkerReader>(&oldReaderGone);
    child<QPushButton>(modes, "1229")->click();
    auto* again = successorOf<PopulateDriveDlg>(modes);
    ASSERT_NE(again, nullptr);
    // Building the list again destroyed the old reader...
    EXPECT_TRUE(oldReaderGone);
    // ...and installed an open plain file reader in its place.
    auto* reader = dynamic_cast<FileReadSeek*>(app->session.reader.get());
    ASSERT_NE(reader, nullptr);
    EXPECT_TRUE(reader->isOpen());
    EXPECT_EQ(rows(again).size(), 6u);

    // Back twice reaches the drive page again.
    child<QPushButton>(again, "1036")->click();
    flushDeletes();
    // 1051 is Back on the modes page.
    child<QPushButton>(modes, "1051")->click();
    flushDeletes();
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->successor(), nullptr);
}

TEST_F(Wizard, GptDiskWithoutTheGptChoiceIsOneUnknownRowWithAHint) {
    VELMORA_REQUIRE_FIXTURE(image, "gpt-disk.img");
    start({image.string()});
    PopulateDriveDlg* list = toPartitionList();
    ASSERT_NE(list, nullptr);
    auto r = rows(list);
    ASSERT_EQ(r.size(), 1u);
    // Without the GPT choice the disk shows only as one record the scan cannot name.
    EXPECT_EQ(r[0][1], "Unknown");
    auto* hint = child<QLabel>(list, "gptHint");
    EXPECT_FALSE(hint->isHidden());
    EXPECT_TRUE(hint->text().contains("GPT format"));
    EXPECT_EQ(child<QLabel>(list, "1316")->text(), QStringLiteral("Select volume and click next button..."));

    clickRow(list, 0);
    child<QPushButton>(list, "1046")->click();
    // An unknown row is refused on Next and no successor is built.
    EXPECT_EQ(dialogs.messages, std::vector<std::string>{"can not parse unknown volume"});
    EXPECT_EQ(list->successor(), nullptr);

    // Treated as RAW it goes on to raw recovery.
    child<QCheckBox>(list, "1131")->click();
    auto* treatAs = child<QComboBox>(list, "1152");
    treatAs->setCurrentIndex(treatAs->findText(QStringLiteral("RAW")));
    // RAW goes to the raw recovery page; while its factory is unset, a message says it is not
    // available.
    child<QPushButton>(list, "1046")->click();
    EXPECT_EQ(dialogs.messages.back(), "The raw recovery page is not available yet.");
    std::string rawFs;
    PopulateDriveDlg::setRawRecoveryFactory([&](PopulateDriveDlg& p) -> WizardPage* {
        // The factory sees the custom record, whose name is RAW as chosen.
        rawFs = p.currentVolume()->fsName;
        return new DemoSuccessor(151, p.app(), &p);
    });
    child<QPushButton>(list, "1046")->click();
    EXPECT_EQ(rawFs, "RAW");
    ASSERT_NE(list->successor(), nullptr);
    EXPECT_EQ(list->successor()->objectName(), QStringLiteral("151"));

    // "Filter Entries" with a single record empties the list.
    static_cast<WizardPage*>(list->successor())->goBack();
    flushDeletes();
    // Filter Entries over the single unknown record leaves no rows.
    child<QPushButton>(list, "1229")->click();
    EXPECT_TRUE(rows(list).empty());
}

TEST_F(Wizard, GptDiskWithTheGptChoiceAndHfsPlus) {
    VELMORA_REQUIRE_FIXTURE(image, "gpt-disk.img");
    start({image.string()});
    PopulateDriveDlg* list = toPartitionList(true);
    ASSERT_NE(list, nullptr);
    // Size texts come as the GPT scan writes them: two spaces before MB, or a bare number with no
    // unit.
    EXPECT_EQ(rows(list), (std::vector<Row>{{"0", "NTFS", "15   MB", "2048"},
                                            {"1", "FAT32", "40  MB", "34816"},
                                            {"2", "extX", "8", "116736"},
                                            {"3", "FAT64", "8  MB", "133120"},
                                            {"4", "scratch space", "2", "182272"},
                                            {"5", "FAT16", "32  MB", "186368"}}));
    EXPECT_TRUE(child<QLabel>(list, "gptHint")->isHidden());
    // A size without a unit still gives the end sector.
    clickRow(list, 2);
    // A bare size counts as MB: 116736 + 8 * 2048 - 1 = 133119.
    EXPECT_EQ(child<QLineEdit>(list, "1149")->text(), QString::number(116736 + 8 * 2048 - 1));
    // A GPT name reaches the recovery mode page, which offers every mode for it.
    ParceModeNtfsDlg* mode = toRecoveryMode(list, 4);
    ASSERT_NE(mode, nullptr);
    // "scratch space" is a GPT name, not a known file system, yet all three modes are offered.
    EXPECT_EQ(visibleChoices(mode), (QStringList{"Standard", "Advanced", "Deep"}));

    auto hfs = test::sharedFile("fixtures/hfsplus/gpt-hfs.img");
    // The shared image is optional locally: missing in CI fails, elsewhere the rest of the test is
    // skipped.
    if (!std::filesystem::exists(hfs)) {
        if (test::inCi())
            FAIL() << "missing " << hfs;
        GTEST_SKIP() << "shared HFS+ images not present";
    }
    // The old page chain is torn down before the second image so two drive pages never coexist.
    first.reset();
    flushDeletes();
    start({hfs.string()});
    list = toPartitionList(true);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(rows(list), (std::vector<Row>{{"0", "HFS+", "16", "2048"}}));
    mode = toRecoveryMode(list, 0);
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ(mode->fsPrefix(), "HFS");
    // HFS+ offers Standard and Deep, no Advanced.
    EXPECT_EQ(visibleChoices(mode), (QStringList{"Standard", "Deep"}));
}

TEST_F(Wizard, MountedVolumeShowsItsInformationAndItsModes) {
    VELMORA_REQUIRE_FIXTURE(image, "mbr-disk.img");
    auto volume = [](const char* mount, const char* fs, uint64_t mb, bool readable) {
        MountedVolume v;
        v.mountPoint = mount;
        // Skips the five characters of "/mnt/", so "/mnt/usbstick" becomes "/dev/usbstick".
        v.devicePath = std::string("/dev/") + (mount + 5);
        v.fsName = fs;
        // MB to bytes: 8 << 20 = 8388608.
        v.sizeBytes = mb << 20;
        v.readable = readable;
        if (!readable)
            v.reason = "needs administrator rights (permission denied)";
        return v;
    };
    Physical_DriveDialog* page = start({}, {},
                                       {volume("/mnt/usbstick", "FAT64", 8, true), volume("/mnt/data", "NTFS", 500, true),
                                        volume("/mnt/locked", "extX", 20, false)});
    CXHtmlTree& t = page->driveTree()->tree();
    auto items = t.children(page->volumesItem());
    ASSERT_EQ(items.size(), 3u);
    // From the last to the first.
    EXPECT_EQ(t.itemText(items[0]), "/mnt/locked");
    EXPECT_EQ(t.itemText(items[1]), "/mnt/data");
    EXPECT_EQ(t.itemText(items[2]), "/mnt/usbstick");
    EXPECT_FALSE(page->driveTree()->widgetItem(items[0])->flags() & Qt::ItemIsEnabled);

    page->selectItem(items[2]);
    child<QPushButton>(page, "1003")->click();
    auto* info = successorOf<VolumeOperations>(page);
    ASSERT_NE(info, nullptr);
    // Going on from a volume sets the session's volume flag and leads to the volume page instead
    // of the modes page.
    EXPECT_TRUE(app->session.isVolume);
    EXPECT_EQ(child<QLabel>(info, "1039")->text(), QStringLiteral("/mnt/usbstick"));
    EXPECT_EQ(child<QLabel>(info, "1041")->text(), QStringLiteral("FAT64"));
    EXPECT_EQ(child<QLabel>(info, "1042")->text(), QStringLiteral("8  MB"));
    // 1097 holds the mount point but stays hidden.
    EXPECT_EQ(child<QLabel>(info, "1097")->text(), QStringLiteral("/mnt/usbstick"));
    EXPECT_TRUE(child<QLabel>(info, "1097")->isHidden());

    child<QPushButton>(info, "1046")->click();
    auto* mode = successorOf<ParceModeNtfsDlg>(info);
    ASSERT_NE(mode, nullptr);
    // 135 is the volume page's id.
    EXPECT_EQ(mode->previousPageId(), 135);
    // A mounted volume is identified by its device path.
    EXPECT_EQ(mode->selectedVolume().volumeId, "/dev/usbstick");
    EXPECT_EQ(visibleChoices(mode), (QStringList{"Standard", "Advanced"}));
    child<QRadioButton>(mode, "1048")->click();
    EXPECT_FALSE(child<QCheckBox>(mode, "1255")->isHidden());  // named "FAT64" as the partition list names it

    // Back to the drive page, another volume: a new page with its values.
    child<QPushButton>(mode, "1051")->click();
    flushDeletes();
    // 1037 is Back on the volume page; another volume then builds a new page with its own values.
    child<QPushButton>(info, "1037")->click();
    flushDeletes();
    EXPECT_TRUE(page->isVisible());
    page->selectItem(items[1]);
    child<QPushButton>(page, "1003")->click();
    info = successorOf<VolumeOperations>(page);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(child<QLabel>(info, "1041")->text(), QStringLiteral("NTFS"));
    EXPECT_EQ(child<QLabel>(info, "1042")->text(), QStringLiteral("500  MB"));
}

TEST_F(Wizard, CustomVolumeAndSectorArrows) {
    VELMORA_REQUIRE_FIXTURE(image, "mbr-disk.img");
    start({image.string()});
    PopulateDriveDlg* list = toPartitionList();
    ASSERT_NE(list, nullptr);

    // Appends a record numbered after the last row, named "CUSTOM " with a trailing space and zero
    // start and end. It is selected, and the custom box is ticked.
    list->onAddCustomVolume();
    auto r = rows(list);
    ASSERT_EQ(r.size(), 7u);
    EXPECT_EQ(r.back(), (Row{"6", "CUSTOM ", "0", "0"}));
    EXPECT_EQ(list->selectedRow(), 6);
    EXPECT_TRUE(child<QCheckBox>(list, "1131")->isChecked());
    auto* start = child<QLineEdit>(list, "1146");
    auto* end = child<QLineEdit>(list, "1149");
    EXPECT_EQ(start->text(), QStringLiteral("0"));
    EXPECT_EQ(end->text(), QStringLiteral("0"));

    // Up counts up, down counts down but never below 0.
    auto* arrows = child<UpDownControl>(list, "1145");
    // 1145 steps the start field by one per click.
    arrows->upButton()->click();
    arrows->upButton()->click();
    EXPECT_EQ(start->text(), QStringLiteral("2"));
    // Three downs from 2 stop at 0 instead of going negative.
    for (int i = 0; i < 3; ++i)
        arrows->downButton()->click();
    EXPECT_EQ(start->text(), QStringLiteral("0"));
    // 1151 steps the end field.
    child<UpDownControl>(list, "1151")->upButton()->click();
    EXPECT_EQ(end->text(), QStringLiteral("1"));

    // "CUSTOM " is a file system no parser knows, yet it is not "unknown".
    start->setText(QStringLiteral("69632"));
    end->setText(QString::number(69632 + 16 * 2048 - 1));
    auto* treatAs = child<QComboBox>(list, "1152");
    treatAs->setCurrentIndex(treatAs->findText(QStringLiteral("NTFS")));
    child<QPushButton>(list, "1046")->click();
    auto* mode = successorOf<ParceModeNtfsDlg>(list);
    ASSERT_NE(mode, nullptr);
    // Treated as NTFS, a custom record goes on, with the name in lower case as for other custom
    // records.
    EXPECT_EQ(mode->selectedVolume().fsName, "ntfs");
    // (102399 - 69632 + 1) / 2048 = 16 MB.
    EXPECT_EQ(mode->selectedVolume().sizeText, "16");
    EXPECT_EQ(mode->selectedVolume().startSector, 69632);
}

TEST_F(Wizard, FilterEntriesKeepsVolumesThatStartOneSectorAfterTheirPredecessor) {
    // A hand-made MBR: ext volumes at 2048, 2049 and 2050, and one far away at 3000.
    test::TempDir dir;
    auto path = dir.path() / "neighbours.img";
    std::vector<uint8_t> disk(4096 * 512, 0);
    const uint32_t starts[] = {2048, 2049, 2050, 3000};
    for (int i = 0; i < 4; ++i) {
        // The four 16-byte entries of the MBR partition table start at 0x1BE. Byte 4 is the
        // partition type.
        uint8_t* e = disk.data() + 0x1BE + 16 * i;
        e[4] = 0x83;
        for (int b = 0; b < 4; ++b) {
            // Bytes 8 to 11 hold the start sector and bytes 12 to 15 the sector count, both
            // little-endian; every entry is 2048 sectors, 1 MB.
            e[8 + b] = uint8_t(starts[i] >> (8 * b));
            e[12 + b] = uint8_t(uint32_t(2048) >> (8 * b));
        }
    }
    // Boot signature at the end of sector 0, without which the table is not read as an MBR.
    disk[510] = 0x55;
    disk[511] = 0xAA;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(disk.data()), std::streamsize(disk.size()));

    start({path.string()});
    PopulateDriveDlg* list = toPartitionList();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(rows(list).size(), 4u);
    auto rowStarting = [&](const char* start) {
        // Reads the table afresh each time, so it follows the rows as the filter reorders them.
        for (size_t r = 0; r < rows(list).size(); ++r)
            if (rows(list)[r][3] == start)
                return int(r);
        return -1;
    };
    // A chosen volume the filter hides is no longer chosen.
    list->clickRow(rowStarting("3000"));
    child<QPushButton>(list, "1229")->click();
    // A selection the filter hides is dropped, and the record number label 1143 is cleared.
    EXPECT_EQ(list->selectedRow(), -1);
    EXPECT_TRUE(child<QLabel>(list, "1143")->text().isEmpty());
    // Each kept record goes on top, numbered by its place in the scan.
    EXPECT_EQ(rows(list), (std::vector<Row>{{"2", "extX", "1   MB", "2050"}, {"1", "extX", "1   MB", "2049"}}));
    // One it keeps stays chosen.
    list->clickRow(rowStarting("2049"));
    child<QPushButton>(list, "1229")->click();
    // A kept selection follows its record to its new row.
    EXPECT_EQ(list->selectedRow(), rowStarting("2049"));
    EXPECT_EQ(child<QLabel>(list, "1143")->text(), QStringLiteral("1"));
    // A kept row still leads on to its record.
    ParceModeNtfsDlg* mode = toRecoveryMode(list, 1);
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ(mode->selectedVolume().startSector, 2049);
}

// A disk image is read through its rescue map, the one beside it ("IMAGE.map") or one chosen
// with it: from the drive page on the wizard's reader is a MappedReadSeek, and what the map
// calls bad is unreadable. Without a usable map it is the plain file reader.
TEST_F(Wizard, ImageIsReadThroughTheRescueMapBesideIt) {
    VELMORA_REQUIRE_FIXTURE(sample, "sample-disk.img");
    const int64_t size = int64_t(std::filesystem::file_size(sample));
    test::TempDir dir;
    const std::filesystem::path image = dir.path() / "disk.img", beside = dir.path() / "disk.img.map",
                                apart = dir.path() / "rescue.log";
    // A symlink lets a map sit beside "disk.img" without copying the sample.
    std::filesystem::create_symlink(sample, image);
    Mapfile whole;
    whole.set(0, size, MapStatus::Finished);
    Mapfile mbrBad = whole;
    // Only the first sector, the partition table, is bad; the rest stays rescued.
    mbrBad.set(0, 512, MapStatus::Bad);
    enum Place { kNone, kBeside, kApart };
    struct Case {
        const char* label;
        Place place;
        std::string mapText;
        bool mapped;    // read through the map
        size_t rows;    // of the partition list
        bool warned;    // a map that is there but cannot be used
    } cases[] = {
        {"no map", kNone, "", false, 2, false},
        {"beside, all rescued", kBeside, whole.format(), true, 2, false},
        {"beside, the MBR bad", kBeside, mbrBad.format(), true, 0, false},
        {"chosen apart, the MBR bad", kApart, mbrBad.format(), true, 0, false},
        {"beside, not a map", kBeside, "this is no map\n", false, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Both map files go before each pass, so one case's map cannot be picked up by the next.
        std::filesystem::remove(beside);
        std::filesystem::remove(apart);
        if (c.place != kNone)
            std::ofstream(c.place == kBeside ? beside : apart) << c.mapText;
        dialogs.messages.clear();
        // Assigning a new drive page destroys the previous pass's page and its successors.
        start({});
        // An empty map path makes the page look for the map beside the image; a path names one
        // chosen apart.
        first->addDiskImage(image.string(), c.place == kApart ? apart.string() : std::string());
        ASSERT_NE(first->selectedDrive(), nullptr);
        child<QPushButton>(first.get(), "1003")->click();
        ASSERT_NE(app->session.reader, nullptr);
        const std::type_info& expected = c.mapped ? typeid(MappedReadSeek) : typeid(FileReadSeek);
        const readWriteInterface* reader = app->session.reader.get();
        EXPECT_EQ(typeid(*reader), expected);
        bool warned = false;
        for (const std::string& m : dialogs.messages)
            warned |= m.find("rescue map") != std::string::npos && m.find("cannot be used") != std::string::npos;
        EXPECT_EQ(warned, c.warned);

        auto* modes = successorOf<DriveParsingModes>(first.get());
        ASSERT_NE(modes, nullptr);
        child<QPushButton>(modes, "1229")->click();
        PopulateDriveDlg* list = successorOf<PopulateDriveDlg>(modes);
        ASSERT_NE(list, nullptr);
        // The partition list made its reader anew, the same way.
        ASSERT_NE(app->session.reader, nullptr);
        reader = app->session.reader.get();
        EXPECT_EQ(typeid(*reader), expected);
        // With the MBR bad, no table is read, so the list has no rows.
        EXPECT_EQ(rows(list).size(), c.rows);
        uint8_t sector[512];
        // Reading sector 0 fails exactly when the map marks it bad, which is also when the list is
        // empty.
        EXPECT_EQ(app->session.reader->readAbsolute(0, sector, sizeof sector), c.rows != 0);
        // The last sector reads in every case, mapped or not.
        EXPECT_TRUE(app->session.reader->readAbsolute(size - 512, sector, sizeof sector));
    }
}

// A disk image that is one volume, with no partition table: the standard list shows that
// volume as row 0 with its file system, and it leads on to the recovery modes.
TEST_F(Wizard, BareVolumeImageIsRowZeroOnTheStandardRoad) {
    struct Case {
        const char* fixture;
        const char* fsName;
    } cases[] = {{"ntfs-files", "NTFS"}, {"fat-32", "FAT32"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        VELMORA_REQUIRE_FIXTURE(dir, c.fixture);
        start({(dir / "volume.img").string()});
        PopulateDriveDlg* list = toPartitionList();
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(rows(list).size(), 1u);
        EXPECT_EQ(rows(list)[0][0], "0");
        EXPECT_EQ(rows(list)[0][1], c.fsName);
        // A bare volume starts at sector 0 of the image.
        EXPECT_EQ(rows(list)[0][3], "0");
        ParceModeNtfsDlg* mode = toRecoveryMode(list, 0);
        ASSERT_NE(mode, nullptr);
        EXPECT_EQ(mode->selectedVolume().fsName, c.fsName);
        EXPECT_EQ(mode->selectedVolume().startSector, 0);
        EXPECT_GT(mode->selectedVolume().sizeBytes, 0u);
    }
}

TEST(WizardText, StatusNumbersReadAsSizesAndEmptyModesPointOn) {
    struct Case {
        const char* raw;
        const char* shown;
    } cases[] = {
        {"Parsing Disk Currently at position 1048576.000000 of the disk of size 41943040.000000",
         "Parsing Disk Currently at position 1.00 MB of the disk of size 40.00 MB"},
        {"found NTFS 2...", "found NTFS 2..."},
        {"at 512.000000", "at 512 Bytes"},
        {"version 1.5", "version 1.5"},
    };
    // ".000000" numbers become sizes: 1048576 reads as 1.00 MB and 41943040 as 40.00 MB, and 512
    // falls back to bytes. Plain numbers like "1.5" stay as written.
    for (const Case& c : cases)
        EXPECT_EQ(readableStatus(c.raw), c.shown) << c.raw;

    // Standard finds nothing: NTFS points to Deep, FAT to Advanced, ext (no other scan) to RAW.
    EXPECT_NE(nextModeHint(fs::findParserKind("NTFS"), 1).find("Deep"), std::string::npos);
    EXPECT_NE(nextModeHint(fs::findParserKind("FAT32"), 1).find("Advanced"), std::string::npos);
    EXPECT_NE(nextModeHint(fs::findParserKind("extX"), 1).find("RAW"), std::string::npos);
    EXPECT_NE(nextModeHint(fs::findParserKind("NTFS"), 3).find("RAW"), std::string::npos);
}

// Without a browser, a local page still opens: in a window of its own.
TEST_F(Wizard, LocalPagesOpenInAWindowOfTheirOwn) {
    // The window is returned so the test can find its text browser and close it.
    QWidget* window = showLocalPage(QUrl::fromLocalFile(resourceDir() + QStringLiteral("/help.html")));
    ASSERT_NE(window, nullptr);
    auto* browser = window->findChild<QTextBrowser*>(QStringLiteral("localPage"));
    ASSERT_NE(browser, nullptr);
    // The page has text, so the local file was found and loaded.
    EXPECT_FALSE(browser->toPlainText().trimmed().isEmpty());
    window->close();
}

TEST(WizardText, LeadingNumbers) {
    struct Case {
        const char* text;
        int64_t value;
    } cases[] = {{"2048", 2048},   {"  77 MB", 77},  {"-5", -5},   {"+9", 9},  {"abc", 0},
                 {"", 0},          {"12abc", 12},    {"- 3", 0},   {"99999999999999999999", INT64_MAX},
                 {"-99999999999999999999", INT64_MIN}, {"9223372036854775807", INT64_MAX}};
    // Leading spaces are skipped and one sign is read, directly followed by digits. Parsing stops
    // at the first other character. Out-of-range values clamp to INT64_MAX or INT64_MIN, and text
    // with no number gives 0.
    for (const Case& c : cases)
        EXPECT_EQ(wizard::leadingNumber(std::string(c.text)), c.value) << c.text;
}
