// The preview pane on the scan results page and the raw recovery page, on a volume made by the
// real tools: pictures, texts in three encodings and binary bytes, read into memory only.
#include "../app/QtTestApp.h"
#include "Fixtures.h"

#include "app/CKestrumApp.h"
#include "app/PreviewPane.h"
#include "app/RawRecoveryDialog.h"
#include "app/VolumeScanDlg.h"
#include "disk/readWriteInterface.h"
#include "ui/CCheckListCtrl.h"

#include <QCoreApplication>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTableWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>

using namespace velmora;
namespace stdfs = std::filesystem;

// Every open of a file for writing made by a thread other than the test's own while watched:
// the preview's reads run on such a thread, and a parser's save writes through these calls.
namespace {
// While false, noteOpen records nothing; the first test turns it on only around the preview reads
// and the probe.
std::atomic<bool> gWatching{false};
// Set in the fixture constructor; opens made on this thread, the test's own, are never recorded.
std::thread::id gMainThread;
// Guards gWrittenPaths, since several worker threads may open files at the same time.
std::mutex gOpenedMutex;
std::vector<std::string> gWrittenPaths;

// Records a path only while watching, only off the test's thread, and only when the flags ask to
// write, create or truncate. A read-only open has none of these bits set and is skipped. A null
// path is recorded as "?" so it still counts.
void noteOpen(const char* path, int flags) {
    if (!gWatching.load() || std::this_thread::get_id() == gMainThread)
        return;
    if ((flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) == 0)
        return;
    std::lock_guard lock(gOpenedMutex);
    gWrittenPaths.push_back(path ? path : "?");
}

// RTLD_NEXT finds the next definition of the symbol after this object's own, so each wrapper
// forwards to the C library instead of calling itself.
template <typename F> F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The mode argument is passed only with O_CREAT or O_TMPFILE, so it is read only then; otherwise 0
// is forwarded. It is read as int because variadic arguments are promoted.
mode_t modeArgument(int flags, va_list ap) {
    return (flags & (O_CREAT | O_TMPFILE)) ? mode_t(va_arg(ap, int)) : 0;
}
} // namespace

extern "C" {
// C linkage makes calls to open from anywhere in the process, worker threads included, land here;
// the open is noted and then forwarded with the same flags and mode.
int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = modeArgument(flags, ap);
    va_end(ap);
    noteOpen(path, flags);
    return real<int (*)(const char*, int, ...)>("open")(path, flags, mode);
}
// The 64-bit variant is wrapped the same way, since a library may call it instead of open.
int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = modeArgument(flags, ap);
    va_end(ap);
    noteOpen(path, flags);
    return real<int (*)(const char*, int, ...)>("open64")(path, flags, mode);
}
// Only the path is recorded, so a path relative to the directory descriptor is stored as given.
int openat(int dir, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = modeArgument(flags, ap);
    va_end(ap);
    noteOpen(path, flags);
    return real<int (*)(int, const char*, int, ...)>("openat")(dir, path, flags, mode);
}
int openat64(int dir, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = modeArgument(flags, ap);
    va_end(ap);
    noteOpen(path, flags);
    return real<int (*)(int, const char*, int, ...)>("openat64")(dir, path, flags, mode);
}
// creat behaves as an open with create, write-only and truncate, so it is noted with exactly those
// flags and always counts as a write.
int creat(const char* path, mode_t mode) {
    noteOpen(path, O_CREAT | O_WRONLY | O_TRUNC);
    return real<int (*)(const char*, mode_t)>("creat")(path, mode);
}
int creat64(const char* path, mode_t mode) {
    noteOpen(path, O_CREAT | O_WRONLY | O_TRUNC);
    return real<int (*)(const char*, mode_t)>("creat64")(path, mode);
}
}

