// What every file-system parser offers, and nothing a front end owns: a scan for a request
// under a run control, browsing from memory, describing an entry, and a file's content,
// either as runs on the volume (written by the shared content writer) or written by the
// parser itself where the file system stores it otherwise (NTFS resident and compressed data).
#pragma once

#include "disk/VolumeView.h"
#include "fs/common/OutputFiles.h"
#include "host/Host.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::fs {

// A parser's own handle of an entry; meaningful only to the parser that gave it.
using EntryRef = int64_t;

enum class RecoveryMode { Standard = 1, Advanced = 2, Deep = 3 };

struct ScanRequest {
    RecoveryMode mode = RecoveryMode::Standard;
    int candidate = -1;               // index into CandidateSearch::positions; -1: the first, if any
    int heap = -1;                    // index into CandidateSearch::heaps (exFAT); -1: the first, if any
    bool driveFormatted = false;      // the user says the volume was formatted since
    uint32_t clusterBytesOverride = 0;  // 0: as the volume says
};

// A place where an advanced search found a copy of the file system's structures: an MFT copy,
// a FAT copy, the start of a cluster heap.
struct FoundPosition {
    std::string label;          // as the options list shows it: "MFT_ENTRY:0"
    uint64_t volumeOffset = 0;  // byte offset in the volume
    std::string holds;          // what the copy there holds: "1,234 clusters in use"; "" unknown
};

// One item of the cluster-size choice: the text shown ("8": sectors per cluster; for exFAT
// the sectors-per-cluster shift) and the cluster size in bytes it stands for.
struct ClusterChoice {
    std::string label;
    uint32_t clusterBytes = 0;
};

// What an advanced search found, for the user to choose from before the advanced scan. The
// parser that ran the search keeps what it needs of it; the scan (ScanRequest::candidate,
// ::heap, ::clusterBytesOverride) refers to it by index.
struct CandidateSearch {
    std::vector<FoundPosition> positions;
    std::vector<FoundPosition> heaps;            // exFAT only
    std::vector<ClusterChoice> clusterChoices;   // the first is the one to preselect
    std::string message;                         // shown when the search ends
    bool stopped = false;                        // ended by the stop flag; what was found is kept
};

// Stop, pause, progress and dialogs of whoever runs a scan or a save. Every member may be
// null; the helpers then do nothing.
struct RunControl {
    std::atomic<bool>* stop = nullptr;
    PauseGate* pause = nullptr;
    ProgressSink* progress = nullptr;
    UserDialogs* dialogs = nullptr;

    bool stopped() const { return stop && stop->load(std::memory_order_relaxed); }
    // Waits while paused; call at every unit of work.
    void gate() const {
        if (pause)
            pause->wait(stop);
    }
    void range(int64_t low, int64_t high) const {
        if (progress)
            progress->setRange(low, high);
        gate();
    }
    void position(int64_t at) const {
        if (progress)
            progress->setPosition(at);
        gate();
    }
    void status(const std::string& text) const {
        if (progress)
            progress->setStatus(text);
    }
    void message(const std::string& text) const {
        if (dialogs)
            dialogs->showMessage(text, UserDialogs::Icon::Information);
    }
};

struct ScanOutcome {
    enum class Kind {
        Read,          // entries were found; browse them
        NotThisFs,     // the volume is not of this file system (message says so)
        Aborted,       // it is, but it could not be read (message says why)
        Stopped,       // the user stopped the scan; what was found so far can be browsed
    };
    Kind kind = Kind::Aborted;
    std::string message;

    bool read() const { return kind == Kind::Read; }
    static ScanOutcome ok() { return {Kind::Read, {}}; }
    static ScanOutcome notThisFs(std::string m) { return {Kind::NotThisFs, std::move(m)}; }
    static ScanOutcome aborted(std::string m) { return {Kind::Aborted, std::move(m)}; }
    static ScanOutcome stopped() { return {Kind::Stopped, "stopped"}; }
};

// One entry as browsing shows it, answered from memory.
struct EntryRecord {
    EntryRef ref = 0;
    std::string name;  // as recorded on the volume (UTF-8)
    bool directory = false;
    bool deleted = false;
};

struct EntryDescription {
    std::string name;
    bool directory = false;
    bool deleted = false;
    uint64_t size = 0;
    std::optional<UnixTime> creation, access, modification;
    // When the entry's own metadata was last written: NTFS's record change time, ext's inode
    // change time, HFS+'s attribute modification date. FAT and exFAT keep none.
    std::optional<UnixTime> metadataChange;
    // The result list's texts.
    std::string sizeText, creationText, accessText, modificationText, attributeText;
};

