/*
 * Writes one CSV, JSON-lines or DFXML record per entry while the parser's tree is walked, and
 * computes SHA-256 digests of file content. writeReport prints the format's header first. For each
 * entry it asks the parser for one content layout, which feeds the recoverability estimate, the
 * run list and the digest. It builds the record in a reused string, writes it at once, and after
 * the walk writes the DFXML footer. ContentHasher hashes runs straight from the volume when there
 * is a layout, else the content the parser holds, else what the parser saves to a scratch file.
 */
#include "scan/Report.h"

#include "fs/common/OutputFiles.h"
#include "fs/common/Recoverability.h"
#include "fs/common/Sha256.h"
#include "fs/common/TreeWalk.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace velmora::scan {

// A JSON string: quotes, backslashes and control characters escaped, other bytes as they are.
std::string jsonText(const std::string& s) {
    // Bytes of 0x80 and above pass untouched, so UTF-8 names stay readable; only quotes,
    // backslashes and bytes below 0x20 change.
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += char(c);
            }
        }
    }
    return out + "\"";
}

namespace {

// One MiB: the size of the hash buffer, of each volume read and of each block of zeros fed.
constexpr uint64_t kPieceBytes = 1u << 20;

// A missing time becomes an empty CSV field.
std::string timeText(const std::optional<fs::UnixTime>& t) { return t ? fs::isoUtcText(*t) : std::string(); }


// A missing time is JSON null, not an empty string.
std::string jsonTime(const std::optional<fs::UnixTime>& t) { return t ? jsonText(fs::isoUtcText(*t)) : "null"; }

// RFC 4180: fields with a comma, quote or line break are quoted, quotes doubled.
std::string csvField(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos)
        return s;
    std::string out = "\"";
    for (char c : s) {
        // Each quote is doubled: a"b becomes "a""b".
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

// XML 1.0 allows no control characters other than tab and line breaks, not even as
// references: they are shown as \xNN, as the listing shows them.
std::string xmlText(const std::string& s) {
    // The first pass only looks, so a name with nothing to escape is returned without building a
    // new string.
    const bool plain = std::none_of(s.begin(), s.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7f || c == '&' || c == '<' || c == '>' || c == '"' || c == '\'';
    });
    if (plain)
        return s;  // most names: nothing to escape
    std::string out;
    for (unsigned char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            // Byte 0x01 becomes \x01 and 0x7F becomes \x7F.
            if (c < 0x20 || c == 0x7f) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02X", c);
                out += buf;
            } else {
                out += char(c);
            }
        }
    }
    return out;
}

// The text of the time asked last: an entry's times are often one and the same.
class LastTime {
public:
    const std::string& text(const fs::UnixTime& t) {
        // Both parts are compared, so two times in the same second with different nanoseconds are
        // formatted apart. The returned reference holds until the next call.
        if (!known_ || t.seconds != last_.seconds || t.nanoseconds != last_.nanoseconds) {
            text_ = fs::isoUtcText(t);
            last_ = t;
            known_ = true;
        }
        return text_;
    }

private:
    fs::UnixTime last_;
    std::string text_;
    bool known_ = false;
};

// The file's runs on the volume, holes left out; `known` when the parser gave a layout.
struct Runs {
    // Only runs with volume bytes behind them: holes and zero-length runs are dropped.
    std::vector<fs::ContentRun> runs;
    bool known = false;
};

// With no layout, known stays false, which JSON writes as null runs, unlike an empty list.
Runs runsOf(const std::optional<fs::ContentLayout>& layout) {
    Runs r;
    if (!layout)
        return r;
    r.known = true;
    for (const fs::ContentRun& run : layout->runs)
        if (!run.hole && run.length)
            r.runs.push_back(run);
    return r;
}

