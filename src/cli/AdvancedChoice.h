// The user's choices for an Advanced scan on the command line, checked against what the
// file system's advanced search found and turned into the scan's request.
#pragma once

#include "fs/common/VolumeParser.h"

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::cli {

struct AdvancedOptions {
    std::optional<int64_t> candidate;          // --candidate I: index of a found position
    std::optional<int64_t> heap;               // --heap J: index of a found heap start (exFAT)
    std::optional<int64_t> sectorsPerCluster;  // --sectors-per-cluster N: a cluster choice's label
    bool formatted = false;                    // --formatted: the volume was formatted since
    std::optional<int64_t> maxCount;           // --max N: positions to search for

    // Whether any of the choices that need --mode advanced was given.
    bool any() const { return candidate || heap || sectorsPerCluster || formatted || maxCount; }
};

// Most positions a search is asked for: every one is a line of output and a choice.
constexpr uint32_t kMaxSearchCount = 4096;

// The search's maximum count: --max N, 3 when not given or below 1, at most kMaxSearchCount.
uint32_t searchCount(const AdvancedOptions& options);

// Fills `request` (an Advanced scan) from the choices. `found` is what the search found, or
// null when the file system has no search (then only --formatted applies). False, with
// `error` saying why, when a choice does not fit.
bool chooseAdvanced(const fs::CandidateSearch* found, const AdvancedOptions& options, fs::ScanRequest& request,
                    std::string& error);

// "8, 4, 2": the cluster choices' labels, for messages.
std::string clusterChoiceList(const fs::CandidateSearch& found);

} // namespace velmora::cli
