/*
 * Builds exFAT test inputs and reads back test outputs. makeSet and makeBootSector assemble raw
 * directory entry sets and a boot sector with little-endian writers, readFile loads a whole file,
 * and hashTree hashes every file below a folder through the shell.
 */
#include "ExFatTestSupport.h"

#include "Fixtures.h"
#include "disk/Bytes.h"
#include "fs/common/OutputNames.h"

#include <fstream>
#include <sstream>

namespace velmora::test {

namespace {

// Writes least significant byte first; the caller must leave room at the offset, since indexing is
// unchecked.
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = uint8_t(v >> (8 * i));
}
void put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        b[at + i] = uint8_t(v >> (8 * i));
}

} // namespace

std::map<std::string, std::string> hashTree(const std::filesystem::path& dir) {
    std::map<std::string, std::string> out;
    std::string text;
    // The -r keeps xargs from running sha256sum when the folder has no files, so an empty tree
    // gives an empty map.
    run("cd '" + dir.string() + "' && find . -type f -print0 | xargs -0 -r sha256sum", &text);
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line))
        if (line.size() > 68)
            out[line.substr(68)] = line.substr(0, 64); // "<hash>  ./path"
    return out;
}

std::vector<uint8_t> readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    // A file that cannot be opened gives an empty vector.
    std::vector<uint8_t> out(in ? size_t(in.tellg()) : 0);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(out.data()), std::streamsize(out.size()));
    return out;
}

// Each name entry holds 15 UTF-16 characters, so a 9-character name with a stream gives one name
// entry, a secondary count of 2 and 96 bytes.
std::vector<uint8_t> makeSet(const SetSpec& s) {
    size_t names = (s.name.size() + 14) / 15;
    size_t count = s.secondaryCount >= 0 ? size_t(s.secondaryCount) : names + (s.stream ? 1 : 0);
    size_t built = 1 + (s.stream ? 1 : 0) + names;
    // A larger forced secondaryCount pads the set with zeroed entries.
    std::vector<uint8_t> b(32 * std::max(built, size_t(1) + count), 0);
    // Deleted sets clear the in-use bit of each entry type.
    uint8_t del = s.deleted ? 0x80 : 0;
    b[0] = uint8_t(0x85 - del);
    b[1] = uint8_t(count);
    put16(b, 4, s.attributes);
    put32(b, 12, s.modify);
    b[21] = s.modify10ms;
    b[23] = s.modifyOffset;
    size_t at = 32;
    if (s.stream) {
        b[at] = uint8_t(0xC0 - del);
        b[at + 1] = s.flags;
        b[at + 3] = uint8_t(s.nameLength >= 0 ? s.nameLength : int(s.name.size()));
        put64(b, at + 8, s.validLength);
        put32(b, at + 20, s.firstCluster);
        put64(b, at + 24, s.dataLength);
        at += 32;
    }
    for (size_t k = 0; k < names; ++k, at += 32) {
        b[at] = uint8_t(0xC1 - del);
        for (size_t c = 0; c < 15 && 15 * k + c < s.name.size(); ++c)
            put16(b, at + 2 + 2 * c, uint16_t(s.name[15 * k + c]));
    }
    return b;
}

// Sector geometry and region offsets at their exFAT boot sector places, signed 0x55AA.
std::vector<uint8_t> makeBootSector() {
    std::vector<uint8_t> b(512, 0);
    b[0] = 0xEB;
    b[1] = 0x76;
    b[2] = 0x90;
    std::memcpy(b.data() + 3, "EXFAT   ", 8);
    put64(b, 0x48, 131072); // 64 MiB
    put32(b, 0x50, 2048);   // FAT at 1 MiB
    put32(b, 0x54, 128);
    put32(b, 0x58, 4096); // heap at 2 MiB
    put32(b, 0x5C, 15872);
    put32(b, 0x60, 5);
    b[0x6C] = 9;
    b[0x6D] = 3;
    b[0x6E] = 1;
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
}

} // namespace velmora::test
