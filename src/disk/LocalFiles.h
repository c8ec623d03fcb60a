// Small files of the program's own beside the disks it reads (the signature file): read whole,
// or added to at their end. Linux and Windows each have their file (LocalFilesLinux.cpp,
// LocalFilesWindows.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

namespace velmora::local {

struct FileBytes {
    bool opened = false;   // could be opened for reading
    bool regular = false;  // is a regular file
    uint64_t size = 0;
    std::vector<uint8_t> data;  // its bytes, when regular and at most the limit
};

FileBytes readRegularFile(const std::filesystem::path& path, uint64_t maxBytes);

enum class AppendResult { Done, CannotCreate, WriteFailed };

// Adds `make(sizeBefore)` at the end of the regular file `path` (created when missing, never
// truncated, a link in its place refused). `err` gets the errno of a failed write.
AppendResult appendToFile(const std::filesystem::path& path,
                          const std::function<std::vector<uint8_t>(uint64_t sizeBefore)>& make, int& err);

} // namespace velmora::local
