// A report of every entry of a scanned volume, written as it is walked (memory does not grow
// with the number of entries): CSV, JSON lines or DFXML, with each file's runs and, when
// asked, the SHA-256 of its content read through the parser. For `velmora-cli report` and the
// results page's list saving.
#pragma once

#include "fs/common/VolumeParser.h"
#include "scan/EntryFilter.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace velmora::scan {

enum class ReportFormat { Csv, Json, Dfxml };

// "csv", "json", "dfxml"; nullopt for another word.
std::optional<ReportFormat> reportFormatFromName(const std::string& name);

struct ReportOptions {
    ReportFormat format = ReportFormat::Csv;
    bool sha256 = false;        // read each file and give its digest
    EntryFilter filter;         // entries left out of the report
    std::string sourceName;     // DFXML's image file name
    std::string programVersion; // DFXML's creator version
};

struct ReportSummary {
    uint64_t entries = 0;          // written
    uint64_t hashed = 0;           // files whose content was read for the digest
    uint64_t unreadableBytes = 0;  // of those, read as zeros
    bool stopped = false;
    bool writeFailed = false;      // the output stream failed
};

// Walks the parser's tree (ROOT down, tree order) and writes one record per entry that the
// filter lets through. Stop and pause from `control`, polled per entry and per piece read.
ReportSummary writeReport(fs::VolumeParser& parser, std::ostream& out, const ReportOptions& options,
                          const fs::RunControl& control = {});

// SHA-256 (lower-case hex) of a file's content as the parser saves it: its runs read from the
// volume in bounded pieces, or the parser's own writing (resident or compressed content) into
// a file in memory. nullopt for a folder or what cannot be read at all; `unreadable` gets the
// bytes read as zeros. One hasher keeps its buffer and memory file for the next file.
class ContentHasher {
public:
    ContentHasher();
    ~ContentHasher();
    ContentHasher(const ContentHasher&) = delete;
    ContentHasher& operator=(const ContentHasher&) = delete;
    std::optional<std::string> sha256(fs::VolumeParser& parser, fs::EntryRef entry, uint64_t* unreadable = nullptr,
                                      const fs::RunControl& control = {});
    // The same when the caller has asked the parser for the layout already.
    std::optional<std::string> sha256(fs::VolumeParser& parser, fs::EntryRef entry,
                                      const std::optional<fs::ContentLayout>& layout, uint64_t* unreadable,
                                      const fs::RunControl& control);

private:
    std::vector<uint8_t> buffer_;
    int memoryFile_ = -1;
};

// The same for one file.
std::optional<std::string> contentSha256(fs::VolumeParser& parser, fs::EntryRef entry, uint64_t* unreadable = nullptr,
                                         const fs::RunControl& control = {});

// `s` as a JSON string literal (control characters escaped; UTF-8 passes as it is).
std::string jsonText(const std::string& s);

} // namespace velmora::scan