// Feeds the file's bytes to sha in file order, up to layout.size. Gaps before runs, holes, bytes
// past validBytes and bytes after the last run are hashed as zeros. Unreadable sectors are zeroed
// and added to unreadable. buf must hold kPieceBytes bytes.
void hashRuns(const VolumeView& view, const fs::ContentLayout& layout, fs::Sha256& sha, uint64_t& unreadable,
              const fs::RunControl& control, std::vector<uint8_t>& buf) {
    // A shared block of zeros, made once on the first call.
    static const std::vector<uint8_t> zeros(kPieceBytes, 0);
    // Bytes from this offset on are hashed as zeros even where a run covers them.
    const uint64_t valid = std::min(layout.size, layout.validBytes);
    uint64_t at = 0;  // file bytes fed so far
    // Moves at forward, so the position keeps up with the zeros fed.
    auto feedZeros = [&](uint64_t n) {
        while (n) {
            uint64_t k = std::min<uint64_t>(n, zeros.size());
            sha.update(zeros.data(), size_t(k));
            n -= k, at += k;
        }
    };
    for (const fs::ContentRun& run : layout.runs) {
        // Once a run starts at or past the file's end, it and every later run are skipped; a stop
        // ends the loop the same way.
        if (control.stopped() || run.fileOffset >= layout.size)
            break;
        // A gap between the position reached and this run is hashed as zeros.
        if (run.fileOffset > at)
            feedZeros(run.fileOffset - at);
        // Clips the run at the file size.
        const uint64_t end = std::min(layout.size, run.fileOffset + run.length);
        while (at < end) {
            const uint64_t n = std::min(kPieceBytes, end - at);
            // feedZeros has already moved at forward, so continue goes on to the next piece.
            if (run.hole || at >= valid) {
                feedZeros(n);
                continue;
            }
            // With size 3000, validBytes 2000 and one run of 4096 from offset 0, n is 3000 and
            // readable is 2000; bytes 2000 to 2999 are zero-filled below before hashing.
            const uint64_t readable = std::min(n, valid - at);
            // The offset within the run, added to the run's start on the volume.
            const uint64_t from = run.volumeOffset + (at - run.fileOffset);
            if (!view.read(from, buf.data(), size_t(readable))) {
                // A failed large read is retried in 512-byte pieces, so one bad sector costs only
                // its own bytes.
                for (uint64_t k = 0; k < readable; k += 512) {
                    uint64_t m = std::min<uint64_t>(512, readable - k);
                    if (!view.read(from + k, buf.data() + k, size_t(m))) {
                        std::fill_n(buf.data() + k, size_t(m), uint8_t(0));
                        unreadable += m;
                    }
                }
            }
            // Zeroes the part of this piece that lies past validBytes.
            std::fill(buf.begin() + long(readable), buf.begin() + long(n), uint8_t(0));
            sha.update(buf.data(), size_t(n));
            at += n;
            // Pause and stop are honoured once per piece.
            control.gate();
        }
    }
    // A file longer than its runs ends in zeros, also when the loop stopped early.
    if (at < layout.size)
        feedZeros(layout.size - at);
    // Bytes the layout places outside the volume count as unreadable, capped at the file size.
    unreadable += std::min(layout.outsideBytes, layout.size);
}

} // namespace

// Names match exactly and in lower case only.
std::optional<ReportFormat> reportFormatFromName(const std::string& name) {
    if (name == "csv")
        return ReportFormat::Csv;
    if (name == "json")
        return ReportFormat::Json;
    if (name == "dfxml")
        return ReportFormat::Dfxml;
    return std::nullopt;
}

// The buffer is allocated once per hasher and reused for every file.
ContentHasher::ContentHasher() : buffer_(kPieceBytes) {}

// Closes the last scratch file, which stays open between files.
ContentHasher::~ContentHasher() {
    fs::closeScratchFile(memoryFile_);
}

std::optional<std::string> ContentHasher::sha256(fs::VolumeParser& parser, fs::EntryRef entry, uint64_t* unreadable,
                                                 const fs::RunControl& control) {
    // Asks the parser for the layout, then goes the same way as a caller that already has one.
    return sha256(parser, entry, parser.contentLayout(entry), unreadable, control);
}

std::optional<std::string> ContentHasher::sha256(fs::VolumeParser& parser, fs::EntryRef entry,
                                                 const std::optional<fs::ContentLayout>& layout, uint64_t* unreadable,
                                                 const fs::RunControl& control) {
    uint64_t lost = 0;
    fs::Sha256 sha;
    // Tries a layout first, then content the parser holds (at most one buffer's size), and last
    // the parser's own saving.
    if (layout) {
        hashRuns(parser.view(), *layout, sha, lost, control, buffer_);
    } else if (auto held = parser.heldContent(entry, buffer_.size())) {
        sha.update(held->data(), held->size());
    } else {
        // Content the parser writes itself: into a scratch file that lives in memory (or the
        // temporary folder), a new one for each file.
        fs::closeScratchFile(memoryFile_);
        // The previous file's scratch file is closed before a new one opens, so each hasher keeps
        // at most one open.
        memoryFile_ = fs::openScratchFile();
        if (memoryFile_ < 0)
            return std::nullopt;
        fs::SaveOutcome o = parser.saveFile(memoryFile_, entry, control);
        if (!o.ok)
            return std::nullopt;
        // The save's own count of unreadable bytes.
        lost = o.unreadableBytes;
        // Reads back exactly o.bytes, one buffer at a time.
        for (uint64_t at = 0; at < o.bytes;) {
            auto n = fs::readScratchAt(memoryFile_, at, buffer_.data(), size_t(std::min<uint64_t>(buffer_.size(), o.bytes - at)));
            // A failed or empty read before o.bytes gives no digest at all rather than one of
            // partial content, and the zero check keeps the loop from stalling.
            if (!n || *n == 0)
                return std::nullopt;
            sha.update(buffer_.data(), *n);
            at += *n;
        }
    }
    // Added to, not set, so writeReport can total unreadable bytes over all files with one
    // counter; the nullopt paths add nothing.
    if (unreadable)
        *unreadable += lost;
    return sha.finishHex();
}

