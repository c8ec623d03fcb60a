// The one place a front end gets the reader for a drive or disk image the user chose. A disk
// image with the rescue map of its imaging beside it ("IMAGE.map") is read through that map,
// so the bytes the imaging did not rescue read as unreadable instead of as the zeros the image
// holds there.
#pragma once

#include "disk/readWriteInterface.h"

#include <filesystem>
#include <memory>
#include <string>

namespace velmora {

struct SourceReader {
    std::unique_ptr<readWriteInterface> reader; // not opened yet
    std::filesystem::path mapPath;              // the map it reads through; empty without one
    std::string mapError;                       // a map that was there but could not be used
};

// Where the map of an image is looked for: the image's path with ".map" added.
std::filesystem::path mapBesideImage(const std::filesystem::path& image);

// The reader for `path`: a MappedReadSeek when `path` is a regular file and `map` (or, when
// `map` is empty, the map beside it) exists and reads as a map; else a FileReadSeek. A map
// that exists but cannot be read is named in mapError and the image is read without it.
SourceReader makeSourceReader(const std::string& path, UserDialogs* dialogs = nullptr,
                              const std::filesystem::path& map = {});

} // namespace velmora
