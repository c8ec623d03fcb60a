// Writing recovered files strictly below a chosen folder: every level is opened relative to
// the one above without following symbolic links, and new files never replace existing ones.
#pragma once

#include "disk/PathText.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::fs {

// A point in time as seconds and nanoseconds since 1970-01-01 UTC.
struct UnixTime {
    int64_t seconds = 0;
    uint32_t nanoseconds = 0;
};

// NTFS time (100 ns units since 1601-01-01 UTC); nullopt for 0, which means "not recorded".
std::optional<UnixTime> fromFileTime(uint64_t fileTime);
// "2024-05-01T12:34:56Z", with ".fffffffff" before the Z when there are nanoseconds.
std::string isoUtcText(const UnixTime& t);

// Names read from volumes are UTF-8: they meet paths only through these.
using velmora::pathFromUtf8;
using velmora::utf8Path;

// Times of an open file; an absent time is left as it is. Linux has no settable creation
// time, so none is taken there; Windows sets all three (SetFileTime).
bool setFileTimes(int fd, const std::optional<UnixTime>& access, const std::optional<UnixTime>& modification,
                  const std::optional<UnixTime>& creation = std::nullopt);
// The same for the file or folder at `path` (a link in its place is not followed).
bool setPathTimes(const std::filesystem::path& path, const std::optional<UnixTime>& access,
                  const std::optional<UnixTime>& modification, const std::optional<UnixTime>& creation = std::nullopt);

// Writes all of `size` bytes at `offset`, retrying short writes.
bool writeAllAt(int fd, const void* data, size_t size, uint64_t offset);

// A file that lives in memory (or the temporary folder) and vanishes when closed: written to
// like a saved file, then read back whole. -1 when none can be had.
int openScratchFile();
// A scratch file that never grows past `capBytes`: the bytes below the cap are written and a
// write reaching past it fails (as on a full disk), which ends a save there. Linux seals a
// memory file at that size; Windows holds the cap beside the descriptor until
// closeScratchFile. -1 when none can be had.
int openCappedScratchFile(uint64_t capBytes);
// The scratch file's bytes when it holds at most `maxBytes`.
std::optional<std::vector<uint8_t>> readScratchFile(int fd, uint64_t maxBytes);
// Up to `count` bytes of the scratch file at `offset` (0 at its end); nullopt on a failed read.
std::optional<size_t> readScratchAt(int fd, uint64_t offset, uint8_t* out, size_t count);
void closeScratchFile(int fd);

class OutputFolder {
public:
    OutputFolder() = default;
    ~OutputFolder();
    OutputFolder(OutputFolder&& other) noexcept;
    OutputFolder& operator=(OutputFolder&& other) noexcept;
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;

    // The folder the user chose, created (with its parents) when missing.
    static std::optional<OutputFolder> openRoot(const std::filesystem::path& dir, std::string* error = nullptr);

    // The sub-folder `name` (one component, already made safe), created when missing. A
    // name that exists as something other than a real folder is refused.
    std::optional<OutputFolder> subFolder(const std::string& name, std::string* error = nullptr) const;

    // Creates a file that did not exist before: `name`, else "name (2)", "name (3)" ...
    // Returns the open descriptor (write-only) or -1; `usedName` gets the name created.
    int createNewFile(const std::string& name, std::string* usedName, std::string* error = nullptr) const;

    // Removes the file `name` this folder created (a file cut short by a stop).
    bool removeFile(const std::string& name) const;

    bool valid() const { return handle_ != -1; }
    const std::filesystem::path& path() const { return path_; }

private:
    OutputFolder(intptr_t handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}
    intptr_t handle_ = -1;  // the open folder: a descriptor (Linux) or a HANDLE (Windows)
    std::filesystem::path path_;
};

} // namespace velmora::fs
