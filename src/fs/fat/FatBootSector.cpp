#include "fs/fat/FatBootSector.h"

#include <algorithm>

namespace velmora::fat {

namespace {
bool powerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }
} // namespace

std::optional<FatGeometry> decodeBootSector(Bytes b) {
    if (b.size() < 512)
        return std::nullopt;
    FatGeometry g;
    g.bytesPerSector = le16(b, 0x0B);
    g.sectorsPerCluster = u8(b, 0x0D);
    g.reservedSectors = le16(b, 0x0E);
    g.fatCount = u8(b, 0x10);
    g.rootEntryCount = le16(b, 0x11);
    g.totalSectors = le16(b, 0x13);
    if (g.totalSectors == 0)
        g.totalSectors = le32(b, 0x20);
    g.media = u8(b, 0x15);
    g.fatSectors = le16(b, 0x16);
    bool fat32Layout = g.fatSectors == 0;
    if (fat32Layout)
        g.fatSectors = le32(b, 0x24);
    if (!powerOfTwo(g.bytesPerSector) || g.bytesPerSector < 512 || g.bytesPerSector > 4096 ||
        !powerOfTwo(g.sectorsPerCluster) || g.reservedSectors < 1 || g.fatCount < 1 || g.fatSectors == 0 ||
        g.totalSectors == 0)
        return std::nullopt;
    uint64_t rootSectors = (uint64_t(g.rootEntryCount) * 32 + g.bytesPerSector - 1) / g.bytesPerSector;
    uint64_t meta = g.reservedSectors + uint64_t(g.fatCount) * g.fatSectors + rootSectors;
    if (meta >= g.totalSectors)
        return std::nullopt;
    uint64_t clusters = (g.totalSectors - meta) / g.sectorsPerCluster;
    if (clusters == 0)
        return std::nullopt;
    // The count decides between FAT12 and FAT16. A BPB with its FAT size in the FAT32 field
    // is FAT32 whatever the count: mkfs.fat makes small ones (with a warning), Linux reads
    // and writes them as FAT32, and read as FAT12 their tables and root would be garbage.
    if (fat32Layout)
        g.type = FatType::Fat32;
    else if (clusters < 4085)
        g.type = FatType::Fat12;
    else if (clusters < 65525)
        g.type = FatType::Fat16;
    else
        g.type = FatType::Fat32;
    // Cluster numbers must stay below the values that mark a chain's end or a bad cluster.
    uint64_t maxClusters = g.badCluster() - 2;
    g.clusterCount = uint32_t(std::min<uint64_t>(clusters, maxClusters));
    // The FAT must hold an entry for every cluster; a short FAT limits the clusters it can map.
    uint64_t bits = g.type == FatType::Fat12 ? 12 : g.type == FatType::Fat16 ? 16 : 32;
    uint64_t mapped = g.fatBytes() * 8 / bits;
    if (mapped < 3)
        return std::nullopt;
    if (mapped - 2 < g.clusterCount)
        g.clusterCount = uint32_t(mapped - 2);
    if (g.type == FatType::Fat32) {
        g.rootCluster = le32(b, 0x2C) & 0x0FFFFFFF;
        g.rootEntryCount = 0;  // FAT32 keeps its root in clusters
    }
    return g;
}

const char* fatTypeName(FatType type) {
    switch (type) {
    case FatType::Fat12: return "FAT12";
    case FatType::Fat16: return "FAT16";
    case FatType::Fat32: return "FAT32";
    }
    return "FAT";
}

} // namespace velmora::fat
