// Helpers of the exFAT tests: synthetic directory entries and boot sectors and hashes of
// recovered folders (manifests and listings are the shared ones).
#pragma once

#include "VolumeTestSupport.h"
#include "fs/common/TreeWalk.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace velmora::test {

// SHA-256 of every regular file below `dir`, by "/"-separated path relative to it.
std::map<std::string, std::string> hashTree(const std::filesystem::path& dir);

std::vector<uint8_t> readFile(const std::filesystem::path& file);

// A 32-byte file entry, stream extension and name entries of one set.
struct SetSpec {
    bool deleted = false;
    uint16_t attributes = 0x20;
    std::u16string name = u"file.txt";
    int nameLength = -1;     // -1: the name's length
    int secondaryCount = -1; // -1: stream + name entries
    bool stream = true;
    uint8_t flags = 0x03;
    uint32_t firstCluster = 5;
    uint64_t validLength = 100, dataLength = 100;
    uint32_t modify = 0;
    uint8_t modify10ms = 0, modifyOffset = 0;
};
std::vector<uint8_t> makeSet(const SetSpec& s);

// A boot sector with 512-byte sectors and 4 KiB clusters over 64 MiB.
std::vector<uint8_t> makeBootSector();

} // namespace velmora::test
