/*
 * Builds the texts a page shows when a run ends, and the panel that shows a save's summary. The
 * free functions return plain strings; SaveSummaryPanel feeds saveSummaryText into its label and
 * keeps the folder for its Open Folder button.
 */
#include "app/RunReport.h"

#include "fs/common/DisplayFormats.h"
#include "fs/registry/ParserRegistry.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include <cctype>
#include <regex>

namespace velmora {

std::string stoppedText(uint64_t entries) {
    return "Stopped: " + std::to_string(entries) + " entries found so far";
}

// A null kind gives the RAW hint. Mode 1 points to Deep when the kind scans it, else to Advanced;
// mode 2 only to Deep; any other mode, or a kind without those scans, ends at RAW.
std::string nextModeHint(const fs::ParserKind* kind, int mode) {
    const std::string raw = "RAW recovery finds files by their contents: go Back to the partition list and choose RAW.";
    if (!kind)
        return raw;
    if (mode == 1 && kind->scans(fs::RecoveryMode::Deep))
        return "The Deep scan reads the records that survive: go Back and choose Deep.";
    if (mode == 1 && kind->scans(fs::RecoveryMode::Advanced))
        return "The Advanced scan looks for the copies and entries that survive (for example after a format): "
               "go Back and choose Advanced.";
    if (mode == 2 && kind->scans(fs::RecoveryMode::Deep))
        return "The Deep scan reads every record that survives: go Back and choose Deep.";
    return raw;
}

std::string readableStatus(const std::string& text) {
    // Most status texts hold no "%f" number; those skip the pattern.
    bool candidate = false;
    // A quick search for a digit, a dot and a digit in a row before the regex runs; texts under
    // three characters never enter the loop and come back unchanged.
    for (size_t i = 1; i + 1 < text.size() && !candidate; ++i)
        candidate = text[i] == '.' && std::isdigit(static_cast<unsigned char>(text[i - 1])) &&
                    std::isdigit(static_cast<unsigned char>(text[i + 1]));
    if (!candidate)
        return text;
    // Integer part, a dot and exactly six decimals ending at a word boundary: "Read 123456.000000
    // bytes" keeps its words and gets sizeText(123456) for the number, the decimals dropped.
    static const std::regex number(R"((\d+)\.\d{6}\b)");
    std::string out;
    auto last = text.cbegin();
    for (std::sregex_iterator it(text.begin(), text.end(), number), end; it != end; ++it) {
        out.append(last, (*it)[0].first);
        const std::string digits = (*it)[1].str();
        // Beyond 19 digits the number is no byte count; leave it as it is.
        if (digits.size() <= 19)
            out += display::sizeText(std::stoull(digits));
        else
            out += (*it)[0].str();
        last = (*it)[0].second;
    }
    // Text between and after the matches is copied as it is.
    out.append(last, text.cend());
    return out;
}

std::string saveSummaryText(const SaveResult& r, const std::string& folder) {
    auto files = [](uint64_t n) { return std::to_string(n) + (n == 1 ? " file" : " files"); };
    std::string text = r.stopped ? "Stopped: " + files(r.files) + " (" + display::sizeText(r.bytes) + ") saved so far to " + folder + "."
                                 : "Saved " + files(r.files) + " (" + display::sizeText(r.bytes) + ") to " + folder + ".";
    // Each extra line appears only when its count is non-zero.
    if (r.skippedDeleted)
        text += "\nSkipped " + std::to_string(r.skippedDeleted) + " deleted " + (r.skippedDeleted == 1 ? "file." : "files.");
    if (r.unreadableBytes)
        text += "\n" + display::sizeText(r.unreadableBytes) + " could not be read and were written as zeros.";
    if (r.failures) {
        text += "\n" + files(r.failures) + " could not be saved:";
        for (const auto& [path, why] : r.failed)
            text += "\n  " + path + (why.empty() ? "" : ": " + why);
        // failed keeps only the first few failures, so 13 failures with 10 listed end in "... and
        // 3 more".
        if (r.failures > r.failed.size())
            text += "\n  ... and " + std::to_string(r.failures - r.failed.size()) + " more";
    }
    return text;
}

SaveSummaryPanel::SaveSummaryPanel(QWidget* parent, std::function<void(const std::string&)> openFolder)
    : QFrame(parent), openFolder_(std::move(openFolder)) {
    setObjectName(QStringLiteral("saveSummary"));
    setFrameShape(QFrame::StyledPanel);
    text_ = new QLabel(this);
    text_->setObjectName(QStringLiteral("saveSummaryText"));
    text_->setWordWrap(true);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    open_ = new QPushButton(QStringLiteral("Open Folder"), this);
    open_->setObjectName(QStringLiteral("openFolder"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 4, 6, 4);
    layout->addWidget(text_, 1);
    layout->addWidget(open_, 0, Qt::AlignTop);
    // Does nothing until showResult has stored a folder, or when no callback was given.
    connect(open_, &QPushButton::clicked, this, [this] {
        if (!folder_.empty() && openFolder_)
            openFolder_(folder_);
    });
    // Hidden until the first showResult.
    hide();
}

void SaveSummaryPanel::showResult(const SaveResult& result, const std::string& folder) {
    folder_ = folder;
    text_->setText(QString::fromStdString(saveSummaryText(result, folder)));
    show();
}

QString SaveSummaryPanel::text() const { return text_->text(); }

} // namespace velmora
