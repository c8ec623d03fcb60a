// The scan results page: runs the parser of the chosen volume on a worker thread, shows the
// volume as a lazily filled folder tree with a file list, and saves the ticked files.
#pragma once

#include "app/PageWorker.h"
#include "app/WizardPage.h"
#include "fs/common/VolumeParser.h"
#include "fs/registry/ParserRegistry.h"
#include "host/Host.h"
#include "partition/VolumeInfo.h"
#include "scan/ResultBrowser.h"
#include "scan/RecycleNames.h"
#include "scan/Search.h"
#include "scan/CXHtmlTree.h"
#include "scan/EntryFilter.h"

#include "fs/common/Recoverability.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTreeWidgetItem;

namespace velmora {

class PostedProgress;
class PreviewPane;
class SaveSummaryPanel;
struct SaveResult;

class CCheckListCtrl;
class CXHtmlTreeWidget;

// Deleted files some of whose bytes now belong to others: a paler red than other deleted ones.
constexpr uint32_t kPartlyOverwrittenColor = 0xFF9A9A;
// The file list's column of recoverability estimates.
constexpr int kRecoverabilityColumn = 6;

class VolumeScanDlg : public WizardPage {
    Q_OBJECT
public:
    VolumeScanDlg(CKestrumApp& app, QWidget* parent, VolumeInfo volume, int recoveryMode);
    ~VolumeScanDlg() override;

    // Picks the parser for the volume and starts its scan.
    bool initPage() override;
    // Before initPage: scan with this parser, made for the volume and already searched by the
    // advance options page, instead of making one; `kind` is its table row.
    void takeOverParser(std::unique_ptr<fs::VolumeParser> parser, const fs::ParserKind* kind,
                        const fs::ScanRequest& request);

    // State the tests and the other handlers look at.
    bool busy() const { return busy_; }
    bool workerRunning() const { return worker_.running(); }
    fs::VolumeParser* activeParser() const { return parser_.get(); }
    CXHtmlTree& resultTree() { return model_; }
    scan::ResultBrowser* browser() const { return browser_.get(); }
    CXHtmlTreeWidget* treeWidget() const { return tree_; }
    CCheckListCtrl* fileList() const { return list_; }
    QString statusText() const;
    QString destinationFolder() const;
    SaveSummaryPanel* saveSummary() const { return summary_; }
    PauseGate& pauseGate() { return pause_; }
    PreviewPane* previewPane() const { return preview_; }
    // Shows or hides the preview pane (kept in the settings for the next time).
    void setPreviewShown(bool shown);
    // Waits for the running worker (scan or save) to end; for tests and for closing.
    void waitForWorker();
    // Waits until the list's recoverability column is filled (for tests).
    void waitForEstimates();
    bool estimating() const { return estimateThread_.joinable(); }

