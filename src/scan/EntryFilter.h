// What the filters of the results and of `velmora-cli` let through: deleted only, kinds of
// file by extension, a least size, a span of modification times and recoverability states.
// Plain C++, for the results page and the command line alike.
#pragma once

#include "fs/common/Recoverability.h"
#include "fs/common/VolumeParser.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::scan {

enum class FileCategory : uint8_t { Images, Documents, Audio, Video, Archives, Other };
constexpr int kCategoryCount = 6;

// "Images", "Documents", "Audio", "Video", "Archives", "Other".
const char* categoryName(FileCategory category);
// A category by its name, any letter case; nullopt for another word.
std::optional<FileCategory> categoryFromName(const std::string& name);
// The kind of a file by the extension of its name, as the carving table files it (text files
// count as documents); "Other" for every extension it does not know and for names without one.
FileCategory categoryOf(const std::string& fileName);

// Seconds since 1970 (UTC) of "YYYY-MM-DD" (its first second) or "YYYY-MM-DDTHH:MM[:SS][Z]";
// nullopt for anything else.
std::optional<int64_t> parseDate(const std::string& text);

struct EntryFilter {
    bool deletedOnly = false;
    uint32_t categories = 0;                // bit (1 << FileCategory) per kind let through; 0: any
    uint64_t minSize = 0;                   // bytes
    std::optional<int64_t> modifiedAfter;   // at or after (seconds since 1970, UTC)
    std::optional<int64_t> modifiedBefore;  // before
    uint32_t states = 0;                    // bit (1 << fs::Recoverability) per state let through; 0: any

    void allowCategory(FileCategory c) { categories |= 1u << unsigned(c); }
    void allowState(fs::Recoverability s) { states |= 1u << unsigned(s); }
    // `recover --intact-only`: live files and deleted files that are intact.
    void intactOnly() {
        allowState(fs::Recoverability::Live);
        allowState(fs::Recoverability::Intact);
    }

    bool active() const { return deletedOnly || categories || minSize || modifiedAfter || modifiedBefore || states; }
    // Whether matches() needs the entry's recoverability (it costs allocation-map questions).
    bool needsRecoverability() const { return states != 0; }
    // Whether the entry passes. A folder passes only a filter that asks nothing of files but
    // being deleted (folders are made on the way to the files that pass). `estimate` is needed
    // when needsRecoverability(); without it the entry's state counts as unknown.
    bool matches(const fs::EntryDescription& entry, const fs::RecoverabilityEstimate* estimate = nullptr) const;
    // The same, asking the parser for the recoverability only when the filter needs it.
    bool matches(fs::VolumeParser& parser, fs::EntryRef ref, const fs::EntryDescription& entry) const;
};

} // namespace velmora::scan
