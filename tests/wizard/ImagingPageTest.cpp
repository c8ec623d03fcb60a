// Imaging from the wizard: a drive copied once into an image with its map, Pause, Resume and
// Stop on the way, and the wizard going on with the image.
#include "../app/QtTestApp.h"

#include "Fixtures.h"
#include "app/CKestrumApp.h"
#include "app/DriveParsingModes.h"
#include "app/ImageDriveDlg.h"
#include "app/Physical_DriveDialog.h"
#include "app/PopulateDriveDlg.h"
#include "disk/MappedReadSeek.h"
#include "ui/MapBar.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <typeinfo>

using namespace velmora;
using imaging::BlockState;

namespace {

// The disk image as a failing disk would serve it: chosen ranges fail, and reads wait while
// the gate is closed, so a test can act while a run is under way.
class GatedDisk final : public readWriteInterface {
  public:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = true;
        int waiting = 0;                              // reads held at the gate now
        std::vector<std::pair<int64_t, int64_t>> bad; // start, size
    };
    explicit GatedDisk(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    bool open(const std::string& path) override {
        bool ok = file_.open(path);
        length = file_.length;
        lastError = file_.lastError;
        return ok;
    }
    uint32_t readPrefix(int64_t offset, void* destination, uint32_t count) override {
        {
            std::unique_lock lock(shared_->mutex);
            ++shared_->waiting;
            shared_->changed.notify_all();
            shared_->changed.wait(lock, [&] { return shared_->open; });
            --shared_->waiting;
        }
        int64_t good = count;
        for (const auto& [start, size] : shared_->bad)
            if (offset < start + size && start < offset + int64_t(count))
                good = std::min(good, std::max<int64_t>(0, start - offset));
        uint32_t got = file_.readPrefix(offset, destination, uint32_t(good));
        if (got < count)
            lastError = EIO;
        return got;
    }

  private:
    std::shared_ptr<Shared> shared_;
    FileReadSeek file_;
};

template <typename T> T* child(QWidget* page, const char* id) {
    T* w = page->findChild<T*>(QLatin1String(id));
    EXPECT_NE(w, nullptr) << "no control " << id;
    return w;
}

void settle() {
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Which of the run's buttons can be pressed: pause, resume, stop, open, back.
std::string offered(ImageDriveDlg* page) {
    std::string out;
    for (const char* id : {"pauseImaging", "resumeImaging", "stopImaging", "openImage", "imageBack"})
        out += child<QPushButton>(page, id)->isEnabled() ? '1' : '0';
    return out;
}

std::string stateText(ImageDriveDlg* page) {
    return child<QLabel>(page, "imageState")->text().toStdString();
}

std::vector<uint8_t> bytes(const std::filesystem::path& file, int64_t from, int64_t count) {
    std::vector<uint8_t> out(static_cast<size_t>(count));
    std::ifstream in(file, std::ios::binary);
    in.seekg(from);
    in.read(reinterpret_cast<char*>(out.data()), count);
    out.resize(size_t(in.gcount()));
    return out;
}

bool sameBytes(const std::filesystem::path& a, const std::filesystem::path& b, int64_t from, int64_t to) {
    for (int64_t at = from; at < to; at += 4 << 20) {
        int64_t n = std::min<int64_t>(4 << 20, to - at);
        if (bytes(a, at, n) != bytes(b, at, n))
            return false;
    }
    return true;
}

class Imaging : public ::testing::Test {
  protected:
    Imaging() {
        test::qtApp();
        AppOptions o;
        o.lockName = "imaging-test-" + std::to_string(getpid());
        o.dialogs = &dialogs;
        o.exitProcess = [](int) {};
        app = std::make_unique<CKestrumApp>(std::move(o));
        ImageDriveDlg::setSourceOpener(
            [this](const std::string&) { return std::make_unique<GatedDisk>(disk); });
    }
    ~Imaging() override {
        {
            std::lock_guard lock(disk->mutex);
            disk->open = true;
        }
        disk->changed.notify_all();
        first.reset();
        settle();
        ImageDriveDlg::setSourceOpener({});
    }

    Physical_DriveDialog* start(const std::filesystem::path& image) {
        app->setImageArguments({image.string()});
        first = std::make_unique<Physical_DriveDialog>(*app, nullptr);
        first->setSources(
            {[] { return std::vector<PhysicalDrive>{}; }, [] { return std::vector<MountedVolume>{}; }});
        EXPECT_TRUE(first->initPage());
        first->show();
        return first.get();
    }

    void closeGate() {
        std::lock_guard lock(disk->mutex);
        disk->open = false;
    }
    void openGate() {
        {
            std::lock_guard lock(disk->mutex);
            disk->open = true;
        }
        disk->changed.notify_all();
    }
    // Until a read of the run waits at the closed gate.
    bool readHeld() {
        std::unique_lock lock(disk->mutex);
        return disk->changed.wait_for(lock, std::chrono::seconds(20), [&] { return disk->waiting > 0; });
    }

    ScriptedDialogs dialogs;
    std::shared_ptr<GatedDisk::Shared> disk = std::make_shared<GatedDisk::Shared>();
    std::unique_ptr<CKestrumApp> app;
    std::unique_ptr<Physical_DriveDialog> first;
};

} // namespace

// "Image this drive..." on the drive page: the image and map files, a run paused and resumed
// through a range of bad sectors, the map drawn, and "Open the image" going on with the image
// read through its map.
TEST_F(Imaging, DriveImagedPausedAndResumedThenOpened) {
    VELMORA_REQUIRE_FIXTURE(sample, "sample-disk.img");
    const int64_t size = int64_t(std::filesystem::file_size(sample));
    // 40 sectors in the middle of the NTFS volume fail.
    const int64_t badStart = 20 << 20, badSize = 40 * 512;
    disk->bad = {{badStart, badSize}};
    test::TempDir out;
    const std::filesystem::path image = out.path() / "copy.img";

    Physical_DriveDialog* drives = start(sample);
    auto* imageDrive = child<QPushButton>(drives, "imageDrive");
    EXPECT_EQ(imageDrive->text(), "Image this drive...");
    ASSERT_TRUE(imageDrive->isEnabled());
    imageDrive->click();
    QPointer<ImageDriveDlg> page = qobject_cast<ImageDriveDlg*>(drives->successor());
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(page->isVisible());
    EXPECT_FALSE(drives->isVisible());
    EXPECT_TRUE(child<QLabel>(page, "imageSource")->text().contains(QString::fromStdString(sample.string())));

    // Start without an image file asks for one; the map follows the image file.
    child<QPushButton>(page, "startImaging")->click();
    ASSERT_EQ(dialogs.messages.size(), 1u);
    EXPECT_EQ(dialogs.messages[0], "Please choose the file the image is written to.");
    EXPECT_FALSE(page->onProgressPane());
    dialogs.file = image;
    child<QPushButton>(page, "browseImageFile")->click();
    EXPECT_EQ(child<QLineEdit>(page, "mapFile")->text().toStdString(), image.string() + ".map");

    closeGate();
    child<QPushButton>(page, "startImaging")->click();
    ASSERT_TRUE(page->onProgressPane());
    ASSERT_TRUE(readHeld());
    EXPECT_EQ(offered(page), "10100"); // Pause and Stop
    EXPECT_EQ(stateText(page), "Imaging...");
    child<QPushButton>(page, "pauseImaging")->click();
    EXPECT_EQ(offered(page), "01100"); // Resume and Stop
    EXPECT_EQ(stateText(page), "Paused. The map is saved; Resume goes on.");
    openGate();
    // Paused after the held read: the map on disk says what it rescued.
    Mapfile saved;
    std::string why;
    for (int i = 0; i < 200 && !(readMapfile(image.string() + ".map", saved, why) &&
                                 saved.totals().of(MapStatus::Finished) > 0);
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_GT(saved.totals().of(MapStatus::Finished), 0);
    EXPECT_LT(saved.totals().of(MapStatus::Finished), size);
    EXPECT_TRUE(page->running());
    child<QPushButton>(page, "resumeImaging")->click();
    EXPECT_EQ(offered(page), "10100");
    page->waitForWorker();
    settle();

    EXPECT_EQ(offered(page), "00011"); // Open the image, Back
    EXPECT_EQ(page->result().end, imaging::ImageResult::End::Finished);
    EXPECT_EQ(page->result().stats.bad, badSize);
    EXPECT_EQ(stateText(page),
              "Imaging finished: 20.00 KiB in 1 bad area could not be read; the map marks them, and "
              "they read as unreadable from the image.");
    // The map: exactly the failing sectors bad, all else rescued; the image equals the disk
    // outside them.
    ASSERT_TRUE(readMapfile(image.string() + ".map", saved, why)) << why;
    EXPECT_EQ(saved.totals().of(MapStatus::Bad), badSize);
    EXPECT_EQ(saved.totals().of(MapStatus::Finished), size - badSize);
    EXPECT_EQ(saved.statusAt(badStart), MapStatus::Bad);
    EXPECT_EQ(saved.statusAt(badStart + badSize), MapStatus::Finished);
    EXPECT_EQ(int64_t(std::filesystem::file_size(image)), size);
    EXPECT_TRUE(sameBytes(sample, image, 0, badStart));
    EXPECT_TRUE(sameBytes(sample, image, badStart + badSize, size));
    // The bar: the block holding the bad sectors is red, every other one rescued.
    const auto& blocks = page->mapBar()->blocks();
    ASSERT_EQ(blocks.size(), size_t(MapBar::kColumns * 8));
    size_t badBlock = size_t(badStart * int64_t(blocks.size()) / size);
    for (size_t i = 0; i < blocks.size(); ++i)
        EXPECT_EQ(blocks[i], i == badBlock ? BlockState::Bad : BlockState::Good) << i;

    // Open the image: listed on the drive page with its map and the wizard goes on with it.
    child<QPushButton>(page, "openImage")->click();
    settle();
    EXPECT_TRUE(page.isNull());
    auto* modes = qobject_cast<DriveParsingModes*>(drives->successor());
    ASSERT_NE(modes, nullptr);
    EXPECT_TRUE(modes->isVisible());
    EXPECT_EQ(modes->devicePath(), image.string());
    ASSERT_NE(drives->selectedDrive(), nullptr);
    EXPECT_EQ(drives->selectedDrive()->devicePath, image.string());
    const readWriteInterface* reader = app->session.reader.get();
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(typeid(*reader), typeid(MappedReadSeek));
    child<QPushButton>(modes, "1229")->click();
    auto* list = qobject_cast<PopulateDriveDlg*>(modes->successor());
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->volumes().size(), 2u);
    std::vector<uint8_t> sector(512);
    EXPECT_FALSE(app->session.reader->readAbsolute(badStart, sector.data(), 512));
    EXPECT_TRUE(app->session.reader->readAbsolute(badStart + badSize, sector.data(), 512));
}

// "Image this volume..." in the partition list's row menu: a run stopped early keeps its map,
// Back and Start continue it, and the finished image is the volume alone.
TEST_F(Imaging, VolumeStoppedThenContinuedFromItsMap) {
    VELMORA_REQUIRE_FIXTURE(sample, "sample-disk.img");
    test::TempDir out;
    const std::filesystem::path image = out.path() / "ntfs.img", map = out.path() / "ntfs.map";

    Physical_DriveDialog* drives = start(sample);
    child<QPushButton>(drives, "1003")->click();
    auto* modes = qobject_cast<DriveParsingModes*>(drives->successor());
    ASSERT_NE(modes, nullptr);
    child<QPushButton>(modes, "1229")->click();
    auto* list = qobject_cast<PopulateDriveDlg*>(modes->successor());
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->volumes().size(), 2u);
    int ntfsRow = -1;
    auto* table = child<QTableWidget>(list, "1031");
    for (int r = 0; r < table->rowCount(); ++r)
        if (table->item(r, PopulateDriveDlg::kFileSystemColumn)->text() == "NTFS")
            ntfsRow = r;
    ASSERT_GE(ntfsRow, 0);
    QMenu* menu = list->rowMenu(ntfsRow);
    QStringList texts;
    for (QAction* a : menu->actions())
        texts << a->text();
    EXPECT_EQ(texts, (QStringList{"Image this drive...", "Image this volume..."}));
    for (QAction* a : menu->actions())
        EXPECT_TRUE(a->isEnabled());
    menu->findChild<QAction*>(QStringLiteral("imageVolume"))->trigger();
    delete menu;
    QPointer<ImageDriveDlg> page = qobject_cast<ImageDriveDlg*>(list->successor());
    ASSERT_NE(page, nullptr);
    const int64_t start = 2048 * 512, size = 81920 * 512;
    EXPECT_EQ(page->source().offset, start);
    EXPECT_EQ(page->source().size, size);

