// Where an image and its map may be written: never on the disk being rescued (writing there
// could destroy what is being saved), never over the source itself, and not on a device too
// small for it.
#pragma once

#include "disk/Mapfile.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace velmora::imaging {

// Why `target` (DEST or MAP, named by `what`) cannot be written for `source`; empty when it
// can. A target that does not exist yet is judged by the folder it would be made in.
std::string checkPlacement(const std::filesystem::path& source, const std::filesystem::path& target,
                           const std::string& what);

// Why DEST cannot take an image of `size` bytes that continues `map`: a block device smaller
// than the source, a file system without the room still needed, or a DEST that lacks bytes
// the map says were rescued into it. Empty when it can.
std::string checkDestinationRoom(const std::filesystem::path& dest, uint64_t size, const Mapfile& map);

} // namespace velmora::imaging
