// Saving carved files: "RAW RECOVERY/<category (n)>/<name>" below the chosen folder, names
// made safe, nothing ever overwritten, each file written at its found length.
#pragma once

#include "carve/Carver.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::carve {

constexpr const char* kRawFolderName = "RAW RECOVERY";

struct RawSaveSummary {
    size_t saved = 0;
    size_t failed = 0;
    uint64_t bytesWritten = 0;
    uint64_t unreadableBytes = 0;          // written as zeros
    bool stopped = false;
    std::vector<std::string> errors;       // one line per file that failed
    std::vector<std::filesystem::path> paths;  // every file written, in order
    std::vector<std::filesystem::path> savedAs;  // per chosen file: where it went; empty when not saved
};

// The folder a category's files go to: "<category> (<count>)", made a safe name.
std::string categoryFolderName(const std::string& category, uint64_t count);

// Saves `chosen` (indexes into `all`) below `outDir`. Category folders carry the number of
// files found in that category among `all`. Progress range 0..chosen.size().
RawSaveSummary saveCarved(const VolumeView& view, const std::vector<CarvedFile>& all,
                          const std::vector<size_t>& chosen, const std::filesystem::path& outDir,
                          const fs::RunControl& control);
// Saves every file of `all`.
RawSaveSummary saveCarved(const VolumeView& view, const std::vector<CarvedFile>& all,
                          const std::filesystem::path& outDir, const fs::RunControl& control);

} // namespace velmora::carve
