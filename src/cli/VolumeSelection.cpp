/*
 * Turns a command's arguments into a VolumeSelection, resolves that selection to one volume of the
 * opened SOURCE, builds the file system's parser and runs its scan. Arguments pass through
 * readSourceArguments and takeSelectionOption. openAndScan then calls resolveVolume (which opens
 * the reader through openSource), makeParser, the advanced candidate search when asked for, and
 * the scan itself, filling one ScannedVolume. Before each phase that can run long, stopOnInterrupt
 * is pointed at that phase's stop flag, so Ctrl-C ends the phase rather than the process.
 * TerminalProgress draws a rate-limited bar on stderr only when stderr is a terminal, and finish
 * clears it before later messages.
 */
#include "cli/VolumeSelection.h"
#include "scan/RecycleNames.h"

#include "partition/FileSystemId.h"
#include "partition/Partition.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <iostream>
#include <new>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace velmora::cli {

const char* const kSelectionHelp =
    "Choosing the volume (without a choice, a SOURCE that starts with a file system is read whole):\n"
    "  --volume ID          the partition with that VOLUME number in `velmora-cli partitions SOURCE`\n"
    "  --gpt                read the GPT for --volume (a disk whose MBR only protects a GPT is read so anyway)\n"
    "  --start-sector N     a volume at 512-byte sector N, given by hand, with\n"
    "  --fs NAME            its file system (NTFS, FAT32, FAT16, FAT12, FAT64, extX or HFS+)\n"
    "  --size-mb M          and its size in MiB (otherwise the file system's own, or up to the end)\n"
    "  --mode MODE          standard (the default), advanced or deep, where the file system has that scan\n"
    "  --advance            --volume ID is a row of `velmora-cli partitions SOURCE --advance`, a volume\n"
    "                       found by searching the sectors (give it the same --keep-volume-size,\n"
    "                       --start-sector N and --end-sector N as that listing)\n"
    "With --mode advanced, the file system's own search for copies of its structures runs first\n"
    "(`velmora-cli candidates SOURCE` shows what it finds); choose from it with:\n"
    "  --candidate I        the found position with index I (default: the first)\n"
    "  --heap J             exFAT: the found cluster-heap start with index J (default: the first)\n"
    "  --sectors-per-cluster N  the cluster size choice labelled N (exFAT: the sectors-per-cluster\n"
    "                       shift); default: as the volume says\n"
    "  --formatted          the volume was formatted since the files were written (FAT)\n"
    "  --max N              search for up to N positions (default 3)\n"
    "Reading an image made by `velmora-cli image` (or GNU ddrescue):\n"
    "  --map MAP            its map: the sectors it calls bad or not tried read as unreadable\n";

namespace {

// Accepts only a complete base-10 integer. Empty text, trailing characters such as "12x", or a
// value outside long long (errno set) return false and leave `out` untouched; a leading sign or
// whitespace is accepted by strtoll.
bool parseInt(const std::string& text, int64_t& out) {
    if (text.empty())
        return false;
    char* end = nullptr;
    // errno is cleared first because strtoll only sets it on failure, so a value left from an
    // earlier call would reject good input.
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno || !end || *end)
        return false;
    out = v;
    return true;
}