struct SaveOutcome {
    bool ok = false;
    uint64_t bytes = 0;            // length of the file written
    uint64_t unreadableBytes = 0;  // bytes written as zeros because the volume could not be read there
    std::string error;             // why it failed, when !ok
};

// Where a file's bytes lie. Runs are in ascending file order and do not overlap; file bytes
// that no run covers, and hole runs, read as zeros; so do bytes at or past `validBytes`.
struct ContentRun {
    uint64_t fileOffset = 0;
    uint64_t length = 0;
    uint64_t volumeOffset = 0;  // ignored for holes
    bool hole = false;
};

struct ContentLayout {
    uint64_t size = 0;
    uint64_t validBytes = UINT64_MAX;  // initialised size; past it everything is zeros
    std::vector<ContentRun> runs;
    // Parts of the file that would lie past the volume's end: zeros, counted as unreadable.
    uint64_t outsideBytes = 0;
};

class VolumeParser {
public:
    virtual ~VolumeParser() = default;

    // Reads the volume's metadata. Entries found before a stop stay browsable.
    virtual ScanOutcome scan(const ScanRequest& request, const RunControl& control) = 0;

    // The entries directly under ROOT, in tree order, and the children of a folder entry (empty
    // for a file). No device read.
    virtual std::vector<EntryRecord> fillRoot() = 0;
    virtual std::vector<EntryRecord> children(EntryRef folder) = 0;

    // Names, times, size and attribute texts of an entry; may read the volume.
    virtual EntryDescription entryDetails(EntryRef entry) = 0;
    std::string entrySizeText(EntryRef entry) { return entryDetails(entry).sizeText; }

    // Where the file's content lies, when the file system stores it as plain runs; nullopt
    // for directories, for entries that are not files and for content the parser writes
    // itself (then saveFile is overridden).
    virtual std::optional<ContentLayout> contentLayout(EntryRef entry) = 0;

    // Content the file system keeps inside its metadata (NTFS resident data), as saveFile would
    // write it, when it is at most `maxBytes` long; nullopt for any other content (then
    // contentLayout or saveFile give it). For readers that want bytes, not a file: digests,
    // previews.
    virtual std::optional<std::vector<uint8_t>> heldContent(EntryRef /*entry*/, size_t /*maxBytes*/) {
        return std::nullopt;
    }

    // Writes a file's content into `fd` (a new, empty, regular file). The shared content writer
    // by default; times are set by the caller.
    virtual SaveOutcome saveFile(int fd, EntryRef entry, const RunControl& control);

    // Whether the volume's byte range is allocated now, where the file system knows; nullopt
    // when it does not.
    virtual std::optional<bool> rangeAllocated(uint64_t /*offset*/, uint64_t /*length*/) { return std::nullopt; }
    // The piece of the volume one bit of the allocation map stands for (a cluster or block), in
    // bytes; 0 when there is no allocation map. A file's runs start on such pieces.
    virtual uint64_t allocationUnit() const { return 0; }

    // The flag that ends a running scan or save early; set from any thread, or a signal
    // handler (a lock-free atomic). Runs that are given no stop flag of their own poll it.
    std::atomic<bool> stopRequested{false};
    void requestStop() { stopRequested.store(true); }

    // The advanced search that precedes an Advanced scan: up to `maxCount` positions (the
    // search may finish the piece of volume it is in and find a few more). nullopt when the
    // file system has no such search; then an Advanced scan needs no choice.
    virtual std::optional<CandidateSearch> findCandidates(uint32_t /*maxCount*/, const RunControl& /*control*/) {
        return std::nullopt;
    }

    // The view the parser reads through.
    virtual const VolumeView& view() const = 0;
};

// The shared content writer: streams the runs of `layout` from `view` into `fd` in bounded
// pieces. Holes stay holes; unreadable sectors are written as zeros in place and counted;
// the file ends with exactly layout.size bytes.
SaveOutcome writeContent(int fd, const VolumeView& view, const ContentLayout& layout, const RunControl& control);

// parser.scan, with an allocation failure (a damaged volume's counts) turned into an aborted
// scan with a clear message instead of ending the program.
ScanOutcome scanSafely(VolumeParser& parser, const ScanRequest& request, const RunControl& control);

// The run control a parser uses when the caller gave no stop flag: its own.
RunControl withStop(const RunControl& control, std::atomic<bool>& fallback);

} // namespace velmora::fs
