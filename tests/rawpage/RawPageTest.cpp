// The raw recovery page reached the way a user reaches it: drive list, parsing modes,
// partition list with "Treat file system as:" RAW; then Parse, the found files and Save.
#include "../app/QtTestApp.h"
#include "Fixtures.h"

#include "app/CKestrumApp.h"
#include "app/DriveParsingModes.h"
#include "app/Physical_DriveDialog.h"
#include "app/PopulateDriveDlg.h"
#include "app/RawRecoveryDialog.h"
#include "app/RawSettingDlg.h"
#include "app/RunReport.h"
#include "carve/Signature.h"
#include "app/WizardRoutes.h"

#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <unistd.h>

using namespace velmora;

namespace {

// 1 << 20 is byte 1,048,576, which is sector 2048 of 512 bytes, where sfdisk is told to start the
// partition.
constexpr uint64_t kVolumeStart = 1 << 20;  // the partition's first byte on the disk

std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A real picture in a real format, as an image library writes it.
std::string picture(const char* format, int seed) {
    // The seed alters the fill colour (40, 80, 120 for seeds 1 to 3), so the three pictures differ
    // in bytes and savedContents can tell them apart.
    QImage image(120, 80, QImage::Format_RGB32);
    QPainter paint(&image);
    paint.fillRect(image.rect(), QColor(seed * 40 % 255, 90, 200));
    paint.setPen(Qt::yellow);
    for (int i = 0; i < 80; i += 7)
        paint.drawLine(0, i, 119, 79 - i);
    paint.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // EXPECT rather than ASSERT, as ASSERT only works in a function returning void.
    EXPECT_TRUE(image.save(&buffer, format));
    return bytes.toStdString();
}

// Buttons are found by object name. A missing one fails the test, and the ASSERT returns from
// press alone.
void press(QWidget* page, const char* id) {
    auto* b = page->findChild<QPushButton*>(QLatin1String(id));
    ASSERT_NE(b, nullptr) << id;
    b->click();
}

// A missing control is reported as a failure and counts as disabled.
bool enabled(QWidget* page, const char* id) {
    auto* w = page->findChild<QWidget*>(QLatin1String(id));
    if (!w)
        ADD_FAILURE() << "no control " << id;
    return w && w->isEnabled();
}

// Several rounds let events posted by the worker's end, and by what they post in turn, run before
// the checks.
void settle() {
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

// An MBR disk of 8 MiB with one partition of a type no file system uses, from 1 MiB on: a PNG and a
// JPEG lie in the partition at sector-aligned places, another PNG lies before it.
class RawRoad : public ::testing::Test {
protected:
    RawRoad() {
        test::qtApp();
        png = picture("PNG", 1);
        jpeg = picture("JPEG", 2);
        outsider = picture("PNG", 3);
        disk = dir.path() / "blank-disk.img";
        // An 8 MiB file with one partition from sector 2048 of type da; the whole shell command
        // must exit 0.
        EXPECT_EQ(test::run("truncate -s 8M '" + disk.string() + "' && echo 'start=2048, type=da' | sfdisk -q '" +
                            disk.string() + "'"),
                  0);
        std::fstream f(disk, std::ios::in | std::ios::out | std::ios::binary);
        auto put = [&](uint64_t at, const std::string& bytes) {
            f.seekp(std::streamoff(at));
            f.write(bytes.data(), std::streamsize(bytes.size()));
        };
        // The PNG lies 64 KiB into the partition and the JPEG 1 MiB plus 3 sectors in, both
        // sector-aligned. The outsider lies at 512 KiB, before the partition's start at 1 MiB.
        put(kVolumeStart + 64 * 1024, png);
        put(kVolumeStart + (1 << 20) + 3 * 512, jpeg);
        put(512 * 1024, outsider);

        AppOptions o;
        // The pid keeps concurrent runs from sharing a lock. exitProcess does nothing, so the app
        // cannot end the test process.
        o.lockName = "rawpage-test-" + std::to_string(getpid());
        o.dialogs = &dialogs;
        o.exitProcess = [](int) {};
        app = std::make_unique<CKestrumApp>(std::move(o));
        installWizardRoutes();
        // The disk file is handed over as an image argument, since the drive sources below return
        // nothing.
        app->setImageArguments({disk.string()});
    }

    // Drive list → parsing modes → partition list.
    PopulateDriveDlg* partitionList() {
        drives = std::make_unique<Physical_DriveDialog>(*app, nullptr);
        // Both sources return empty lists.
        drives->setSources(
            {[] { return std::vector<PhysicalDrive>{}; }, [] { return std::vector<MountedVolume>{}; }});
        EXPECT_TRUE(drives->initPage());
        press(drives.get(), "1003");
        // qobject_cast gives null if the page shown next is of another type; callers check for
        // that.
        auto* modes = qobject_cast<DriveParsingModes*>(drives->successor());
        EXPECT_NE(modes, nullptr);
        if (!modes)
            return nullptr;
        press(modes, "1229");
        return qobject_cast<PopulateDriveDlg*>(modes->successor());
    }

    // The partition's row treated as RAW.
    RawRecoveryDialog* rawPage(PopulateDriveDlg* list) {
        // Row 0 is the disk's only partition.
        list->clickRow(0);
        list->findChild<QCheckBox*>(QStringLiteral("1131"))->setChecked(true);
        auto* treatAs = list->findChild<QComboBox*>(QStringLiteral("1152"));
        treatAs->setCurrentIndex(treatAs->findText(QStringLiteral("RAW")));
        press(list, "1046");
        return qobject_cast<RawRecoveryDialog*>(list->successor());
    }

    void parse(RawRecoveryDialog* raw) {
        press(raw, "1238");
        // The result tree is checked only after the worker has ended and its posted events have
        // run.
        raw->waitForWorker();
        settle();
    }

    // The file items below the category whose text starts with `category`.
    std::vector<TreeItem> files(RawRecoveryDialog* raw, const std::string& category, std::string* shown = nullptr) {
        CXHtmlTree& tree = raw->resultTree();
        for (TreeItem c : tree.children(raw->rootItem()))
            if (tree.itemText(c).rfind(category, 0) == 0) {
                if (shown)
                    *shown = tree.itemText(c);
                return tree.children(c);
            }
        return {};
    }

    // Only contents are gathered, not names. A missing folder gives an empty set.
    std::set<std::string> savedContents(const std::filesystem::path& folder) {
        std::set<std::string> contents;
        if (std::filesystem::is_directory(folder))
            for (const auto& e : std::filesystem::directory_iterator(folder))
                contents.insert(readAll(e.path()));
        return contents;
    }

    // Members are destroyed in reverse order, so dir, which holds the disk file, and dialogs,
    // whose address app keeps, both outlive app.
    test::TempDir dir;
    std::filesystem::path disk;
    std::string png, jpeg, outsider;
    ScriptedDialogs dialogs;
    std::unique_ptr<CKestrumApp> app;
    // Owns the first page; later pages are reached through successor.
    std::unique_ptr<Physical_DriveDialog> drives;
};

TEST_F(RawRoad, PartitionTreatedAsRawGivesItsPicturesBackByteForByte) {
    PopulateDriveDlg* list = partitionList();
    ASSERT_NE(list, nullptr);
    RawRecoveryDialog* raw = rawPage(list);
    ASSERT_NE(raw, nullptr);
    EXPECT_TRUE(raw->isVisible());
    EXPECT_FALSE(list->isVisible());
    EXPECT_EQ(raw->previousPageId(), 134);
    // The partition holds no file system the list knows, and still reaches raw recovery.
    EXPECT_EQ(list->findChild<QTableWidget*>(QStringLiteral("1031"))->item(0, 1)->text(), QStringLiteral("Unknown"));
    EXPECT_TRUE(raw->findChild<QCheckBox*>(QStringLiteral("1255"))->isChecked());
    EXPECT_EQ(raw->findChild<QLineEdit*>(QStringLiteral("1304"))->text(), RawRecoveryDialog::defaultSettingsPath());
    // The progress bar stays hidden before any run.
    EXPECT_FALSE(raw->findChild<QWidget*>(QStringLiteral("1027"))->isVisibleTo(raw));

    parse(raw);
    EXPECT_EQ(dialogs.messages.back(), "Scanning processing done.Select save button to save the data..");
    EXPECT_EQ(raw->statusText(), "Processing done");
    CXHtmlTree& tree = raw->resultTree();
    EXPECT_EQ(tree.itemText(raw->rootItem()), "RAW RECOVERY ");
    std::string images;
    std::vector<TreeItem> found = files(raw, "Images", &images);
    // The outsider PNG lies before the partition, so only two pictures count.
    ASSERT_EQ(found.size(), 2u) << "the picture before the partition is not in the volume";
    EXPECT_EQ(images, "Images (2)");

    // A click on the category's label lists its files.
    TreeItem category = tree.parentItem(found[0]);
    raw->labelClicked(category);
    auto* fileList = raw->findChild<QTableWidget*>(QStringLiteral("1281"));
    ASSERT_EQ(fileList->rowCount(), 2);
    // The list keeps the tree's order.
    EXPECT_EQ(fileList->item(0, 0)->text().toStdString(), tree.itemText(found[0]));

    // A Stop pressed once the carve is over does not hold back the save.
    press(raw, "1248");
    // Ticking the root selects every found file.
    tree.setCheck(raw->rootItem(), true);
    test::TempDir out;
    // The scripted dialogs answer the folder prompt with this path.
    dialogs.folder = out.path();
    press(raw, "1252");
    raw->waitForWorker();
    settle();
    EXPECT_EQ(dialogs.messages.back(), "work done");
    // The folder names come from the tree texts, without the root text's trailing blank.
    EXPECT_EQ(savedContents(out.path() / "RAW RECOVERY" / "Images (2)"), (std::set<std::string>{png, jpeg}));
    // The page stays with what it found, and sums the save up.
    EXPECT_TRUE(raw->isVisible());
    EXPECT_FALSE(list->isVisible());
    const std::string summary = raw->saveSummary()->text().toStdString();
    EXPECT_EQ(summary.rfind("Saved ", 0), 0u) << summary;
    EXPECT_NE(summary.find((out.path() / "RAW RECOVERY").string()), std::string::npos) << summary;
    auto* bar = raw->findChild<QProgressBar*>(QStringLiteral("1027"));
    EXPECT_EQ(bar->value(), bar->maximum()) << "the bar ends full";

    // Again without a second parse, ticking one file of a category that stays unticked:
    // exactly that file is saved.
    tree.setCheck(raw->rootItem(), false);
    found = files(raw, "Images");
    ASSERT_EQ(found.size(), 2u);
    // found[1] may be either picture, so either one is accepted below.
    raw->resultTree().setCheck(found[1], true);
    test::TempDir one;
    dialogs.folder = one.path();
    press(raw, "1252");
    raw->waitForWorker();
    settle();
    std::set<std::string> saved = savedContents(one.path() / "RAW RECOVERY" / "Images (2)");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_TRUE(saved.count(png) || saved.count(jpeg));
    EXPECT_EQ(raw->saveSummary()->text().toStdString().rfind("Saved 1 file (", 0), 0u);
}

TEST_F(RawRoad, NothingElseStartsWhileTheCarveRunsAndBackWaitsForIt) {
    PopulateDriveDlg* list = partitionList();
    ASSERT_NE(list, nullptr);
    RawRecoveryDialog* raw = rawPage(list);
    ASSERT_NE(raw, nullptr);

    // Held at its first step, the carve is certainly running while the buttons are looked at.
    raw->pauseGate().pause();
    press(raw, "1238");
    ASSERT_TRUE(raw->workerRunning());
    EXPECT_EQ(raw->statusText(), "Processing.....");
    for (const char* id : {"1238", "1282", "1252", "1237", "1229"})
        EXPECT_FALSE(enabled(raw, id)) << id;
    for (const char* id : {"1027", "1060", "1250", "1248"})
        EXPECT_TRUE(raw->findChild<QWidget*>(QLatin1String(id))->isVisibleTo(raw)) << id;
    size_t before = dialogs.messages.size();
    press(raw, "1229");  // Back
    press(raw, "1252");  // Save
    settle();
    EXPECT_TRUE(raw->isVisible());
    EXPECT_FALSE(list->isVisible());
    // No new message shows that Save did nothing while the carve ran.
    EXPECT_EQ(dialogs.messages.size(), before);

    press(raw, "1250");  // Resume
    raw->waitForWorker();
    settle();
    for (const char* id : {"1238", "1282", "1252", "1237", "1229"})
        EXPECT_TRUE(enabled(raw, id)) << id;
    ASSERT_EQ(files(raw, "Images").size(), 2u);

    // Each Parse starts from an empty tree and list.
    raw->labelClicked(raw->resultTree().parentItem(files(raw, "Images")[0]));
    raw->pauseGate().pause();
    press(raw, "1238");
    // Checked while the new run is still held, before it has found anything.
    EXPECT_EQ(raw->findChild<QTableWidget*>(QStringLiteral("1281"))->rowCount(), 0);
    EXPECT_TRUE(files(raw, "Images").empty());
    press(raw, "1250");
    raw->waitForWorker();
    settle();
    EXPECT_EQ(files(raw, "Images").size(), 2u);

    press(raw, "1229");
    EXPECT_TRUE(list->isVisible());
    // The page is deleted later, so deferred deletes are run before its absence is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(list->findChildren<RawRecoveryDialog*>().isEmpty());
}

TEST_F(RawRoad, AStoppedOrAbandonedRunEnds) {
    PopulateDriveDlg* list = partitionList();
    ASSERT_NE(list, nullptr);
    RawRecoveryDialog* raw = rawPage(list);
    ASSERT_NE(raw, nullptr);

    // A save held at its first step: the page is locked until Stop ends it.
    parse(raw);
    raw->resultTree().setCheck(raw->rootItem(), true);
    test::TempDir out;
    dialogs.folder = out.path();
    // Paused first, the save is held at its first step and certainly still running.
    raw->pauseGate().pause();
    press(raw, "1252");
    ASSERT_TRUE(raw->saving());
    for (const char* id : {"1251", "1281", "1238", "1282", "1252", "1237", "1229"})
        EXPECT_FALSE(enabled(raw, id)) << id;
    EXPECT_TRUE(raw->findChild<QWidget*>(QStringLiteral("1248"))->isVisibleTo(raw));
    press(raw, "1248");
    raw->waitForWorker();
    settle();
    EXPECT_TRUE(enabled(raw, "1229"));

    raw->pauseGate().pause();
    press(raw, "1238");
    // Paused: only Resume is offered.
    EXPECT_FALSE(enabled(raw, "1060"));
    EXPECT_TRUE(enabled(raw, "1250"));
    // waitForWorker returns only if Stop also ends a worker held by the pause.
    press(raw, "1248");  // Stop while paused
    raw->waitForWorker();
    settle();
    EXPECT_TRUE(enabled(raw, "1229"));
    // A stopped parse says so, not that it is done.
    EXPECT_EQ(raw->statusText().toStdString().rfind("Stopped: ", 0), 0u) << raw->statusText().toStdString();
    EXPECT_EQ(dialogs.messages.back().rfind("Stopped: ", 0), 0u) << dialogs.messages.back();
    EXPECT_NE(dialogs.messages.back().find(" files found so far"), std::string::npos);

    // The page closed under a paused carve: its worker ends with it.
    raw->pauseGate().pause();
    press(raw, "1238");
    ASSERT_TRUE(raw->workerRunning());
    // Deleting the page must end its paused worker; the test goes on only once the delete returns.
    delete raw;
    EXPECT_TRUE(list->findChildren<RawRecoveryDialog*>().isEmpty());
}

TEST_F(RawRoad, SettingsFilesThatCannotBeUsed) {
    PopulateDriveDlg* list = partitionList();
    ASSERT_NE(list, nullptr);
    RawRecoveryDialog* raw = rawPage(list);
    ASSERT_NE(raw, nullptr);
    // "Setting" opens the signature settings dialog over the page, modal.
    QString opened;
    // Press blocks while the modal dialog runs, so this zero-delay timer fires inside the dialog's
    // event loop and closes it. If no modal opens, opened stays empty.
    QTimer::singleShot(0, [&] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            opened = modal->objectName();
            if (auto* d = qobject_cast<QDialog*>(modal))
                d->reject();
        }
    });
    press(raw, "1282");
    EXPECT_EQ(opened, QStringLiteral("155"));