// Makes a new hasher for each call, so its buffer and scratch file are created and freed every
// time.
std::optional<std::string> contentSha256(fs::VolumeParser& parser, fs::EntryRef entry, uint64_t* unreadable,
                                         const fs::RunControl& control) {
    ContentHasher hasher;
    return hasher.sha256(parser, entry, unreadable, control);
}

ReportSummary writeReport(fs::VolumeParser& parser, std::ostream& out, const ReportOptions& o, const fs::RunControl& control) {
    ReportSummary sum;
    // Either the caller or the parser can stop the report.
    fs::RunControl run = fs::withStop(control, parser.stopRequested);
    // The volume's start within the source, used for the DFXML volume offset and each run's
    // img_offset.
    const uint64_t volumeStart = parser.view().start();
    std::string line;
    ContentHasher hasher;
    LastTime times;
    // JSON lines need no header or footer.
    switch (o.format) {
    case ReportFormat::Csv:
        // Columns added later go last, so that readers by position keep working.
        out << "path,type,deleted,recoverability,size,created,accessed,modified,attributes,runs"
            << (o.sha256 ? ",sha256" : "") << ",changed\n";
        break;
    case ReportFormat::Json: break;
    case ReportFormat::Dfxml:
        out << "<?xml version='1.0' encoding='UTF-8'?>\n"
               "<dfxml xmlns='http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML'"
               " xmlns:velmora='https://velmora.invalid/dfxml' version='1.0'>\n"
               "  <creator>\n    <program>velmora-cli</program>\n    <version>"
            << xmlText(o.programVersion) << "</version>\n  </creator>\n  <source>\n    <image_filename>"
            << xmlText(o.sourceName) << "</image_filename>\n  </source>\n  <volume offset='" << volumeStart << "'>\n";
        // block_size is written only when the parser reports a nonzero allocation unit.
        if (parser.allocationUnit())
            out << "    <block_size>" << parser.allocationUnit() << "</block_size>\n";
        break;
    }
    // Returning false ends the walk; true goes on to the next entry.
    fs::walkTree(parser, [&](const fs::WalkItem& w) {
        if (run.stopped()) {
            sum.stopped = true;
            return false;
        }
        // A pause point once per entry, before anything is read.
        run.gate();
        const fs::EntryDescription& d = w.description;
        // A filter that asks nothing of recoverability decides before the volume is read.
        if (o.filter.active() && !o.filter.needsRecoverability() && !o.filter.matches(d))
            return true;
        // One layout per file serves the estimate, the runs and the digest.
        std::optional<fs::ContentLayout> layout;
        // Folders get no layout, so they carry no runs and no digest.
        if (!d.directory)
            layout = parser.contentLayout(w.ref);
        // Estimated for every entry that gets this far, since every record shows it even when the
        // filter ignores it.
        fs::RecoverabilityEstimate estimate = fs::estimateRecoverability(parser, w.ref, d, layout);
        // A filter that needs the estimate decides only here.
        if (o.filter.needsRecoverability() && !o.filter.matches(d, &estimate))
            return true;
        const Runs runs = runsOf(layout);
        std::optional<std::string> digest;
        // hashed counts every file whose digest was attempted, even when none came back.
        if (o.sha256 && !d.directory) {
            digest = hasher.sha256(parser, w.ref, layout, &sum.unreadableBytes, run);
            ++sum.hashed;
            // A stop during hashing drops this entry's record instead of writing it without a full
            // digest.
            if (run.stopped()) {
                sum.stopped = true;
                return false;
            }
        }
        const std::string path = fs::joinPath(w.path);
        // The same string is cleared and refilled for each entry, keeping its capacity.
        line.clear();
        switch (o.format) {
        case ReportFormat::Csv: {
            std::string runText;
            // Runs as fileOffset:volumeOffset+length, separated by blanks, such as "0:4096+8192
            // 8192:65536+4096".
            for (const fs::ContentRun& r : runs.runs) {
                if (!runText.empty())
                    runText += ' ';
                runText += std::to_string(r.fileOffset) + ':' + std::to_string(r.volumeOffset) + '+' +
                           std::to_string(r.length);
            }
            // Column order follows the header: sha256 only when asked, changed always last.
            line = csvField(path) + (d.directory ? ",d," : ",f,") + (d.deleted ? "deleted," : "-,") +
                   fs::recoverabilityText(estimate) + ',' + std::to_string(d.size) + ',' + timeText(d.creation) + ',' +
                   timeText(d.access) + ',' + timeText(d.modification) + ',' + csvField(d.attributeText) + ',' + runText;
            if (o.sha256)
                line += ',' + digest.value_or("");
            line += ',' + timeText(d.metadataChange) + '\n';
            break;
        }
        case ReportFormat::Json: {
            // overwritten_percent is null for live entries and unknown estimates, and a number
            // otherwise.
            line = "{\"path\":" + jsonText(path) + ",\"type\":\"" + (d.directory ? "d" : "f") +
                   "\",\"deleted\":" + (d.deleted ? "true" : "false") + ",\"recoverability\":\"" +
                   fs::recoverabilityName(estimate.state) + "\",\"overwritten_percent\":" +
                   (estimate.state == fs::Recoverability::Live || estimate.state == fs::Recoverability::Unknown
                        ? std::string("null")
                        : std::to_string(estimate.percent)) +
                   ",\"size\":" + std::to_string(d.size) + ",\"created\":" + jsonTime(d.creation) +
                   ",\"accessed\":" + jsonTime(d.access) + ",\"modified\":" + jsonTime(d.modification) +
                   ",\"changed\":" + jsonTime(d.metadataChange) +
                   ",\"attributes\":" + jsonText(d.attributeText) + ",\"runs\":";
            // null when the parser gave no layout, [] when it gave one with no data runs.
            if (!runs.known) {
                line += "null";
            } else {
                line += '[';
                for (size_t i = 0; i < runs.runs.size(); ++i) {
                    const fs::ContentRun& r = runs.runs[i];
                    line += std::string(i ? "," : "") + "{\"file_offset\":" + std::to_string(r.fileOffset) +
                            ",\"volume_offset\":" + std::to_string(r.volumeOffset) +
                            ",\"length\":" + std::to_string(r.length) + '}';
                }
                line += ']';
            }
            if (o.sha256)
                line += ",\"sha256\":" + (digest ? jsonText(*digest) : std::string("null"));
            line += "}\n";
            break;
        }
        case ReportFormat::Dfxml: {
            // Appended piece by piece: a report writes a million of these.
            line += "    <fileobject>\n      <filename>";
            line += xmlText(path);
            line += "</filename>\n      <name_type>";
            line += d.directory ? "d" : "r";
            line += "</name_type>\n      <filesize>";
            line += std::to_string(d.size);
            line += "</filesize>\n";
            line += d.deleted ? "      <unalloc>1</unalloc>\n" : "      <alloc>1</alloc>\n";
            // Tags in the order mtime, ctime, atime, crtime, and missing times are left out; times
            // reuses the text when the same time repeats.
            for (auto [tag, t] : {std::pair{"mtime", &d.modification}, std::pair{"ctime", &d.metadataChange},
                                  std::pair{"atime", &d.access}, std::pair{"crtime", &d.creation}})
                if (*t) {
                    line.append("      <").append(tag).append(">");
                    line += times.text(**t);
                    line.append("</").append(tag).append(">\n");
                }
            line += "      <velmora:recoverability>";
            line += fs::recoverabilityText(estimate);
            line += "</velmora:recoverability>\n";
            // Folders and files with no data runs get no byte_runs element.
            if (!runs.runs.empty()) {
                line += "      <byte_runs>\n";
                for (const fs::ContentRun& r : runs.runs) {
                    line += "        <byte_run file_offset='";
                    line += std::to_string(r.fileOffset);
                    line += "' fs_offset='";
                    line += std::to_string(r.volumeOffset);
                    line += "' img_offset='";
                    // The image offset is the volume's start plus the run's offset within the
                    // volume.
                    line += std::to_string(volumeStart + r.volumeOffset);
                    line += "' len='";
                    line += std::to_string(r.length);
                    line += "'/>\n";
                }
                line += "      </byte_runs>\n";
            }
            // Present only when a digest was asked for and computed.
            if (digest) {
                line += "      <hashdigest type='sha256'>";
                line += *digest;
                line += "</hashdigest>\n";
            }
            line += "    </fileobject>\n";
            break;
        }
        }
        // One write per record; entries counts it before the stream is checked, and a failed
        // stream ends the walk.
        out.write(line.data(), std::streamsize(line.size()));
        ++sum.entries;
        if (!out) {
            sum.writeFailed = true;
            return false;
        }
        return true;
    });
    // The footer is written after the walk, however the walk ended.
    if (o.format == ReportFormat::Dfxml)
        out << "  </volume>\n</dfxml>\n";
    // Flushes so that a failure held in the stream's buffer shows up in writeFailed.
    out.flush();
    if (!out)
        sum.writeFailed = true;
    return sum;
}

} // namespace velmora::scan
