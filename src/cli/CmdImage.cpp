/*
 * Implements the image command. It parses SOURCE, DEST and the options, and with --volume narrows
 * the source to that partition's byte range. It then checks where DEST and MAP lie and whether
 * DEST may be overwritten, and loads an existing map to continue from. The reader, target, map and
 * a map keeper go to runImage with Ctrl-C and a progress line attached. Every refusal comes before
 * DEST is opened for writing and grown, so a refused command writes nothing. The run's end and its
 * statistics decide the exit code.
 */
#include "cli/Cli.h"
#include "cli/VolumeSelection.h"

#include "disk/Mapfile.h"
#include "disk/readWriteInterface.h"
#include "imaging/Imager.h"
#include "imaging/Placement.h"
#include "partition/Partition.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <unistd.h>

namespace velmora::cli {

namespace {

const char* kImageHelp =
    "usage: velmora-cli image SOURCE DEST [--volume ID [--gpt]] [--map MAP] [--retries N] [--sector-size N]\n"
    "                         [--force] [--json]\n"
    "Copies a failing disk (or a partition, or an image) once, carefully, into DEST, so that\n"
    "everything else can read the copy instead of the disk. SOURCE is opened read-only. Good\n"
    "areas are read in large pieces first; a read error marks its piece and jumps ahead, the\n"
    "jump growing while the errors go on. Later passes come back to trim the failed pieces\n"
    "from both edges and to read what is left one sector at a time; --retries N adds N more\n"
    "passes over the sectors that are still bad. Bad areas are not written in DEST.\n"
    "MAP (default DEST.map) records what was rescued, what is bad and what is not tried yet, in\n"
    "the mapfile text of GNU ddrescue, so either program can continue the other's work. It is\n"
    "saved every few seconds and when the run ends; the same command with the same MAP continues\n"
    "where a run stopped (Ctrl-C, power loss, a full disk). DEST is written in place and never\n"
    "truncated; an existing DEST without its MAP, or a block device as DEST, needs --force.\n"
    "DEST and MAP may not lie on the disk being imaged. --sector-size N is the unit of the later\n"
    "passes (default: the device's logical sector size, 512 for files). --volume ID images only\n"
    "the partition with that VOLUME number in `velmora-cli partitions SOURCE` (--gpt: of the GPT):\n"
    "DEST then holds the volume alone, and MAP's positions are the volume's.\n"
    "Progress goes to stderr when it is a terminal; a summary ends the run (one JSON object with\n"
    "--json). Read the image with its map (`velmora-cli list DEST --map MAP`, and the other\n"
    "commands) so the bytes not rescued count as unreadable instead of as zeros.\n"
    "Exit code 0 when every byte was rescued, 1 when SOURCE cannot be read or went away, 2 on bad\n"
    "arguments or a DEST or MAP refused, 3 when bad areas remain or the run stopped early\n"
    "(Ctrl-C, DEST full); run it again to continue.\n";

// Accepts digits only, at most 12 of them, so the value stays below 10^12 and cannot overflow
// int64_t. "", "+5" and "-1" are refused.
bool parseCount(const std::string& text, int64_t& out) {
    if (text.empty() || text.size() > 12)
        return false;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

// The status line, cut to the terminal's width so it rewrites itself in place.
class ImageProgress final : public ProgressSink {
public:
    // The status line is drawn only when file descriptor 2 is a terminal.
    ImageProgress() : enabled_(::isatty(2) == 1) {}
    ~ImageProgress() override { finish(); }
    void setRange(int64_t low, int64_t high) override {
        low_ = low;
        high_ = high;
    }
    void setPosition(int64_t position) override { position_ = position; }
    // The percentage is the position within [low, high]: low 0, high 1000 and position 250 give "
    // 25% ". An empty range shows 0%.
    void setStatus(const std::string& text) override {
        if (!enabled_)
            return;
        int columns = stderrColumns();
        // A reported width of 10 columns or fewer falls back to 80.
        size_t width = columns > 10 ? size_t(columns) : 80;
        char pct[16];
        std::snprintf(pct, sizeof pct, "%3d%% ", high_ > low_ ? int(100.0 * double(position_ - low_) / double(high_ - low_)) : 0);
        std::string line = pct + text;
        // The line is cut to one column less than the width, so it never wraps onto a second line
        // that "\r" could not rewrite.
        if (line.size() >= width)
            line.resize(width - 1);
        // The escape "\x1b[K" clears whatever a longer earlier status left to the right of the
        // line.
        std::cerr << "\r" << line << "\x1b[K" << std::flush;
        drawn_ = true;
    }
    // Erases a drawn status line. The destructor calls it as well, and a second call does nothing
    // because drawn_ is already false.
    void finish() {
        if (drawn_)
            std::cerr << "\r\x1b[K" << std::flush;
        drawn_ = false;
    }

private:
    bool enabled_;
    bool drawn_ = false;
    int64_t low_ = 0, high_ = 0, position_ = 0;
};

// Gives the names written to the JSON "end" field. The return after the switch covers a value that
// matches none of the cases.
const char* endName(imaging::ImageResult::End e) {
    using E = imaging::ImageResult::End;
    switch (e) {
    case E::Finished: return "finished";
    case E::Stopped: return "stopped";
    case E::WriteFailed: return "dest-failed";
    case E::MapFailed: return "map-failed";
    case E::SourceLost: return "source-lost";
    }
    return "finished";
}

} // namespace

int cmdImage(const Args& args) {
    if (wantsHelp(args)) {
        std::cout << kImageHelp;
        return kOk;
    }
    std::string source, dest, mapPath, volumeId;
    bool json = false, force = false, gpt = false;
    int64_t retries = 0, sectorSize = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--map" || a == "--retries" || a == "--sector-size" || a == "--volume") {
            if (i + 1 >= args.size())
                return usageError("image: " + a + " needs a value");
            const std::string& v = args[++i];
            if (a == "--map") {
                mapPath = v;
            } else if (a == "--volume") {
                volumeId = v;
            } else if (a == "--retries") {
                // --retries accepts 0 to 1000. parseCount alone would allow up to 12 digits.
                if (!parseCount(v, retries) || retries > 1000)
                    return usageError("image: --retries needs a number from 0 to 1000, not '" + v + "'");
            } else if (!parseCount(v, sectorSize) || sectorSize < 512 || sectorSize > 65536 ||
                       (sectorSize & (sectorSize - 1))) {
                return usageError("image: --sector-size is a power of two from 512 to 65536, not '" + v + "'");
            }
        } else if (a == "--json") {
            json = true;
        } else if (a == "--gpt") {
            gpt = true;
        } else if (a == "--force") {
            force = true;
        } else if (!a.empty() && a[0] == '-') {
            return usageError("image: unknown option '" + a + "'");
        } else if (source.empty()) {
            source = a;
        } else if (dest.empty()) {
            dest = a;
        } else {
            return usageError("image: more than SOURCE and DEST given");
        }
    }
    if (source.empty() || dest.empty())
        return usageError(std::string("image: ") + (source.empty() ? "SOURCE" : "DEST") + " is missing");
    if (mapPath.empty())
        mapPath = dest + ".map";
    // --gpt only chooses the partition table that --volume is looked up in, so on its own it is an
    // error.
    if (gpt && volumeId.empty())
        return usageError("image: --gpt goes with --volume ID");