    auto* path = raw->findChild<QLineEdit*>(QStringLiteral("1304"));
    std::filesystem::path shortFile = dir.path() / "short.bin";
    // 170 bytes, shorter than one record by the case label.
    std::ofstream(shortFile, std::ios::binary) << std::string(170, 'x');
    struct Case {
        const char* label;
        std::filesystem::path file;
        const char* message;
        bool pathKept;
    } cases[] = {
        {"missing", dir.path() / "missing.bin", "can not open file", true},
        {"shorter than a record", shortFile, "not a valid file..", false},
    };
    // Each file is picked through the scripted dialog, then Parse is pressed. No worker starts,
    // and the page stays usable. A missing file keeps its path, and a short one has it cleared.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        dialogs.file = c.file;
        press(raw, "1237");
        EXPECT_EQ(path->text().toStdString(), c.file.string());
        dialogs.messages.clear();
        press(raw, "1238");
        EXPECT_FALSE(raw->workerRunning());
        ASSERT_FALSE(dialogs.messages.empty());
        EXPECT_EQ(dialogs.messages[0], c.message);
        EXPECT_EQ(raw->statusText(), "Processing done");
        EXPECT_TRUE(enabled(raw, "1229"));
        EXPECT_EQ(path->text().isEmpty(), !c.pathKept);
    }

    // Nothing ticked, nothing saved.
    dialogs.messages.clear();
    press(raw, "1252");
    // Nothing has been parsed, so nothing is ticked.
    EXPECT_EQ(dialogs.messages, std::vector<std::string>{"Please Select item from tree to save"});

    // A volume of no size is not carved.
    list->clickRow(0);
    list->findChild<QCheckBox*>(QStringLiteral("1131"))->setChecked(true);
    list->findChild<QLineEdit*>(QStringLiteral("1149"))->setText(QStringLiteral("2048"));
    auto* treatAs = list->findChild<QComboBox*>(QStringLiteral("1152"));
    treatAs->setCurrentIndex(treatAs->findText(QStringLiteral("RAW")));
    press(raw, "1229");
    press(list, "1046");
    auto* empty = qobject_cast<RawRecoveryDialog*>(list->successor());
    ASSERT_NE(empty, nullptr);
    dialogs.messages.clear();
    press(empty, "1238");
    EXPECT_EQ(dialogs.messages, std::vector<std::string>{"zero size volume.."});
    EXPECT_FALSE(empty->workerRunning());
}

