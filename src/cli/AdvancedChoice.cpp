/*
 * Turns the advanced-scan command-line options into the fields of a ScanRequest, picking among the
 * results of an earlier candidate search. chooseAdvanced first resets the request's choice fields,
 * then checks each chosen index against the size of the search's matching list, and maps a
 * sectors-per-cluster number to a cluster choice by its label. Every refusal leaves a message in
 * `error` and returns false. When there is no search at all, giving any of the three choosing
 * options is an error.
 */
#include "cli/AdvancedChoice.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace velmora::cli {

namespace {

// A label read as a whole number; labels are numbers ("8", exFAT shifts "9"), possibly padded.
std::optional<int64_t> labelNumber(const std::string& label) {
    // Only spaces are trimmed, and the rest must be one whole base-10 number: "8" gives 8, while
    // "8 KB" or an all-blank label gives nothing. errno catches values out of range.
    size_t first = label.find_first_not_of(' ');
    size_t last = label.find_last_not_of(' ');
    if (first == std::string::npos)
        return std::nullopt;
    std::string text = label.substr(first, last - first + 1);
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno || !end || *end || end == text.c_str())
        return std::nullopt;
    return int64_t(v);
}

bool pickIndex(const char* option, const std::optional<int64_t>& chosen, size_t count, const char* what, int& out,
               std::string& error) {
    // With no choice given, `out` is left untouched, so it keeps the -1 that chooseAdvanced set.
    if (!chosen)
        return true;  // -1: the parser takes the first
    if (count == 0) {
        error = std::string(option) + " " + std::to_string(*chosen) + ": the search found no " + what;
        return false;
    }
    // For example, with 3 positions found, choosing 3 reports "out of range ... (0 to 2)".
    if (*chosen < 0 || uint64_t(*chosen) >= count) {
        error = std::string(option) + " " + std::to_string(*chosen) + " is out of range: the search found " +
                std::to_string(count) + " " + what + " (0 to " + std::to_string(count - 1) + ")";
        return false;
    }
    out = int(*chosen);
    return true;
}

} // namespace

uint32_t searchCount(const AdvancedOptions& options) {
    // No value, or a value below 1, gives the default of 3; any other value is capped at
    // kMaxSearchCount.
    if (!options.maxCount || *options.maxCount < 1)
        return 3;
    return uint32_t(std::min<int64_t>(*options.maxCount, kMaxSearchCount));
}

std::string clusterChoiceList(const fs::CandidateSearch& found) {
    std::string out;
    for (const fs::ClusterChoice& c : found.clusterChoices)
        out += (out.empty() ? "" : ", ") + c.label;
    return out;
}

bool chooseAdvanced(const fs::CandidateSearch* found, const AdvancedOptions& options, fs::ScanRequest& request,
                    std::string& error) {
    // These fields are reset first, so no choice from an earlier request carries over.
    request.mode = fs::RecoveryMode::Advanced;
    request.driveFormatted = options.formatted;
    request.candidate = -1;
    request.heap = -1;
    request.clusterBytesOverride = 0;
    if (!found) {
        if (options.candidate || options.heap || options.sectorsPerCluster) {
            error = "this file system's advanced scan has no search to choose from; "
                    "--candidate, --heap and --sectors-per-cluster do not apply";
            return false;
        }
        return true;
    }
    // The || stops at the first failure, so a bad --candidate is reported before --heap is even
    // checked.
    if (!pickIndex("--candidate", options.candidate, found->positions.size(), "positions", request.candidate, error) ||
        !pickIndex("--heap", options.heap, found->heaps.size(), "heap starts", request.heap, error))
        return false;
    if (options.sectorsPerCluster) {
        // The first choice with that label; its size in bytes is the parser's own translation.
        auto match = std::find_if(
            found->clusterChoices.begin(), found->clusterChoices.end(),
            [&](const fs::ClusterChoice& c) { return labelNumber(c.label) == options.sectorsPerCluster; });
        if (match == found->clusterChoices.end()) {
            std::string choices = clusterChoiceList(*found);
            error = "--sectors-per-cluster " + std::to_string(*options.sectorsPerCluster) +
                    " is not one of the choices" +
                    (choices.empty() ? std::string(" (the search offers none)") : ": " + choices);
            return false;
        }
        // The byte size is taken from the first choice with a matching label; later choices with
        // the same label are never used.
        request.clusterBytesOverride = match->clusterBytes;
    }
    return true;
}

} // namespace velmora::cli
