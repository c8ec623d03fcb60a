// exFAT on-disk structures as plain records, and the pure decoders that fill them from byte
// spans: the boot sector, directory entry sets and timestamps. Nothing here reads a device,
// so the directory walk and a search of the whole volume for entry sets share the same rules.
#pragma once

#include "disk/Bytes.h"
#include "fs/common/OutputFiles.h"

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::fs::exfat {

constexpr uint32_t kEndOfChain = 0xFFFFFFFF;
constexpr uint32_t kFirstCluster = 2;
constexpr size_t kSlot = 32;
// A valid set names at most 255 characters: 17 name entries of 15.
constexpr size_t kMaxNameEntries = 17;
constexpr size_t kCharsPerNameEntry = 15;
// The largest directory the format allows; also our bound on any directory read.
constexpr uint64_t kMaxDirectoryBytes = 256ull << 20;

namespace type {
constexpr uint8_t Bitmap = 0x81;
constexpr uint8_t Upcase = 0x82;
constexpr uint8_t Label = 0x83;
constexpr uint8_t File = 0x85;
constexpr uint8_t DeletedFile = 0x05;
constexpr uint8_t Stream = 0xC0;
constexpr uint8_t DeletedStream = 0x40;
constexpr uint8_t Name = 0xC1;
constexpr uint8_t DeletedName = 0x41;
constexpr uint8_t InUse = 0x80;
constexpr uint8_t Secondary = 0x40;
} // namespace type

// The boot sector fields we use, checked, with the byte geometry worked out in 64 bits.
struct ExFatBootSector {
    uint8_t bytesPerSectorShift = 0;
    uint8_t sectorsPerClusterShift = 0;
    uint64_t volumeLengthSectors = 0;
    uint32_t fatOffsetSectors = 0;
    uint32_t fatLengthSectors = 0;
    uint32_t clusterHeapOffsetSectors = 0;
    uint32_t clusterCountField = 0;
    uint32_t rootCluster = 0;
    uint16_t volumeFlags = 0;
    uint8_t numberOfFats = 0;

    uint32_t bytesPerSector = 0;
    uint32_t clusterBytes = 0;
    uint64_t volumeBytes = 0;
    uint64_t fatOffset = 0;    // byte offset of the FAT in use (the second one when it is active)
    uint64_t heapOffset = 0;   // byte offset of cluster 2
    uint32_t clusterCount = 0; // clusters 2 .. clusterCount + 1 exist (bounded by the volume length)
    uint8_t activeFat = 0;

    // Volume byte offset of cluster c (c must be a valid cluster).
    uint64_t clusterPosition(uint32_t c) const {
        return heapOffset + uint64_t(c - kFirstCluster) * clusterBytes;
    }
    bool validCluster(uint64_t c) const { return c >= kFirstCluster && c - kFirstCluster < clusterCount; }
};

enum class BootCheck { Ok, NotExFat, BadGeometry };

// Decodes and checks a boot sector: "EXFAT" at byte 3, bytes-per-sector shift 9 to 12,
// sector and cluster shift together at most 25, FAT and heap inside the volume length, a
// root cluster inside the heap. `out` is set only when the result is Ok.
BootCheck decodeBootSector(Bytes sector, ExFatBootSector& out);

// One file entry set: the file entry, its stream extension and its name.
struct ExFatEntry {
    uint8_t entryType = 0; // 0x85 live, 0x05 deleted
    uint16_t attributes = 0;
    uint32_t createTimestamp = 0, modifyTimestamp = 0, accessTimestamp = 0;
    uint8_t create10ms = 0, modify10ms = 0;
    uint8_t createUtcOffset = 0, modifyUtcOffset = 0, accessUtcOffset = 0;
    uint8_t streamType = 0;
    uint8_t streamFlags = 0; // bit 0 allocation possible, bit 1 no FAT chain
    uint8_t nameLength = 0;
    uint64_t validDataLength = 0;
    uint32_t firstCluster = 0;
    uint64_t dataLength = 0;
    std::string name; // UTF-8
    uint32_t parent = 0, index = 0;
    uint32_t firstChild = 0, nextSibling = 0; // record indexes; 0 ends a chain (record 0 is the root)

    uint8_t secondaryCount = 0;
    uint64_t position = 0; // volume byte offset of the file entry
    bool inDeletedFolder = false;

    bool deleted() const { return entryType == type::DeletedFile; }
    bool directory() const { return (attributes & 0x10) != 0; }
    bool noFatChain() const { return (streamFlags & 0x02) != 0; }
};

enum class SetResult {
    Entry,    // a set was decoded; `slots` entries belong to it
    Skip,     // no set starts here (or it was dropped); step over `slots` entries
    NeedMore, // the set goes on past the bytes given; call again with more
};

struct DecodedSet {
    SetResult result = SetResult::Skip;
    size_t slots = 1;
    ExFatEntry entry;
};

// Decodes the entry set whose file entry is the 32-byte slot at `offset` of `dir`. Exactly
// SecondaryCount secondary entries are taken, except that a slot whose in-use state differs
// from the file entry's, or a primary entry, ends the set early (a later set took those
// slots). A set without its stream extension is dropped. The name is cut at NameLength;
// name entries past the 17 a set can hold are ignored. `more` says whether the directory goes
// on after the bytes given (then an incomplete set asks for them).
DecodedSet decodeEntrySet(Bytes dir, size_t offset, bool more);

// A timestamp with its 10 ms increment and UTC offset byte as a point in time: the offset
// applies when its valid bit (0x80) is set, otherwise the time is local. Nothing for a value
// that is not a calendar time.
std::optional<UnixTime> timestampToUnix(uint32_t timestamp, uint8_t increment10ms, uint8_t utcOffset);

// The set checksum of entries [0, count) of a set (the file entry's own checksum bytes left out).
uint16_t setChecksum(Bytes set, size_t count);

} // namespace velmora::fs::exfat