TEST_F(RawRoad, SignaturesAddedToTheDefaultFileAreFoundWithTheShippedOnes) {
    std::filesystem::path file = dir.path() / "FileSetting.txt";
    // The shipped signatures are copied to a temporary file, which becomes the default settings
    // path.
    std::vector<uint8_t> shipped = carve::defaultSignatureFileBytes();
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(shipped.data()),
                                                std::streamsize(shipped.size()));
    struct Restore {
        // The destructor restores the default path however the test ends, early ASSERT returns
        // included.
        ~Restore() { RawRecoveryDialog::setDefaultSettingsPath({}); }
    } restore;
    RawRecoveryDialog::setDefaultSettingsPath(QString::fromStdString(file.string()));
    {
        std::fstream f(disk, std::ios::in | std::ios::out | std::ios::binary);
        // At 3 MiB into the volume: "ZZZ!" (5A 5A 5A 21) followed by 1020 bytes, 1024 in all,
        // matching the signature and size entered below.
        f.seekp(std::streamoff(kVolumeStart + 3 * (1 << 20)));
        f << "ZZZ!" << std::string(1020, 'z');
    }
    PopulateDriveDlg* list = partitionList();
    ASSERT_NE(list, nullptr);
    RawRecoveryDialog* raw = rawPage(list);
    ASSERT_NE(raw, nullptr);

    // The user's own type, added to the default file with the settings dialog.
    RawSettingDlg settings(dialogs, raw);
    dialogs.file = file;
    // Opens the file through the scripted dialog.
    settings.findChild<QPushButton*>(QStringLiteral("1229"))->click();
    settings.findChild<QLineEdit*>(QStringLiteral("1292"))->setText(QStringLiteral("zzz"));
    settings.findChild<QLineEdit*>(QStringLiteral("1293"))->setText(QStringLiteral("5A,5A,5A,21"));
    settings.findChild<QLineEdit*>(QStringLiteral("1299"))->setText(QStringLiteral("1024"));
    settings.findChild<QLineEdit*>(QStringLiteral("1300"))->setText(QStringLiteral("Mine"));
    settings.findChild<QPushButton*>(QStringLiteral("1269"))->click();
    EXPECT_EQ(dialogs.messages.back(), "everything initialized well.....");

    parse(raw);
    // The shipped types are still found beside the added one.
    EXPECT_EQ(files(raw, "Images").size(), 2u);
    std::string mine;
    EXPECT_EQ(files(raw, "Mine", &mine).size(), 1u);
    EXPECT_EQ(mine, "Mine (1)");
}

} // namespace