// Monotonic nanoseconds, used only to space progress redraws, so a change of the wall clock cannot
// stall or flood the bar.
int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// Returns true for every option it knows, even when its value is missing or bad, so the caller
// must check `err`, which is only ever set here, never cleared. False means args[i] is not a
// selection option and is left for the caller. After a value is taken, i points at that value, so
// the caller's loop increment moves past it.
bool takeSelectionOption(const Args& args, size_t& i, VolumeSelection& sel, std::string& err) {
    const std::string& a = args[i];
    // When the option is the last argument, this sets the error and leaves i alone; otherwise it
    // moves i onto the value and copies it.
    auto value = [&](std::string& out) {
        if (i + 1 >= args.size()) {
            err = a + " needs a value";
            return false;
        }
        out = args[++i];
        return true;
    };
    std::string v;
    if (a == "--gpt") {
        sel.gpt = true;
        return true;
    }
    if (a == "--advance") {
        sel.advance = true;
        return true;
    }
    if (a == "--keep-volume-size") {
        sel.keepVolumeSize = true;
        return true;
    }
    if (a == "--volume") {
        if (value(v))
            sel.volumeId = v;
        return true;
    }
    if (a == "--fs") {
        if (value(v))
            sel.fsName = v;
        return true;
    }
    if (a == "--map") {
        if (value(v))
            sel.mapPath = v;
        return true;
    }
    if (a == "--mode") {
        // A missing value has already set the error in value(), so the option still counts as
        // taken.
        if (!value(v))
            return true;
        if (v == "standard")
            sel.mode = fs::RecoveryMode::Standard;
        else if (v == "advanced")
            sel.mode = fs::RecoveryMode::Advanced;
        else if (v == "deep")
            sel.mode = fs::RecoveryMode::Deep;
        else
            err = "--mode is standard, advanced or deep, not '" + v + "'";
        return true;
    }
    if (a == "--formatted") {
        sel.advanced.formatted = true;
        return true;
    }
    if (a == "--candidate" || a == "--heap" || a == "--sectors-per-cluster" || a == "--max") {
        int64_t n = 0;
        if (!value(v))
            return true;
        // Only --max may be negative; the other three must be zero or more. For example, "--heap
        // -1" sets the error, while "--max -1" stores -1.
        if (!parseInt(v, n) || (n < 0 && a != "--max")) {
            err = a + " needs a number, not '" + v + "'";
            return true;
        }
        AdvancedOptions& o = sel.advanced;
        // Picks the optional that receives the number. Any name other than --candidate, --heap or
        // --max can only be --sectors-per-cluster, the last name in the check above.
        std::optional<int64_t>& slot = a == "--candidate" ? o.candidate
                                       : a == "--heap"    ? o.heap
                                       : a == "--max"     ? o.maxCount
                                                          : o.sectorsPerCluster;
        slot = n;
        return true;
    }
    if (a == "--start-sector" || a == "--size-mb" || a == "--end-sector") {
        int64_t n = 0;
        if (!value(v))
            return true;
        if (!parseInt(v, n) || n < 0) {
            err = a + " needs a number, not '" + v + "'";
            return true;
        }
        (a == "--start-sector" ? sel.startSector : a == "--end-sector" ? sel.endSector : sel.sizeMb) = n;
        return true;
    }
    return false;
}

namespace {

// The volume `--advance --volume ID` names: the scan runs again with the listing's settings.
int resolveAdvanceVolume(const std::string& source, const VolumeSelection& sel, MappedReadSeek& reader,
                         VolumeInfo& volume) {
    // --advance picks a row of the advance listing, so it needs a volume ID and cannot take a
    // hand-given --fs or --size-mb. --start-sector and --end-sector become the range of the
    // advance scan instead.
    if (!sel.volumeId)
        return usageError("--advance needs --volume ID (see velmora-cli partitions " + source + " --advance)");
    if (!sel.fsName.empty() || sel.sizeMb)
        return usageError("--advance and --fs/--size-mb exclude each other");
    if (int rc = openSource(source, sel.mapPath, reader); rc != kOk)
        return rc;
    Partition::AdvanceOptions options;
    options.keepVolumeSize = sel.keepVolumeSize;
    // Unset start and end sectors are passed as 0; advanceVolumes decides what 0 means.
    options.startSector = sel.startSector.value_or(0);
    options.endSector = sel.endSector.value_or(0);
    std::atomic<bool> stop{false};
    // The stop flag is a local, so the handler points at it only while advanceVolumes runs and is
    // reset to the default before `stop` goes out of scope.
    stopOnInterrupt(&stop);
    std::vector<VolumeInfo> volumes;
    {
        // The bar has its own block so its destructor clears the line before any error below is
        // printed.
        TerminalProgress progress;
        volumes = Partition::advanceVolumes(reader, options, &progress, &stop);
    }
    stopOnInterrupt(nullptr);
    // The volumes found before a stop are still searched, so a stopped scan that already reached
    // the wanted ID succeeds. A stop becomes kIncomplete only when the ID is absent; otherwise an
    // absent ID is a usage error.
    for (const VolumeInfo& v : volumes) {
        if (v.volumeId == *sel.volumeId) {
            volume = v;
            return kOk;
        }
    }
    if (stop) {
        error("the advance scan was stopped before volume " + *sel.volumeId + " was found");
        return kIncomplete;
    }
    return usageError("no volume " + *sel.volumeId + " found on " + source +
                      " (see velmora-cli partitions " + source + " --advance)");
}

} // namespace

