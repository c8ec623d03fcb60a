// Where an image and its map may be written: never on the disk being rescued (writing there
// could destroy what is being saved), never over the source itself, and not on a device too
// small for it.
#pragma once

#include "disk/Mapfile.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velmora::imaging {

// Why `target` (DEST or MAP, named by `what`) cannot be written for `source`; empty when it
// can. A target that does not exist yet is judged by the folder it would be made in. Linux
// also refuses any target on the disks below a block device SOURCE (sysfs); Windows refuses
// SOURCE itself (PlacementLinux.cpp, PlacementWindows.cpp).
std::string checkPlacement(const std::filesystem::path& source, const std::filesystem::path& target,
                           const std::string& what);

// Why DEST cannot take an image of `size` bytes that continues `map`: a block device smaller
// than the source, a file system without the room still needed, or a DEST that lacks bytes
// the map says were rescued into it. Empty when it can.
std::string checkDestinationRoom(const std::filesystem::path& dest, uint64_t size, const Mapfile& map);

// What is at a path, as far as writing an image there goes.
struct TargetInfo {
    enum class Kind { Missing, File, Device, Other };
    Kind kind = Kind::Missing;
    uint64_t size = 0;       // a file's length, a device's (0 when it does not say)
    uint64_t allocated = 0;  // a file's bytes on its disk (fewer than size when sparse)
};
TargetInfo describeTarget(const std::filesystem::path& path);

// Bytes the user may still write on the file system holding `path` (a file or a folder);
// nullopt when it does not say.
std::optional<uint64_t> freeBytes(const std::filesystem::path& path);

// Whether both paths exist and name one file (links and other spellings seen through).
bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b);

} // namespace velmora::imaging
