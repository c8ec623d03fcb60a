#include "disk/SourceReader.h"

#include "disk/MappedReadSeek.h"

#include <sys/stat.h>

namespace velmora {

std::filesystem::path mapBesideImage(const std::filesystem::path& image) {
    std::filesystem::path map = image;
    map += ".map";
    return map;
}

SourceReader makeSourceReader(const std::string& path, UserDialogs* dialogs,
                              const std::filesystem::path& map) {
    SourceReader out;
    struct stat st {};
    // Devices are read as they are; only an image file has a map of its making.
    const bool imageFile = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    std::filesystem::path mapPath = map.empty() && imageFile ? mapBesideImage(path) : map;
    struct stat ms {};
    if (imageFile && !mapPath.empty() && ::stat(mapPath.c_str(), &ms) == 0) {
        Mapfile parsed;
        std::string why;
        if (!S_ISREG(ms.st_mode)) {
            out.mapError = mapPath.string() + " is not a file";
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
        out.mapError = map.string() + " does not exist";
    }
    out.reader = std::make_unique<FileReadSeek>(dialogs);
    return out;
}

} // namespace velmora