// Each argument is offered to takeSelectionOption first, then checked for --json. Any other word
// starting with a dash is an unknown option, and the first plain word is SOURCE. `json` and
// `selection` are only ever set here, so the caller's defaults stand for anything not given.
int readSourceArguments(const char* command, const Args& args, std::string& source, VolumeSelection& selection,
                        bool& json) {
    const std::string name = command;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string err;
        if (takeSelectionOption(args, i, selection, err)) {
            if (!err.empty())
                return usageError(name + ": " + err);
        } else if (args[i] == "--json") {
            json = true;
        } else if (!args[i].empty() && args[i][0] == '-') {
            return usageError(name + ": unknown option '" + args[i] + "'");
        } else if (source.empty()) {
            source = args[i];
        } else {
            return usageError(name + ": more than one SOURCE given");
        }
    }
    if (source.empty())
        return usageError(name + ": SOURCE is missing");
    return kOk;
}

// The map is read and handed to the reader before the source is opened. A map that cannot be read
// returns kSourceError, and the source is then never opened.
int openSource(const std::string& source, const std::string& mapPath, MappedReadSeek& reader) {
    if (!mapPath.empty()) {
        Mapfile map;
        std::string why;
        if (!readMapfile(pathFromUtf8(mapPath), map, why)) {
            error(why);
            return kSourceError;
        }
        reader.setMap(std::move(map));
    }
    if (!reader.open(source)) {
        // reader.lastError is taken as an errno value for strerror.
        error("cannot open " + source + ": " + std::strerror(reader.lastError));
        return kSourceError;
    }
    return kOk;
}

// Option combinations are checked before anything is opened: advance-only options without
// --advance, --volume mixed with a hand-given volume, and --start-sector or --size-mb without
// --fs. After that the volume is, in order of checking, the partition named by --volume, the
// volume given by hand, or SOURCE itself when a known file system starts at its first byte.
int resolveVolume(const std::string& source, const VolumeSelection& sel, MappedReadSeek& reader, VolumeInfo& volume) {
    if (sel.advance)
        return resolveAdvanceVolume(source, sel, reader, volume);
    if (sel.keepVolumeSize || sel.endSector)
        return usageError("--keep-volume-size and --end-sector go with --advance");
    if (sel.volumeId && (sel.startSector || !sel.fsName.empty() || sel.sizeMb))
        return usageError("--volume and --start-sector/--fs/--size-mb exclude each other");
    if ((sel.startSector || sel.sizeMb) && sel.fsName.empty())
        return usageError("--start-sector needs --fs NAME");
    if (int rc = openSource(source, sel.mapPath, reader); rc != kOk)
        return rc;
    if (sel.volumeId) {
        // A disk whose MBR only protects a GPT is read through its GPT even without --gpt.
        bool gpt = sel.gpt || Partition::hasProtectiveMbrOnly(reader);
        for (const VolumeInfo& v : Partition::listVolumes(reader, gpt)) {
            if (v.volumeId == *sel.volumeId) {
                volume = v;
                return kOk;
            }
        }
        return usageError("no volume " + *sel.volumeId + " on " + source + " (see velmora-cli partitions " + source + ")");
    }
    if (!sel.fsName.empty()) {
        volume = VolumeInfo{};
        volume.fsName = sel.fsName;
        volume.startSector = sel.startSector.value_or(0);
        // A volume given by hand, like the whole SOURCE below, always gets the volume ID "0".
        volume.volumeId = "0";
        if (sel.sizeMb) {
            volume.sizeText = std::to_string(*sel.sizeMb) + "   MB";
            // MiB become bytes by a shift of 20 bits, so any value above UINT64_MAX >> 20 would
            // lose its top bits and is refused. For example, --size-mb 100 gives 104857600 bytes.
            if (uint64_t(*sel.sizeMb) > (UINT64_MAX >> 20))
                return usageError("--size-mb is too large");
            volume.sizeBytes = uint64_t(*sel.sizeMb) << 20;
        }
        // The start sector times kSectorSize must fit in int64_t as a byte offset. The same bound
        // is checked again in makeParser.
        if (volume.startSector < 0 || volume.startSector > INT64_MAX / kSectorSize)
            return usageError("--start-sector is out of range");
        return kOk;
    }
    // With no selection at all, the file system is identified at offset 0 of SOURCE. Only the
    // shown size text comes from the identified size, in whole MiB rounded down, and sizeBytes
    // keeps its default.
    FileSystemId id = identifyFileSystemAt(reader, 0);
    if (!id.recognised())
        return usageError(source + " does not start with a known file system; choose a volume with --volume ID "
                          "(see velmora-cli partitions " + source + ") or give it with --start-sector N --fs NAME");
    volume = VolumeInfo{};
    volume.fsName = id.name();
    volume.volumeId = "0";
    volume.sizeText = std::to_string(id.sizeBytes >> 20) + "   MB";
    return kOk;
}