    FileReadSeek reader;
    if (!reader.open(source)) {
        error("cannot open " + source + ": " + std::strerror(reader.lastError));
        return kSourceError;
    }
    // Positions and sizes below are int64_t, so a length above INT64_MAX is refused along with an
    // empty source.
    if (reader.length == 0 || reader.length > uint64_t(INT64_MAX)) {
        error(source + ": nothing to image (empty or of unknown size)");
        return kSourceError;
    }
    int64_t size = int64_t(reader.length), offset = 0;
    if (!volumeId.empty()) {
        // The GPT is used when --gpt is given or when the disk holds only a protective MBR.
        bool useGpt = gpt || Partition::hasProtectiveMbrOnly(reader);
        bool found = false;
        for (const VolumeInfo& v : Partition::listVolumes(reader, useGpt)) {
            if (v.volumeId != volumeId)
                continue;
            // The partition must start inside the source. An entry pointing past its end is a
            // source error, not a usage error.
            if (v.startSector < 0 || v.startSector >= size / kSectorSize) {
                error("image: volume " + volumeId + " starts past the end of " + source);
                return kSourceError;
            }
            // The partition's size is clipped to what is left of the source, and a size of 0 takes
            // the whole rest. A volume starting 90 MiB into a 100 MiB source with a 20 MiB size
            // gives a size of 10 MiB.
            offset = v.startSector * kSectorSize;
            int64_t rest = size - offset;
            size = v.sizeBytes && v.sizeBytes < uint64_t(rest) ? int64_t(v.sizeBytes) : rest;
            found = true;
            break;
        }
        if (!found)
            return usageError("image: no volume " + volumeId + " on " + source + " (see velmora-cli partitions " + source +
                              ")");
    }
    const std::filesystem::path sourceFile = pathFromUtf8(source), destFile = pathFromUtf8(dest),
                                mapFile = pathFromUtf8(mapPath);
    // Both DEST and MAP are checked against the source's placement, and each message names which
    // one failed.
    for (const auto& [path, what] : {std::pair{destFile, "DEST"}, std::pair{mapFile, "MAP"}}) {
        std::string why = imaging::checkPlacement(sourceFile, path, what);
        if (!why.empty()) {
            error("image: " + why);
            return kUsageError;
        }
    }
    if (imaging::sameFile(destFile, mapFile)) {
        error("image: MAP and DEST are the same file");
        return kUsageError;
    }

