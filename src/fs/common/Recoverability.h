// Whether a deleted file's bytes are still its own: from where its content lies and what the
// file system's allocation map says of those places now. One function for every file system.
#pragma once

#include "fs/common/VolumeParser.h"

#include <cstdint>
#include <string>

namespace velmora::fs {

enum class Recoverability {
    Live,               // not deleted
    Intact,             // no byte of its runs is allocated now
    PartlyOverwritten,  // some are
    Overwritten,        // all are
    Unknown,            // the file system cannot say, or the file has no runs
};

struct RecoverabilityEstimate {
    Recoverability state = Recoverability::Unknown;
    uint64_t runBytes = 0;        // bytes of the file that lie in runs on the volume (holes excluded)
    uint64_t allocatedBytes = 0;  // of those, the bytes in pieces allocated now
    int percent = 0;              // allocatedBytes of runBytes, rounded; 1..99 when partly overwritten
    bool sampled = false;         // a very large file: every so many pieces were asked, not each
};

// The most allocation-map questions one file costs; beyond, pieces are sampled evenly.
constexpr uint64_t kMaxAllocationProbes = 1u << 16;

// The estimate for one entry, whose description the caller has (the walk's). Folders and live
// entries need no volume access; a deleted file costs its runs and at most
// kMaxAllocationProbes + (number of runs) questions to the parser's allocation map.
RecoverabilityEstimate estimateRecoverability(VolumeParser& parser, EntryRef entry, const EntryDescription& description);
// The same when the caller has asked the parser for the file's layout already (nullopt: none).
RecoverabilityEstimate estimateRecoverability(VolumeParser& parser, EntryRef entry, const EntryDescription& description,
                                              const std::optional<ContentLayout>& layout);

// Deleted files counted by state, for a summary line.
struct RecoverabilityCounts {
    uint64_t deleted = 0, intact = 0, partlyOverwritten = 0, overwritten = 0, unknown = 0;
    // Counts a file's estimate (live ones and folders are not counted).
    void add(const RecoverabilityEstimate& estimate, const EntryDescription& entry);
    // "N deleted files: A intact, B partly overwritten, C overwritten"
    std::string summaryText() const;
};

// Where lists sort an estimate: live, intact, partly overwritten by the share overwritten,
// overwritten, unknown.
int recoverabilityRank(const RecoverabilityEstimate& estimate);
// "Live", "Intact", "Partly overwritten (N %)", "Overwritten", "Unknown".
std::string recoverabilityText(const RecoverabilityEstimate& estimate);
// The state alone, lower case, for machine-readable output: "live", "intact",
// "partly overwritten", "overwritten", "unknown".
const char* recoverabilityName(Recoverability state);

} // namespace velmora::fs