// kindOut receives the looked-up kind, possibly null, before the range check, so it is set even
// when no parser is made. The result is null for an unknown fsName or an out-of-range start
// sector; otherwise the parser reads through volumeView, a view of `reader` for this volume.
std::unique_ptr<fs::VolumeParser> makeParser(const VolumeInfo& volume, readWriteInterface& reader,
                                             const fs::ScanRequest& request, const fs::ParserKind** kindOut) {
    const fs::ParserKind* kind = fs::findParserKind(volume.fsName);
    if (kindOut)
        *kindOut = kind;
    if (!kind || volume.startSector < 0 || volume.startSector > INT64_MAX / kSectorSize)
        return nullptr;
    return kind->create(volumeView(reader, volume), request);
}

namespace {

// Files in the recycle bin are listed and saved under the names they had before deletion.
void showRecycledNames(ScannedVolume& out) {
    // Only file system kinds that have recycle bins are wrapped. The wrapper replaces out.parser,
    // so the interrupt handler is pointed at the wrapper's own stopRequested.
    if (!out.kind || !scan::recycleBinsOn(out.kind->key))
        return;
    auto names = scan::findRecycledNames(*out.parser);
    if (names.empty())
        return;
    out.parser = std::make_unique<scan::RecycledNames>(std::move(out.parser), std::move(names));
    stopOnInterrupt(&out.parser->stopRequested);
}

} // namespace

// Running out of memory during the search, as bad_alloc or as length_error from an oversized
// container, gives an empty result that carries a message instead of ending the program. A stop
// marks a result as stopped, but nullopt (a file system without this search) stays nullopt.
std::optional<fs::CandidateSearch> runCandidateSearch(ScannedVolume& out, uint32_t count) {
    stopOnInterrupt(&out.parser->stopRequested);
    fs::RunControl control;
    control.stop = &out.parser->stopRequested;
    control.progress = &out.progress;
    control.dialogs = &out.dialogs;
    std::optional<fs::CandidateSearch> found;
    try {
        found = out.parser->findCandidates(count, control);
    } catch (const std::bad_alloc&) {
        found = fs::CandidateSearch{};
        found->message = "Not enough memory to search this volume: its metadata is too large or damaged.";
    } catch (const std::length_error&) {
        found = fs::CandidateSearch{};
        found->message = "Not enough memory to search this volume: its metadata is too large or damaged.";
    }
    // The bar is cleared here so the caller's messages start on a clean line.
    out.progress.finish();
    if (found && out.parser->stopRequested)
        found->stopped = true;
    return found;
}

int openAndScan(const char* command, const std::string& source, const VolumeSelection& selection,
                ScannedVolume& out) {
    const bool advanced = selection.mode == fs::RecoveryMode::Advanced;
    // Choices for the advanced search are refused without --mode advanced, before the source is
    // even opened.
    if (!advanced && selection.advanced.any())
        return usageError(std::string(command) + ": --candidate, --heap, --sectors-per-cluster, --formatted and --max "
                                                 "go with --mode advanced");
    if (int rc = resolveVolume(source, selection, out.reader, out.volume); rc != kOk)
        return rc;
    fs::ScanRequest request;
    request.mode = selection.mode;
    request.driveFormatted = advanced && selection.advanced.formatted;
    out.parser = makeParser(out.volume, out.reader, request, &out.kind);
    if (!out.parser)
        return usageError(std::string(command) + ": the file system '" + out.volume.fsName + "' cannot be read yet");
    // out.kind is not null here, because makeParser returns null whenever it finds no kind.
    if (!out.kind->scans(request.mode)) {
        const char* name = request.mode == fs::RecoveryMode::Deep ? "deep" : "advanced";
        return usageError(std::string(command) + ": " + out.kind->shownName + " volumes have no " + name +
                          " scan yet");
    }
    if (advanced) {
        // The choices refer to what the search finds, so it runs first, on the same parser.
        std::optional<fs::CandidateSearch> found = runCandidateSearch(out, searchCount(selection.advanced));
        // A stopped search returns kIncomplete, and no scan runs.
        if (found && found->stopped) {
            error(std::string(command) + ": the advanced search was stopped");
            return kIncomplete;
        }
        std::string why;
        // chooseAdvanced gets null when the file system has no search, and fills the advanced
        // fields of `request` from the user's choices.
        if (!chooseAdvanced(found ? &*found : nullptr, selection.advanced, request, why))
            return usageError(std::string(command) + ": " + why);
        // Say what the scan reads through; the search's own message where it found nothing.
        if (found && !found->positions.empty()) {
            // A negative candidate index counts as 0. For example, candidate 1 with three
            // positions found prints "(2 of 3 found)".
            size_t at = size_t(std::max(request.candidate, 0));
            std::cerr << "velmora-cli: reading through " << found->positions[at].label << " (" << at + 1 << " of "
                      << found->positions.size() << " found)\n";
        } else if (found && !found->message.empty()) {
            std::cerr << "velmora-cli: " << found->message << "\n";
        }
    }
    stopOnInterrupt(&out.parser->stopRequested);
    fs::RunControl control;
    control.stop = &out.parser->stopRequested;
    control.progress = &out.progress;
    control.dialogs = &out.dialogs;
    // The outcome is Stopped, Read, or any other kind, which counts as a failure.
    fs::ScanOutcome outcome = fs::scanSafely(*out.parser, request, control);
    out.progress.finish();
    using K = fs::ScanOutcome::Kind;
    if (outcome.kind == K::Stopped) {
        // What was found before the stop is still worth having; a second Ctrl-C ends that too.
        std::cerr << "velmora-cli: the scan was stopped; going on with what it found\n";
        // Clearing the flag lets later steps on this parser that check it run, instead of ending
        // at once.
        out.parser->stopRequested.store(false);
        showRecycledNames(out);
        return kOk;
    }
    // On failure the outcome's own message comes first, if it has one, then the general line, and
    // the exit code is kSourceError.
    if (outcome.kind != K::Read) {
        if (!outcome.message.empty())
            error(outcome.message);
        error("the volume cannot be read as " + out.volume.fsName);
        return kSourceError;
    }
    showRecycledNames(out);
    return kOk;
}