namespace {

// Each test gets the Qt application, a CKestrumApp answering through scripted dialogs, and
// settings kept in a temporary folder.
class Preview : public ::testing::Test {
  protected:
    Preview() {
        test::qtApp();
        gMainThread = std::this_thread::get_id();
        // Settings of these tests stay in a folder of their own.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                           QString::fromStdString(config.path().string()));
        AppOptions o;
        // The process id keeps test processes running side by side from sharing one lock name.
        o.lockName = "preview-test-" + std::to_string(getpid());
        o.dialogs = &dialogs;
        // A no-op, so nothing the app does can end the test process.
        o.exitProcess = [](int) {};
        app = std::make_unique<CKestrumApp>(std::move(o));
    }
    ~Preview() override {
        // The app is destroyed first, while settings still point at the temporary folder; the path
        // then returns to the usual config location.
        app.reset();
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                           QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation));
    }

    // The volume made by the real tools, read as the wizard reads a bare volume image.
    VolumeInfo openVolume(const stdfs::path& image) {
        // The session takes ownership of the reader, and the page reads the image through it.
        auto reader = std::make_unique<FileReadSeek>();
        EXPECT_TRUE(reader->open(image.string()));
        app->session.reader = std::move(reader);
        VolumeInfo v;
        // Start sector 0 and the image's whole size: the image is the bare volume, with no
        // partition table in front of it.
        v.fsName = "FAT16";
        v.volumeId = "0";
        v.startSector = 0;
        v.sizeBytes = stdfs::file_size(image);
        v.sizeText = "16";
        return v;
    }

    // Five rounds of event processing let queued signals from worker threads reach the widgets
    // before anything is checked.
    static void settle() {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }

    test::TempDir config;
    ScriptedDialogs dialogs;
    std::unique_ptr<CKestrumApp> app;
};

// Returns -1 when no row has the name in column 0, which the callers' ASSERT_GE or lookups then
// meet.
int rowNamed(CCheckListCtrl* list, const QString& name) {
    for (int r = 0; r < list->itemCount(); ++r)
        if (list->itemText(r, 0) == name)
            return r;
    return -1;
}

} // namespace

TEST_F(Preview, ResultsPageShowsPicturesTextAndHexAndWritesNoFile) {
    VELMORA_REQUIRE_FIXTURE(dir, "preview-files");
    const stdfs::path image = dir / "volume.img";
    const VolumeInfo volume = openVolume(image);
    VolumeScanDlg page(*app, nullptr, volume, 1);
    ASSERT_TRUE(page.initPage());
    page.show();
    page.waitForWorker();
    settle();
    ASSERT_NE(page.browser(), nullptr);
    // Clicking ROOT fills the file list with its entries, which the cases below select by name.
    page.labelClicked(page.browser()->root());
    CCheckListCtrl* list = page.fileList();
    PreviewPane* pane = page.previewPane();
    ASSERT_NE(pane, nullptr);
    EXPECT_TRUE(pane->isVisible());
    EXPECT_TRUE(page.findChild<QPushButton*>(QStringLiteral("showPreview"))->isChecked());

    const QString greeting = QStringLiteral("Grüße aus Velmora — ünïcödé text.\nSecond line.\n");
    struct Case {
        const char* name;
        PreviewPane::Shown shown;
        const char* caption; // a part of the caption
        QSize picture;
        QString text; // the text shown, or its start
    } cases[] = {
        // Larger than a text preview reads: the picture is read whole.
        {"photo.jpg", PreviewPane::Shown::Picture, "JPEG picture, 800 × 600", {800, 600}, {}},
        {"picture.png", PreviewPane::Shown::Picture, "PNG picture, 240 × 180", {240, 180}, {}},
        {"utf8.txt", PreviewPane::Shown::Text, "Text, UTF-8", {}, greeting},
        {"utf16.txt", PreviewPane::Shown::Text, "Text, UTF-16LE", {}, greeting},
        {"latin1.txt",
         PreviewPane::Shown::Text,
         "Text, Latin-1",
         {},
         QStringLiteral("Grüße, ça va? © Velmora\n")},
        {"long.txt",
         PreviewPane::Shown::Text,
         "Text, UTF-8, first 64",
         {},
         QStringLiteral("line 00000 of a long")},
        {"data.bin", PreviewPane::Shown::Hex, "Hex, first 4", {}, QStringLiteral("00000000  ")},
    };
    // The watch sees a file written by another thread.
    gWrittenPaths.clear();
    // The probe creates a file from a separate thread and must be seen exactly once. This proves
    // the wrappers are active, so the empty list checked at the end means something.
    gWatching = true;
    std::thread([&] { ::close(::open((config.path() / "probe").c_str(), O_CREAT | O_WRONLY, 0600)); }).join();
    ASSERT_EQ(gWrittenPaths.size(), 1u);
    gWrittenPaths.clear();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int row = rowNamed(list, QString::fromUtf8(c.name));
        ASSERT_GE(row, 0);
        // Making a row current starts a preview read; waitForPreview blocks until it has ended.
        list->setCurrentItem(list->topLevelItem(row));
        pane->waitForPreview();
        // On a wrong kind, the pane's message is printed to show why.
        ASSERT_EQ(pane->shown(), c.shown) << pane->message().toStdString();
        EXPECT_TRUE(pane->caption().contains(QString::fromUtf8(c.caption))) << pane->caption().toStdString();
        EXPECT_TRUE(pane->caption().startsWith(QString::fromUtf8(c.name)));
        if (c.shown == PreviewPane::Shown::Picture) {
            EXPECT_EQ(pane->picture().size(), c.picture);
        } else if (c.shown == PreviewPane::Shown::Text && std::string(c.name) != "long.txt") {
            EXPECT_EQ(pane->text(), c.text);
        } else {
            EXPECT_TRUE(pane->text().startsWith(c.text)) << pane->text().left(80).toStdString();
        }
    }
    // Bounded: the long text shows its first 64 KiB, the binary file its first 4 KiB as hex.
    list->setCurrentItem(list->topLevelItem(rowNamed(list, QStringLiteral("long.txt"))));
    pane->waitForPreview();
    // The text is one byte per character, so 64 KiB read gives exactly 65536 characters.
    EXPECT_EQ(pane->text().size(), 65536);
    list->setCurrentItem(list->topLevelItem(rowNamed(list, QStringLiteral("data.bin"))));
    pane->waitForPreview();
    // 4096 bytes at 16 per line give 256 lines, each ending in a newline.
    EXPECT_EQ(pane->text().count(QLatin1Char('\n')), 4096 / 16);

    // A new selection stops the read before it: only the last one is shown.
    list->setCurrentItem(list->topLevelItem(rowNamed(list, QStringLiteral("photo.jpg"))));
    // Selected straight after the photo without waiting, so the picture read is superseded and
    // only the text may end up shown.
    list->setCurrentItem(list->topLevelItem(rowNamed(list, QStringLiteral("utf8.txt"))));
    pane->waitForPreview();
    settle();
    EXPECT_EQ(pane->shown(), PreviewPane::Shown::Text);
    EXPECT_EQ(pane->text(), greeting);
    // Watching ends before the check, so later opens such as writing settings are not counted.
    gWatching = false;
    // Nothing was written: the reads opened no file for writing.
    EXPECT_TRUE(gWrittenPaths.empty()) << gWrittenPaths.front();

    // Hidden, the pane stays hidden on the next results page too.
    page.findChild<QPushButton*>(QStringLiteral("showPreview"))->click();
    EXPECT_FALSE(pane->isVisible());
    // Hiding also stores Preview/Shown as false in the app's settings, which the next page reads.
    EXPECT_FALSE(app->settings().value(QStringLiteral("Preview/Shown")).toBool());
    {
        // Scoped, so this second page is destroyed before the first is used again.
        VolumeScanDlg next(*app, nullptr, volume, 1);
        EXPECT_TRUE(next.previewPane()->isHidden());
        EXPECT_FALSE(next.findChild<QPushButton*>(QStringLiteral("showPreview"))->isChecked());
    }
    page.findChild<QPushButton*>(QStringLiteral("showPreview"))->click();
    EXPECT_TRUE(pane->isVisible());
    pane->waitForPreview();
    // Showing the pane again previews the row that is still current.
    EXPECT_EQ(pane->shown(), PreviewPane::Shown::Text); // the current row again
    EXPECT_EQ(pane->text(), greeting);
}

