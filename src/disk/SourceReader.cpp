/*
 * Chooses the reader for a drive or image path, returned unopened. A regular file gets a map: the
 * one given, or else the image's path with ".map" added. When that map exists and readMapfile
 * parses it, a FileReadSeek is wrapped in a MappedReadSeek that carries the map. Every other case
 * returns a plain FileReadSeek, and a map that exists but fails is described in mapError.
 */
#include "disk/SourceReader.h"

#include "disk/MappedReadSeek.h"
#include "disk/PathText.h"

#include <filesystem>
#include <system_error>

namespace velmora {

std::filesystem::path mapBesideImage(const std::filesystem::path& image) {
    std::filesystem::path map = image;
    // The operator += appends to the last name: "disk.img" becomes "disk.img.map", and the
    // extension is kept.
    map += ".map";
    return map;
}

SourceReader makeSourceReader(const std::string& path, UserDialogs* dialogs,
                              const std::filesystem::path& map) {
    SourceReader out;
    std::error_code ec;
    // Devices are read as they are; only an image file has a map of its making.
    const bool imageFile = std::filesystem::is_regular_file(pathFromUtf8(path), ec);
    std::filesystem::path mapPath = map.empty() && imageFile ? mapBesideImage(pathFromUtf8(path)) : map;
    if (imageFile && !mapPath.empty() && std::filesystem::exists(mapPath, ec)) {
        Mapfile parsed;
        std::string why;
        if (!std::filesystem::is_regular_file(mapPath, ec)) {
            out.mapError = utf8Path(mapPath) + " is not a file";
        } else if (!readMapfile(mapPath, parsed, why)) {
            out.mapError = why;
        } else {
            auto mapped = std::make_unique<MappedReadSeek>(std::make_unique<FileReadSeek>(dialogs));
            mapped->setMap(std::move(parsed));
            out.reader = std::move(mapped);
            out.mapPath = mapPath;
            return out;
        }
    } else if (!map.empty() && imageFile) {
        out.mapError = utf8Path(map) + " does not exist";
    }
    out.reader = std::make_unique<FileReadSeek>(dialogs);
    return out;
}

} // namespace velmora