void StderrDialogs::showMessage(const std::string& text, Icon) { std::cerr << "velmora-cli: " << text << "\n"; }

bool StderrDialogs::askYesNo(const std::string& text, Icon) {
    // No question can be answered on a command line run, so every question gets no, and the
    // message says so.
    std::cerr << "velmora-cli: " << text << " (answered no)\n";
    return false;
}

// The bar is enabled only when file descriptor 2 is a terminal, so redirected stderr never
// receives control sequences.
TerminalProgress::TerminalProgress() : enabled_(::isatty(2) == 1) {}

TerminalProgress::~TerminalProgress() { finish(); }

void TerminalProgress::setRange(int64_t low, int64_t high) {
    low_ = low;
    high_ = high;
    // A new range also moves the position back to its low end.
    position_ = low;
    draw(false);
}

void TerminalProgress::setPosition(int64_t position) {
    position_ = position;
    draw(false);
}

void TerminalProgress::setStatus(const std::string& text) {
    status_ = text;
    draw(false);
}

void TerminalProgress::draw(bool force) {
    if (!enabled_)
        return;
    int64_t now = nowNs();
    // Unless forced or not yet drawn, redraws come at most once per 100 ms. Updates in between are
    // kept in the fields and shown by the next draw.
    if (!force && drawn_ && now - lastDrawNs_ < 100'000'000)
        return;
    lastDrawNs_ = now;
    drawn_ = true;
    constexpr int kWidth = 30;
    // The position is clamped into the range, and an empty or inverted range shows 0%. Example:
    // range 0..200 at position 50 gives frac 0.25, 7 of 30 cells filled (7.5 cut down), and "
    // 25%".
    double frac = high_ > low_ ? double(std::clamp(position_, low_, high_) - low_) / double(high_ - low_) : 0.0;
    int fill = int(frac * kWidth);
    std::string bar = "\r[" + std::string(size_t(fill), '#') + std::string(size_t(kWidth - fill), ' ') + "] ";
    char pct[16];
    std::snprintf(pct, sizeof pct, "%3d%% ", int(frac * 100));
    // A status longer than 60 characters is cut to 57 plus "...", so it stays at 60.
    std::string status = status_.size() > 60 ? status_.substr(0, 57) + "..." : status_;
    // \r returns to the start of the line so each draw overwrites the last, and \x1b[K erases what
    // a longer earlier draw left behind.
    std::cerr << bar << pct << status << "\x1b[K" << std::flush;
}

void TerminalProgress::finish() {
    if (enabled_ && drawn_) {
        // drawn_ is reset, so repeated calls, including the one from the destructor, write nothing
        // more.
        std::cerr << "\r\x1b[K" << std::flush;
        drawn_ = false;
    }
}

} // namespace velmora::cli