    // A map chosen apart from the image; a run stopped while its first read waits.
    page->setImageFile(image.string());
    page->setMapFile(map.string());
    page->setImageFile(image.string());
    EXPECT_EQ(page->mapFile(), map.string());
    closeGate();
    child<QPushButton>(page, "startImaging")->click();
    ASSERT_TRUE(readHeld());
    child<QPushButton>(page, "stopImaging")->click();
    EXPECT_EQ(offered(page), "00000");
    EXPECT_EQ(stateText(page), "Stopping...");
    openGate();
    page->waitForWorker();
    settle();
    EXPECT_EQ(page->result().end, imaging::ImageResult::End::Stopped);
    EXPECT_EQ(offered(page), "00011");
    EXPECT_EQ(stateText(page),
              "Imaging stopped. Start it again with the same map to continue where it stopped.");
    Mapfile saved;
    std::string why;
    ASSERT_TRUE(readMapfile(map, saved, why)) << why;
    const int64_t first = saved.totals().of(MapStatus::Finished);
    EXPECT_GT(first, 0);
    EXPECT_LT(first, size);
    EXPECT_EQ(page->mapBar()->blocks().back(), BlockState::NotTried);

    // Back to the files: the page says the run continues, and it does.
    child<QPushButton>(page, "imageBack")->click();
    EXPECT_FALSE(page->onProgressPane());
    EXPECT_TRUE(child<QLabel>(page, "mapHint")->text().contains("continues where it stopped"));
    child<QPushButton>(page, "startImaging")->click();
    page->waitForWorker();
    settle();
    EXPECT_EQ(page->result().end, imaging::ImageResult::End::Finished);
    EXPECT_EQ(page->result().stats.rescued, size);
    ASSERT_TRUE(readMapfile(map, saved, why)) << why;
    EXPECT_EQ(saved.totals().of(MapStatus::Finished), size);
    EXPECT_EQ(int64_t(std::filesystem::file_size(image)), size);
    for (int64_t at = 0; at < size; at += 4 << 20)
        ASSERT_EQ(bytes(image, at, std::min<int64_t>(4 << 20, size - at)),
                  bytes(sample, start + at, std::min<int64_t>(4 << 20, size - at)))
            << at;