    Mapfile map;
    std::error_code ec;
    // Whether a map exists decides whether this run continues an earlier one. If exists fails with
    // an error, ec is set and the map counts as absent.
    bool haveMap = std::filesystem::exists(mapFile, ec);
    if (haveMap) {
        std::string why;
        if (!readMapfile(mapFile, map, why)) {
            error("image: " + why);
            return kUsageError;
        }
    }
    using Kind = imaging::TargetInfo::Kind;
    imaging::TargetInfo destInfo = imaging::describeTarget(destFile);
    if (destInfo.kind == Kind::Other) {
        error("image: DEST " + dest + " is neither a file nor a block device");
        return kUsageError;
    }
    // --force is needed for a block device, or for an existing non-empty file with no map. A new
    // or empty file proceeds without it.
    if (!force && (destInfo.kind == Kind::Device || (destInfo.kind == Kind::File && !haveMap && destInfo.size > 0))) {
        error("image: " + dest +
              (destInfo.kind == Kind::Device ? " is a device; everything on it will be overwritten"
                                             : " exists and has no map beside it; it would be overwritten") +
              " (give --force to go on)");
        return kUsageError;
    }
    // The room DEST needs is judged from the image size together with the map that was loaded.
    if (std::string why = imaging::checkDestinationRoom(destFile, uint64_t(size), map); !why.empty()) {
        error("image: " + why);
        return kUsageError;
    }

    imaging::FileTarget target;
    if (!target.open(destFile)) {
        error("image: cannot open " + dest + " for writing: " + std::strerror(target.lastError));
        return kUsageError;
    }
    // A file image gets the source's length at once (sparse), so its tail reads right even
    // when the last sectors are bad.
    if (!target.growTo(uint64_t(size))) {
        error("image: cannot extend " + dest + ": " + std::strerror(target.lastError));
        return kUsageError;
    }

    imaging::ImageOptions options;
    options.retries = int(retries);
    options.sourceOffset = offset;
    // Without --sector-size, the later passes use the source device's own logical sector size.
    options.sectorSize = sectorSize ? sectorSize : int64_t(reader.deviceSectorSize());
    std::string commandLine = "velmora-cli image";
    for (const auto& a : args)
        commandLine += " " + a;
    // The map's header lines record the full command line, so it stays visible in the saved map.
    imaging::FileMapKeeper keeper(mapFile, {"Mapfile. Created by velmora-cli", "Command line: " + commandLine});

    std::atomic<bool> stop{false};
    stopOnInterrupt(&stop);
    ImageProgress progress;
    imaging::ImageControl control;
    control.stop = &stop;
    control.progress = &progress;
    imaging::ImageResult r = imaging::runImage(reader, size, target, map, &keeper, options, control);
    progress.finish();
    stopOnInterrupt(nullptr);

    using E = imaging::ImageResult::End;
    const imaging::ImageStats& s = r.stats;
    // A message from the run goes to stderr before the summary.
    if (!r.message.empty())
        error("image: " + r.message);
    if (json) {
        char secs[32];
        std::snprintf(secs, sizeof secs, "%.3f", s.elapsed);
        std::cout << "{\"source\":" << jsonString(source) << ",\"dest\":" << jsonString(dest)
                  << ",\"map\":" << jsonString(mapPath) << ",\"size\":" << s.size << ",\"rescued\":" << s.rescued
                  << ",\"bad\":" << s.bad << ",\"badAreas\":" << s.badAreas << ",\"nonTried\":" << s.nonTried
                  << ",\"nonTrimmed\":" << s.nonTrimmed << ",\"nonScraped\":" << s.nonScraped
                  << ",\"readErrors\":" << s.readErrors << ",\"seconds\":" << secs << ",\"end\":\"" << endName(r.end)
                  << "\"}\n";
    } else {
        char secs[32];
        std::snprintf(secs, sizeof secs, "%.1f", s.elapsed);
        std::cout << "rescued " << s.rescued << " of " << s.size << " bytes (" << imaging::byteText(s.rescued)
                  << "), " << s.bad << " bad bytes in " << s.badAreas << " areas, "
                  << s.nonTried + s.nonTrimmed + s.nonScraped << " bytes not tried yet, " << s.readErrors
                  << " read errors, " << secs << " s";
        if (r.end == E::Stopped)
            std::cout << " (stopped; run again to continue)";
        std::cout << "\nmap: " << mapPath << "\n";
    }
    // A lost source gives 1. A stop, a full or failing DEST, or a map that could not be saved
    // gives 3, and running the command again continues the work.
    switch (r.end) {
    case E::SourceLost: return kSourceError;
    case E::MapFailed: return kIncomplete;
    case E::WriteFailed: return kIncomplete;
    case E::Stopped: return kIncomplete;
    case E::Finished: break;
    }
    // A finished run still gives 3 while bad bytes remain; only a complete rescue gives 0.
    return s.rescued == s.size ? kOk : kIncomplete;
}

} // namespace velmora::cli
