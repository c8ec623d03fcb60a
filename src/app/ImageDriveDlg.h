// Copies a drive (or one of its volumes, or an image) once into an image file with its rescue
// map, so that everything afterwards reads the copy instead of a failing disk. Two panes: the
// choice of image and map files, then the run with its map drawn as blocks; at the end the
// wizard goes on with the image.
#pragma once

#include "app/PageWorker.h"
#include "app/WizardPage.h"
#include "disk/Mapfile.h"
#include "host/Host.h"
#include "imaging/Imager.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QStackedWidget;

namespace velmora {

class MapBar;
class PostedProgress;

class ImageDriveDlg : public WizardPage {
    Q_OBJECT
  public:
    static constexpr int kImageDrive = 160;

    struct Source {
        std::string devicePath; // the drive, partition device or image file read
        std::string text;       // how the page names it
        int64_t offset = 0;     // one volume: where it starts on the device
        int64_t size = 0;       // bytes to image; 0: to the end of the device
        std::string mapPath;    // an image's own rescue map, when not the one beside it
    };

    // Opens the source for reading; a FileReadSeek when left empty (tests put a disk that
    // fails or waits here).
    using SourceOpener = std::function<std::unique_ptr<readWriteInterface>(const std::string& path)>;
    static void setSourceOpener(SourceOpener opener);

    ImageDriveDlg(CKestrumApp& app, QWidget* parent, Source source);
    ~ImageDriveDlg() override;

    bool initPage() override;

    const Source& source() const { return source_; }
    // The map follows the image file ("IMAGE.map") until it is chosen apart.
    void setImageFile(const std::string& path);
    void setMapFile(const std::string& path);
    std::string imageFile() const;
    std::string mapFile() const;

    void onStart();
    void onPause();
    void onResume();
    void onStop();
    // Lists the image (with its map) on the drive page and goes on from there with it.
    void onOpenImage();

    bool running() const { return worker_.running(); }
    // Joins the run and shows its end at once.
    void waitForWorker();
    bool onProgressPane() const;
    const imaging::ImageResult& result() const { return result_; }
    MapBar* mapBar() const { return mapBar_; }

  private:
    void showRunState();
    void showMapHint();
    void showEnd();
    void onBack();

    Source source_;
    int64_t size_ = 0; // bytes to image, known once the source is opened
    std::unique_ptr<readWriteInterface> reader_;
    std::unique_ptr<imaging::FileTarget> target_;
    std::unique_ptr<imaging::FileMapKeeper> keeper_;
    std::unique_ptr<PostedProgress> progress_;
    Mapfile map_;
    imaging::ImageResult result_;
    std::atomic<bool> stop_{false};
    PauseGate pause_;
    PageWorker worker_;
    bool ended_ = false;
    bool mapChosen_ = false; // the map was chosen apart from the image file

    QStackedWidget* panes_;
    QLabel* sourceValue_;
    QLineEdit* imageEdit_;
    QLineEdit* mapEdit_;
    QSpinBox* retries_;
    QLabel* mapHint_;
    MapBar* mapBar_;
    QLabel* legend_;
    QProgressBar* bar_;
    QLabel* state_;
    QLabel* status_;
    QPushButton* start_;
    QPushButton* pauseButton_;
    QPushButton* resumeButton_;
    QPushButton* stopButton_;
    QPushButton* openImage_;
    QPushButton* back_;
};

} // namespace velmora
