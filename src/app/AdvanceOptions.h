// The advance options page: makes the parser for the chosen volume, runs its search for
// copies of the file system's structures on a worker, lets the user pick a found position, a
// heap start (exFAT) and a cluster size, and hands the same parser with those choices to the
// scan results page.
#pragma once

#include "app/PageWorker.h"
#include "app/WizardPage.h"
#include "fs/common/VolumeParser.h"
#include "fs/registry/ParserRegistry.h"
#include "host/Host.h"
#include "partition/VolumeInfo.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace velmora {

class PostedProgress;

class advanceOptions : public WizardPage {
    Q_OBJECT
public:
    // Most positions the search is asked for, whatever the user typed: each becomes a line
    // of a drop-down list.
    static constexpr uint32_t kMaxSearchCount = 4096;

    // `maxFileSystems` is the recovery mode page's "Max File Systems to Find" (3 below 1).
    advanceOptions(CKestrumApp& app, QWidget* parent, VolumeInfo volume, int64_t maxFileSystems);
    ~advanceOptions() override;

    // The table row to make the parser from instead of the one the volume's name selects.
    void setParserKind(const fs::ParserKind* kind) { kindOverride_ = kind; }

    // Makes the parser and starts the search.
    bool initPage() override;

    uint32_t maxCount() const { return maxCount_; }
    bool busy() const { return busy_; }
    bool workerRunning() const { return worker_.running(); }
    void waitForWorker();
    // The parser while this page holds it (until Next hands it on).
    fs::VolumeParser* parser() const { return parser_.get(); }
    const std::optional<fs::CandidateSearch>& found() const { return found_; }
    // The request Next hands on, from the current choices.
    fs::ScanRequest chosenRequest();
    QString statusText() const;
    PauseGate& pauseGate() { return pause_; }

    void pausePressed();
    void resumePressed();
    void stopPressed();
    void backPressed();
    void nextPressed();

signals:
    void searchFinished();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void startSearch();
    void searchWorker();
    void finishSearch();
    void fillChoices();
    void handOn(const fs::ScanRequest& request);
    void endWorker();
    void setStatus(const QString& text);
    void setSearchControlsVisible(bool visible);
    void showPauseState();
    void showPlace(QLabel* label, int index, bool heap);

    VolumeInfo volume_;
    uint32_t maxCount_ = 3;
    const fs::ParserKind* kindOverride_ = nullptr;
    const fs::ParserKind* kind_ = nullptr;
    std::unique_ptr<fs::VolumeParser> parser_;
    std::optional<fs::CandidateSearch> found_;
    std::unique_ptr<PostedProgress> progress_;
    PauseGate pause_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> busy_{false};
    PageWorker worker_;
    bool searchPending_ = false;  // a search was started and its end not yet shown
    bool leaving_ = false;     // Back or the page's end: a finished search changes nothing
    bool handedOn_ = false;    // the parser went to a scan results page
    bool wentStraightOn_ = false;  // ... without a choice, the file system having no search

    QComboBox* positions_ = nullptr;
    QComboBox* clusters_ = nullptr;
    QComboBox* heaps_ = nullptr;
    QLabel* positionDetail_ = nullptr;
    QLabel* heapDetail_ = nullptr;
    QLabel* heapLabel_ = nullptr;
    QProgressBar* progressBar_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* pauseButton_ = nullptr;
    QPushButton* resumeButton_ = nullptr;
    QPushButton* stopButton_ = nullptr;
    QPushButton* backButton_ = nullptr;
    QPushButton* nextButton_ = nullptr;
};

} // namespace velmora
