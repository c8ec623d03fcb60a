// The raw recovery page: finds files in the chosen volume by their signatures (no file system
// needed), shows them by category in a tree with check boxes, and saves the ticked ones below
// "RAW RECOVERY" in a folder of the user's choice.
#pragma once

#include "app/PageWorker.h"
#include "app/WizardPage.h"
#include "carve/Carver.h"
#include "carve/RawSave.h"
#include "host/Host.h"
#include "partition/VolumeInfo.h"
#include "scan/CXHtmlTree.h"

#include <QString>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTableWidget;

namespace velmora {

class PostedProgress;
class PreviewPane;
class SaveSummaryPanel;

class CXHtmlTreeWidget;

class RawRecoveryDialog : public WizardPage {
    Q_OBJECT
public:
    RawRecoveryDialog(CKestrumApp& app, QWidget* parent, VolumeInfo volume);
    ~RawRecoveryDialog() override;

    bool initPage() override;

    // Where "Load Default Items" and the path edit start: the settings file beside the program.
    static QString defaultSettingsPath();
    // Puts the default settings file elsewhere (empty: beside the program again).
    static void setDefaultSettingsPath(const QString& path);

    void onChooseSettings();  // "..."
    void onSetting();         // "Setting": the signature settings dialog, modal
    void onParse();
    void onPause();
    void onResume();
    void onStop();
    void onSave();
    void labelClicked(TreeItem item);

    // State for the other handlers and the tests.
    bool workerRunning() const { return worker_.running(); }
    // A carve or save runs, or its end has not been handled yet.
    bool busy() const { return carving_ || saving_; }
    bool carving() const { return carving_; }
    bool saving() const { return saving_; }
    void waitForWorker();
    CXHtmlTree& resultTree() { return model_; }
    TreeItem rootItem() const { return root_; }
    const carve::Carver* carver() const { return carver_.get(); }
    QString statusText() const;
    SaveSummaryPanel* saveSummary() const { return summary_; }
    PauseGate& pauseGate() { return pause_; }
    QTableWidget* fileList() const { return list_; }
    PreviewPane* previewPane() const { return preview_; }
    // Shows or hides the preview pane (kept in the settings for the next time).
    void setPreviewShown(bool shown);
    // Previews the file list's current row, unless a carve or save reads the volume.
    void previewCurrent();

signals:
    void workerFinished();

private:
    void buildControls();
    void startWorker(std::function<void()> body);
    void setProgressVisible(bool visible);
    void showPauseState();
    void setStatus(const QString& text);
    void clearResults();
    bool loadTypes();
    void buildCategories();
    void fileFound(const carve::CarvedFile& file, size_t index);
    void finishCarve(carve::CarveSummary summary);
    void finishSave(carve::RawSaveSummary summary);
    void setBusyControls(bool busy);
    std::vector<size_t> checkedFiles() const;
    QString formatText(const carve::CarvedFile& f) const;

    VolumeInfo volume_;
    VolumeView view_;
    CXHtmlTree model_;
    TreeItem root_ = kTreeRoot;
    // Category text to its tree item and count; written by the carving thread while it runs.
    struct Category {
        TreeItem item = kTreeRoot;
        uint64_t count = 0;
    };
    std::map<std::string, Category> categories_;
    std::unique_ptr<carve::Carver> carver_;
    std::vector<carve::SignatureType> types_;
    std::unique_ptr<PostedProgress> progress_;
    PauseGate pause_;
    std::atomic<bool> stopFlag_{false};
    bool carving_ = false;
    bool saving_ = false;
    PageWorker worker_;
    std::filesystem::path outputFolder_;

    QLineEdit* settingsPath_ = nullptr;
    QPushButton* chooseSettings_ = nullptr;
    QPushButton* parse_ = nullptr;
    QCheckBox* loadDefault_ = nullptr;
    QPushButton* setting_ = nullptr;
    CXHtmlTreeWidget* tree_ = nullptr;
    QTableWidget* list_ = nullptr;
    QProgressBar* progressBar_ = nullptr;
    QPushButton* pauseButton_ = nullptr;
    QPushButton* resume_ = nullptr;
    QPushButton* stop_ = nullptr;
    QLabel* status_ = nullptr;
    SaveSummaryPanel* summary_ = nullptr;
    QPushButton* back_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* previewButton_ = nullptr;
    PreviewPane* preview_ = nullptr;
};

} // namespace velmora
