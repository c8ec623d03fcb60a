/*
 * Checks before imaging that DEST can take an image of `size` bytes and still holds what the map
 * says was rescued into it. A missing DEST is judged by its folder's free room, a device by its
 * reported size, and a file by the room its unallocated bytes still need.
 */
#include "imaging/Placement.h"
#include "disk/PathText.h"

namespace velmora::imaging {

namespace fsys = std::filesystem;

std::string checkDestinationRoom(const fsys::path& dest, uint64_t size, const Mapfile& map) {
    // The end of the last rescued byte the map records: DEST must hold at least that much.
    int64_t rescuedEnd = 0;
    // Each finished area overwrites the value, so this ends as the end of the last finished area
    // in the order areas() gives them.
    for (const MapArea& a : map.areas())
        if (a.status == MapStatus::Finished)
            rescuedEnd = a.end();
    const std::string name = utf8Path(dest);
    TargetInfo t = describeTarget(dest);
    if (t.kind == TargetInfo::Kind::Missing) {
        if (rescuedEnd > 0)
            return "DEST " + name + " does not exist, but the map records bytes rescued into it";
        fsys::path dir = dest.parent_path().empty() ? fsys::path(".") : dest.parent_path();
        if (auto room = freeBytes(dir); room && *room < size)
            return "not enough room for the image in " + utf8Path(dir) + " (" + std::to_string(size) + " bytes needed, " +
                   std::to_string(*room) + " free)";
        return "";
    }
    if (t.kind == TargetInfo::Kind::Device) {
        if (t.size && t.size < size)
            return "DEST " + name + " is too small: " + std::to_string(t.size) + " bytes for " + std::to_string(size) +
                   " bytes of SOURCE";
        return "";
    }
    if (t.kind != TargetInfo::Kind::File)
        return "DEST " + name + " is neither a file nor a block device";
    if (int64_t(t.size) < rescuedEnd)
        return "DEST " + name + " is shorter than the map says (" + std::to_string(t.size) + " bytes, rescued up to " +
               std::to_string(rescuedEnd) + ")";
    // A file is filled sparsely: what is not allocated yet still needs room.
    uint64_t needed = size > t.allocated ? size - t.allocated : 0;
    if (auto room = freeBytes(dest); room && *room < needed)
        return "not enough room for the image on the file system of " + name + " (" + std::to_string(needed) +
               " more bytes needed, " + std::to_string(*room) + " free)";
    return "";
}

} // namespace velmora::imaging
