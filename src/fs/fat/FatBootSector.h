// The geometry of a FAT12, FAT16 or FAT32 volume, decoded from its boot sector.
#pragma once

#include "disk/Bytes.h"

#include <cstdint>
#include <optional>

namespace velmora::fat {

enum class FatType { Fat12, Fat16, Fat32 };

struct FatGeometry {
    FatType type = FatType::Fat16;
    uint32_t bytesPerSector = 512;
    uint32_t sectorsPerCluster = 1;
    uint32_t reservedSectors = 1;
    uint32_t fatCount = 2;
    uint32_t rootEntryCount = 0;   // FAT12/16: entries of the fixed root region
    uint64_t totalSectors = 0;
    uint64_t fatSectors = 0;       // one FAT
    uint32_t rootCluster = 0;      // FAT32: first cluster of the root folder
    uint8_t media = 0;
    uint32_t clusterCount = 0;     // data clusters: 2 .. clusterCount + 1 exist
    // An advanced scan reads the FAT copy and the root where its search placed them, not where
    // the boot sector says.
    std::optional<uint64_t> placedFat, placedRoot;

    uint64_t clusterBytes() const { return uint64_t(bytesPerSector) * sectorsPerCluster; }
    uint64_t fatOffset(uint32_t copy = 0) const {
        if (placedFat)
            return *placedFat + uint64_t(copy) * fatBytes();
        return (uint64_t(reservedSectors) + uint64_t(copy) * fatSectors) * bytesPerSector;
    }
    uint64_t fatBytes() const { return fatSectors * bytesPerSector; }
    // FAT12/16 fixed root region, rounded up to whole sectors.
    uint64_t rootOffset() const { return placedRoot ? *placedRoot : fatOffset(fatCount); }
    uint64_t rootBytes() const {
        uint64_t raw = uint64_t(rootEntryCount) * 32;
        return (raw + bytesPerSector - 1) / bytesPerSector * bytesPerSector;
    }
    uint64_t dataOffset() const { return rootOffset() + rootBytes(); }
    uint64_t volumeBytes() const { return totalSectors * bytesPerSector; }
    bool validCluster(uint64_t c) const { return c >= 2 && c <= uint64_t(clusterCount) + 1; }
    uint64_t clusterOffset(uint32_t c) const { return dataOffset() + uint64_t(c - 2) * clusterBytes(); }
    // Entry values at or above this end a chain.
    uint32_t endOfChain() const {
        return type == FatType::Fat12 ? 0xFF8u : type == FatType::Fat16 ? 0xFFF8u : 0x0FFFFFF8u;
    }
    uint32_t badCluster() const { return endOfChain() - 1; }
};

// Accepts a boot sector by its BPB alone, whatever its OEM name: bytes per sector a power of
// two from 512 to 4096, sectors per cluster a power of two, at least one reserved sector and
// one FAT, a non-zero FAT size, metadata that fits the volume. The type follows from the
// cluster count. nullopt when it is not a FAT boot sector.
std::optional<FatGeometry> decodeBootSector(Bytes sector);

const char* fatTypeName(FatType type);  // "FAT12", "FAT16", "FAT32"

} // namespace velmora::fat
