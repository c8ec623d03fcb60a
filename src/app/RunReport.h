// What a page says when a run ends: stopped runs, empty results that point on, readable
// numbers in status texts, and the summary a save leaves on its page.
#pragma once

#include "fs/common/Saver.h"

#include <QFrame>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class QLabel;
class QPushButton;

namespace velmora {

namespace fs {
struct ParserKind;
}

// "Stopped: N entries found so far"
std::string stoppedText(uint64_t entries);

// Where to go when recovery mode `mode` (1..3) found nothing on a volume of `kind`.
std::string nextModeHint(const fs::ParserKind* kind, int mode);

// Raw "%f" numbers ("123456.000000") in a status text, shown as readable sizes.
std::string readableStatus(const std::string& text);

// What one save run did: the saver's counts, and the first failures with their reasons.
struct SaveResult : fs::SaveSummary {
    std::vector<std::pair<std::string, std::string>> failed;  // path and why, the first few

    static constexpr size_t kFailuresKept = 10;
    void addFailure(const std::string& path, const std::string& why) {
        ++failures;
        if (failed.size() < kFailuresKept)
            failed.emplace_back(path, why);
    }
    // The counts of a finished run; failures as the larger of both tallies (a failure to open
    // the destination reaches the observer only).
    void take(const fs::SaveSummary& s, bool stoppedRun) {
        const uint64_t seen = failures;
        static_cast<fs::SaveSummary&>(*this) = s;
        failures = std::max(seen, s.failures);
        stopped = stoppedRun;
    }
};

std::string saveSummaryText(const SaveResult& result, const std::string& folder);

// The summary under a page's results, with a button that opens the destination folder.
class SaveSummaryPanel : public QFrame {
    Q_OBJECT
public:
    // `openFolder` is called with the folder when the button is pressed.
    SaveSummaryPanel(QWidget* parent, std::function<void(const std::string&)> openFolder);
    void showResult(const SaveResult& result, const std::string& folder);
    QString text() const;
    QPushButton* openButton() const { return open_; }

private:
    QLabel* text_ = nullptr;
    QPushButton* open_ = nullptr;
    std::string folder_;
    std::function<void(const std::string&)> openFolder_;
};

} // namespace velmora