    // Opened, the image is one bare NTFS volume, read through the map chosen with it.
    child<QPushButton>(page, "openImage")->click();
    settle();
    auto* next = qobject_cast<DriveParsingModes*>(drives->successor());
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->devicePath(), image.string());
    const readWriteInterface* reader = app->session.reader.get();
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(typeid(*reader), typeid(MappedReadSeek));
    child<QPushButton>(next, "1229")->click();
    auto* again = qobject_cast<PopulateDriveDlg*>(next->successor());
    ASSERT_NE(again, nullptr);
    ASSERT_EQ(again->volumes().size(), 1u);
    EXPECT_EQ(again->volumes()[0].fsName, "NTFS");
}

// What Start refuses before anything is written.
TEST_F(Imaging, StartRefusesTheSourceItselfAndAsksBeforeOverwriting) {
    VELMORA_REQUIRE_FIXTURE(sample, "sample-disk.img");
    test::TempDir out;
    const std::filesystem::path existing = out.path() / "old.img";
    std::ofstream(existing) << "an older file";
    Physical_DriveDialog* drives = start(sample);
    child<QPushButton>(drives, "imageDrive")->click();
    auto* page = qobject_cast<ImageDriveDlg*>(drives->successor());
    ASSERT_NE(page, nullptr);

    page->setImageFile(sample.string());
    child<QPushButton>(page, "startImaging")->click();
    ASSERT_EQ(dialogs.messages.size(), 1u);
    EXPECT_NE(dialogs.messages[0].find("is the SOURCE itself"), std::string::npos) << dialogs.messages[0];

    page->setImageFile(existing.string());
    dialogs.answers = {false};
    child<QPushButton>(page, "startImaging")->click();
    ASSERT_EQ(dialogs.messages.size(), 2u);
    EXPECT_NE(dialogs.messages[1].find("exists and has no map beside it"), std::string::npos)
        << dialogs.messages[1];
    EXPECT_FALSE(page->onProgressPane());
    EXPECT_EQ(bytes(existing, 0, 100).size(), std::string("an older file").size());

    // Back returns to the drive page.
    child<QPushButton>(page, "imageBack")->click();
    settle();
    EXPECT_TRUE(drives->isVisible());
}
