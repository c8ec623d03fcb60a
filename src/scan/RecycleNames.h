// Files deleted to the Windows recycle bin sit in "$R..." files beside "$I..." index files that
// record their former path. These helpers read the index files through the parser (in memory)
// and show the "$R" entries under their former names, for every front end, by wrapping the
// parser rather than changing it.
#pragma once

#include "fs/common/VolumeParser.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace velmora::scan {

// The longest index file read: the version 2 header and a path of 32,767 characters with its NUL.
constexpr size_t kMaxIndexBytes = 28 + 2 * (32767 + 1);

// The former file name recorded in an index file's bytes (both layouts: version 1 with the
// path at byte 24 up to its NUL, version 2 with a character count at byte 24 and the path at
// byte 28), as UTF-8. nullopt for a malformed file or a name that cannot be used as one
// (empty, "." or "..", a separator or control character in it).
std::optional<std::string> formerNameFromIndex(const uint8_t* data, size_t size);

// Former names by the "$R" entry they belong to, from the recycle folders ("$Recycle.Bin" or
// "$RecycleBin", any letter case, directly below ROOT) and their per-user folders.
std::unordered_map<fs::EntryRef, std::string> findRecycledNames(fs::VolumeParser& parser);

// Whether recycle bins are looked for on this file system (the ones Windows writes them to).
bool recycleBinsOn(const std::string& parserKey);

// A parser whose "$R" entries carry their former names; everything else is the wrapped
// parser's. Either owns the parser or refers to one that outlives it.
class RecycledNames final : public fs::VolumeParser {
public:
    RecycledNames(fs::VolumeParser& inner, std::unordered_map<fs::EntryRef, std::string> names);
    RecycledNames(std::unique_ptr<fs::VolumeParser> inner, std::unordered_map<fs::EntryRef, std::string> names);

    fs::ScanOutcome scan(const fs::ScanRequest& request, const fs::RunControl& control) override {
        return inner_.scan(request, control);
    }
    std::vector<fs::EntryRecord> fillRoot() override { return renamed(inner_.fillRoot()); }
    std::vector<fs::EntryRecord> children(fs::EntryRef folder) override { return renamed(inner_.children(folder)); }
    fs::EntryDescription entryDetails(fs::EntryRef entry) override;
    std::optional<fs::ContentLayout> contentLayout(fs::EntryRef entry) override { return inner_.contentLayout(entry); }
    fs::SaveOutcome saveFile(int fd, fs::EntryRef entry, const fs::RunControl& control) override;
    std::optional<bool> rangeAllocated(uint64_t offset, uint64_t length) override {
        return inner_.rangeAllocated(offset, length);
    }
    uint64_t allocationUnit() const override { return inner_.allocationUnit(); }
    std::optional<std::vector<uint8_t>> heldContent(fs::EntryRef entry, size_t maxBytes) override {
        return inner_.heldContent(entry, maxBytes);
    }
    const VolumeView& view() const override { return inner_.view(); }

    fs::VolumeParser& inner() { return inner_; }
    size_t renamedCount() const { return names_.size(); }

private:
    std::vector<fs::EntryRecord> renamed(std::vector<fs::EntryRecord> records) const;

    std::unique_ptr<fs::VolumeParser> owned_;
    fs::VolumeParser& inner_;
    std::unordered_map<fs::EntryRef, std::string> names_;
};

} // namespace velmora::scan