    void pausePressed();
    void resumePressed();
    void stopPressed();
    void savePressed();
    // "Save list...": a report of every entry of the volume (CSV, or DFXML / JSON lines by the
    // chosen file's extension), written on the worker.
    void saveListPressed();
    // Lists the files whose name matches the search box's pattern, on the worker.
    void searchPressed();
    bool showingSearchResults() const { return searchResultsShown_; }
    void labelClicked(TreeItem item);
    // The filter row's choices, and their effect on the rows of the list (hidden or not).
    scan::EntryFilter currentFilter() const;
    void applyFilter();
    void itemDoubleClicked(TreeItem item);
    // A double-click on a file list row saves that file into the chosen folder.
    void listDoubleClicked(int row);

signals:
    void workerFinished();

private:
    void buildControls();
    void startWorker(std::function<void()> body);
    void scanWorker();
    void saveWorker(const scan::EntryFilter& filter);
    void saveListWorker(std::string path);
    void searchWorker(scan::NamePattern pattern);
    void finishSearch();
    void searchSaveWorker(std::vector<size_t> rows, const scan::EntryFilter& filter);
    struct SearchRow;
    void addSearchRows(std::vector<SearchRow> rows, uint64_t matches);
    void finishScan();
    void endOfRun();
    void setScanButtonsVisible(bool visible);
    void showPauseState();
    void endSave(const SaveResult& result);
    void setSavingControlsEnabled(bool enabled);
    void setStatus(const QString& text);
    void fillList(const std::vector<scan::ListRow>& rows);
    void showListCounts(uint64_t entries, uint64_t deleted, uint64_t bytes);
    void saveOneFile(TreeItem item);
    void saveEntryNow(fs::EntryRef ref, fs::EntryDescription d);
    void listCheckClicked(int row, int stateBefore);
    // Previews the file list's current row, unless the volume is being read.
    void previewCurrent();
    // Recoverability of the list's rows, on a thread of its own; the volume is read by one
    // thread at a time, so every other read of the page stops it first (and resumes it after).
    struct EstimateJob {
        QTreeWidgetItem* row;  // lives until the list is cleared, which ends the job
        fs::EntryRef ref;
        fs::EntryDescription description;
        TreeItem item;  // kTreeRoot for search rows
    };
    void startEstimates();
    void stopEstimates();
    void resetEstimates();
    void applyEstimates(uint64_t generation, std::vector<std::pair<size_t, fs::RecoverabilityEstimate>> done);
    std::vector<EstimateJob> estimateJobs_;
    std::vector<bool> estimated_;
    std::vector<fs::RecoverabilityEstimate> estimates_;
    fs::RecoverabilityCounts estimateCounts_;
    std::thread estimateThread_;
    std::atomic<bool> estimateStop_{false};
    uint64_t estimateGeneration_ = 0;
    bool summaryOnStatus_ = false;  // the open folder's summary goes to the status line when complete

    VolumeInfo volume_;
    int mode_ = -1;
    const fs::ParserKind* kind_ = nullptr;
    fs::ScanRequest request_;
    CXHtmlTree model_;
    std::unique_ptr<fs::VolumeParser> parser_;
    std::unique_ptr<fs::VolumeParser> prepared_;  // taken over from the advance options page
    const fs::ParserKind* preparedKind_ = nullptr;
    // The parser as the page shows it: recycled files under their former names.
    std::unique_ptr<scan::RecycledNames> named_;
    std::unique_ptr<scan::ResultBrowser> browser_;
    std::unique_ptr<PostedProgress> progress_;
    PauseGate pause_;
    std::atomic<bool> stopFlag_{false};
    std::atomic<bool> busy_{false};
    bool searchResultsShown_ = false;
    // The entries of the search rows, by row (a row's item data is its index here).
    struct SearchRow {
        fs::EntryRef ref = 0;
        std::vector<fs::FolderStep> folders;
        std::string path;
        fs::EntryDescription description;
    };
    std::vector<SearchRow> searchRows_;
    uint64_t searchDeleted_ = 0, searchBytes_ = 0;
    PageWorker worker_;
    std::string saveDestination_;  // the worker's copy of the chosen folder

    CXHtmlTreeWidget* tree_ = nullptr;
    CCheckListCtrl* list_ = nullptr;
    QProgressBar* progressBar_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* sizeLine_ = nullptr;
    SaveSummaryPanel* summary_ = nullptr;
    QLineEdit* volumeData_ = nullptr;
    QLineEdit* destination_ = nullptr;  // hidden: the folder chosen with Save
    QLineEdit* searchEdit_ = nullptr;
    QPushButton* searchButton_ = nullptr;
    QPushButton* pauseButton_ = nullptr;
    QPushButton* resumeButton_ = nullptr;
    QPushButton* stopButton_ = nullptr;
    QPushButton* backButton_ = nullptr;
    QPushButton* saveButton_ = nullptr;
    QPushButton* saveListButton_ = nullptr;
    QPushButton* previewButton_ = nullptr;
    PreviewPane* preview_ = nullptr;
    QCheckBox* filterDeleted_ = nullptr;
    QComboBox* filterCategory_ = nullptr;
    QLineEdit* filterMinSize_ = nullptr;
    QCheckBox* filterModified_ = nullptr;
    QDateEdit* filterFrom_ = nullptr;
    QDateEdit* filterTo_ = nullptr;
    QComboBox* filterState_ = nullptr;
};

} // namespace velmora