TEST_F(Preview, RawRecoveryPageShowsTheFoundPictures) {
    VELMORA_REQUIRE_FIXTURE(dir, "preview-files");
    RawRecoveryDialog raw(*app, nullptr, openVolume(dir / "volume.img"));
    ASSERT_TRUE(raw.initPage());
    raw.show();
    raw.findChild<QPushButton*>(QStringLiteral("1238"))->click();
    raw.waitForWorker();
    settle();
    CXHtmlTree& tree = raw.resultTree();
    // kTreeRoot stands for "not found" until a child matches, as the ASSERT_NE checks.
    TreeItem images = kTreeRoot;
    // rfind at position 0 is a prefix test; if several children start with "Images", the last one
    // wins.
    for (TreeItem c : tree.children(raw.rootItem()))
        if (tree.itemText(c).rfind("Images", 0) == 0)
            images = c;
    ASSERT_NE(images, kTreeRoot);
    raw.labelClicked(images);
    QTableWidget* list = raw.fileList();
    // A set collapses repeats, so the found pictures must give exactly these two sizes, whatever
    // their number or order.
    std::set<std::pair<int, int>> sizes;
    for (int row = 0; row < list->rowCount(); ++row) {
        list->setCurrentCell(row, 0);
        raw.previewPane()->waitForPreview();
        ASSERT_EQ(raw.previewPane()->shown(), PreviewPane::Shown::Picture)
            << raw.previewPane()->caption().toStdString();
        sizes.insert({raw.previewPane()->picture().width(), raw.previewPane()->picture().height()});
    }
    EXPECT_EQ(sizes, (std::set<std::pair<int, int>>{{800, 600}, {240, 180}}));
}
