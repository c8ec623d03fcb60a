/*
 * Recognises a volume's file system from its first bytes and works out the volume's length from
 * its header. identifyFileSystem takes a buffer starting at the volume's first byte: the boot
 * sector is tried as NTFS, exFAT, then FAT, and after that the ext superblock and HFS+ header
 * found 1024 bytes in; identifyFileSystemAt fills that buffer from a reader. identifyScanSector
 * judges a single sector with stricter checks and reports through bytesBefore how far before that
 * sector the volume would start.
 */
#include "partition/FileSystemId.h"

#include "disk/readWriteInterface.h"

#include <vector>

namespace velmora {

// Kind::None and any value not listed give an empty string.
std::string FileSystemId::name() const {
    switch (kind) {
    case Kind::Ntfs: return "NTFS";
    case Kind::Fat12: return "FAT12";
    case Kind::Fat16: return "FAT16";
    case Kind::Fat32: return "FAT32";
    case Kind::ExFat: return "FAT64";
    case Kind::Ext: return "extX";
    case Kind::HfsPlus: return "HFS+";
    case Kind::None: break;
    }
    return {};
}

static bool saneSectorSize(uint32_t bps) { return bps == 512 || bps == 1024 || bps == 2048 || bps == 4096; }
static bool powerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

FileSystemId::Kind fatKindFromBpb(Bytes b, uint64_t* sizeBytes) {
    using K = FileSystemId::Kind;
    if (b.size() < 512)
        return K::None;
    // A boot sector opens with a short or near jump opcode; anything else is not FAT.
    if (!(b[0] == 0xEB || b[0] == 0xE9))
        return K::None;
    uint32_t bps = le16(b, 0x0B);
    uint32_t spc = u8(b, 0x0D);
    uint32_t reserved = le16(b, 0x0E);
    uint32_t fats = u8(b, 0x10);
    uint32_t rootEntries = le16(b, 0x11);
    uint64_t total = le16(b, 0x13);
    if (total == 0)
        total = le32(b, 0x20);
    uint64_t fatSize = le16(b, 0x16);
    if (fatSize == 0)
        fatSize = le32(b, 0x24);
    uint8_t media = u8(b, 0x15);
    // Every field must be plausible: 512 to 4096 bytes per sector, a power-of-two cluster, 1 to 4
    // FATs, a media byte of 0xF0 or 0xF8 and up.
    if (!saneSectorSize(bps) || !powerOfTwo(spc) || reserved == 0 || fats == 0 || fats > 4 || total == 0 ||
        fatSize == 0 || (media != 0xF0 && media < 0xF8))
        return K::None;
    uint64_t rootSectors = (uint64_t(rootEntries) * 32 + bps - 1) / bps;
    uint64_t meta = reserved + uint64_t(fats) * fatSize + rootSectors;
    if (meta >= total)
        return K::None;
    // The data cluster count alone picks the FAT width. Example: 512-byte sectors, 4 per cluster,
    // 1 reserved, 2 FATs of 20 sectors, 512 root entries (32 sectors), 20480 total: meta 73,
    // clusters (20480-73)/4 = 5101, so FAT16 of 10485760 bytes.
    uint64_t clusters = (total - meta) / spc;
    if (sizeBytes)
        *sizeBytes = total * bps;
    if (clusters < 4085)
        return K::Fat12;
    if (clusters < 65525)
        return K::Fat16;
    return K::Fat32;
}

FileSystemId identifyFileSystem(Bytes b) {
    FileSystemId id;
    using K = FileSystemId::Kind;
    if (b.size() >= 512) {
        if (bytesEqual(b, 3, "NTFS    ")) {
            uint32_t bps = le16(b, 0x0B);
            uint32_t spc = u8(b, 0x0D);
            uint64_t total = le64(b, 0x28);
            // A sectors-per-cluster byte of 0xF4 and up encodes a cluster as a power of two of
            // bytes; 0x81 to 0xF3 are rejected.
            if (saneSectorSize(bps) && spc != 0 && (spc <= 0x80 || spc >= 0xF4) && total != 0) {
                id.kind = K::Ntfs;
                id.sizeBytes = total * bps;
                return id;
            }
        }
        if (bytesEqual(b, 3, "EXFAT   ")) {
            uint32_t shift = u8(b, 0x6C);
            uint64_t length = le64(b, 0x48);
            if (shift >= 9 && shift <= 12 && length != 0) {
                id.kind = K::ExFat;
                // The length counts sectors of 2^shift bytes, shift 9 to 12 being 512 to 4096.
                id.sizeBytes = length << shift;
                return id;
            }
        }
        uint64_t fatBytes = 0;
        K fat = fatKindFromBpb(b, &fatBytes);
        if (fat != K::None) {
            id.kind = fat;
            id.sizeBytes = fatBytes;
            return id;
        }
    }
    // The ext superblock starts 1024 bytes in, with its magic at 0x38 within it.
    if (b.size() >= 1024 + 0x40 && le16(b, 1024 + 0x38) == 0xEF53) {
        uint32_t logBlock = le32(b, 1024 + 0x18);
        if (logBlock <= 6) {
            uint64_t blocks = le32(b, 1024 + 0x04);
            uint32_t incompat = le32(b, 1024 + 0x60);
            // Incompat bit 0x80 marks 64-bit block counts, whose high half is at 0x150.
            if ((incompat & 0x80) && b.size() >= 1024 + 0x154)
                blocks |= uint64_t(le32(b, 1024 + 0x150)) << 32;
            id.kind = K::Ext;
            // Block size is 1024 shifted by logBlock: 0 gives 1 KiB, 2 gives 4 KiB.
            id.sizeBytes = blocks * (uint64_t(1024) << logBlock);
            return id;
        }
    }
    if (b.size() >= 1024 + 0x30 && b[1024] == 'H' && (b[1025] == '+' || b[1025] == 'X')) {
        id.kind = K::HfsPlus;
        id.sizeBytes = uint64_t(be32(b, 1024 + 0x28)) * be32(b, 1024 + 0x2C);
        return id;
    }
    return id;
}

FileSystemId identifyFileSystemAt(readWriteInterface& reader, int64_t sector) {
    std::vector<uint8_t> head(kIdentifyBytes, 0);
    if (!reader.readAt(sector * kSectorSize, head.data(), uint32_t(head.size()))) {
        // A volume shorter than the probe still identifies from what was delivered;
        // an unreadable one gives zeros and so nothing.
    }
    return identifyFileSystem(head);
}

namespace {

using K = FileSystemId::Kind;

bool bootSignature(Bytes b) { return b.size() >= 512 && b[510] == 0x55 && b[511] == 0xAA; }

FileSystemId scanNtfs(Bytes b) {
    FileSystemId id;
    uint32_t bps = le16(b, 0x0B);
    uint32_t spc = u8(b, 0x0D);
    uint64_t total = le64(b, 0x28);
    uint64_t mft = le64(b, 0x30);
    uint64_t mirror = le64(b, 0x38);
    if (!saneSectorSize(bps) || spc == 0 || (spc <= 0x80 && !powerOfTwo(spc)) || (spc > 0x80 && spc < 0xF4))
        return id;
    // Example: 0xF6 with 512-byte sectors gives 2^(256-246) = 1024 bytes, so 2 sectors per
    // cluster.
    uint64_t clusterSectors = spc <= 0x80 ? spc : (uint64_t(1) << (256 - spc)) / bps;
    // The bound keeps total * bps, with bps at most 4096, from overflowing.
    if (clusterSectors == 0 || total == 0 || total > (UINT64_MAX / 4096))
        return id;
    // The MFT and its mirror lie inside the volume.
    uint64_t clusters = total / clusterSectors;
    if (mft == 0 || mft >= clusters || mirror == 0 || mirror >= clusters)
        return id;
    id.kind = K::Ntfs;
    id.sizeBytes = total * bps;
    return id;
}

FileSystemId scanExFat(Bytes b) {
    FileSystemId id;
    uint64_t length = le64(b, 0x48);
    uint32_t fatOffset = le32(b, 0x50);
    uint32_t fatLength = le32(b, 0x54);
    uint32_t heapOffset = le32(b, 0x58);
    uint32_t clusterCount = le32(b, 0x5C);
    uint32_t shift = u8(b, 0x6C);
    uint32_t clusterShift = u8(b, 0x6D);
    uint32_t fats = u8(b, 0x6E);
    // A clusterShift above 25 - shift would mean clusters over 32 MiB; the bound on length keeps
    // the shift by up to 12 from overflowing; the FAT may not start inside the first 24 sectors.
    if (shift < 9 || shift > 12 || clusterShift > 25 - shift || (fats != 1 && fats != 2) || length == 0 ||
        length > (UINT64_MAX >> 12) || fatOffset < 24 || fatLength == 0 || clusterCount == 0)
        return id;
    uint64_t fatEnd = uint64_t(fatOffset) + uint64_t(fats) * fatLength;
    uint64_t heapEnd = uint64_t(heapOffset) + (uint64_t(clusterCount) << clusterShift);
    // The heap must follow the FATs and end within the volume, and the FAT must hold 4 bytes for
    // each cluster plus two.
    if (heapOffset < fatEnd || heapEnd > length || uint64_t(fatLength) * (uint64_t(1) << shift) < (uint64_t(clusterCount) + 2) * 4)
        return id;
    id.kind = K::ExFat;
    id.sizeBytes = length << shift;
    return id;
}

FileSystemId scanFat(Bytes b) {
    FileSystemId id;
    uint64_t size = 0;
    K kind = fatKindFromBpb(b, &size);
    if (kind == K::None)
        return id;
    uint32_t bps = le16(b, 0x0B);
    uint32_t spc = u8(b, 0x0D);
    uint32_t reserved = le16(b, 0x0E);
    uint32_t fats = u8(b, 0x10);
    uint32_t rootEntries = le16(b, 0x11);
    uint64_t total = le16(b, 0x13) ? le16(b, 0x13) : le32(b, 0x20);
    uint64_t fatSize = le16(b, 0x16) ? le16(b, 0x16) : le32(b, 0x24);
    uint64_t rootSectors = (uint64_t(rootEntries) * 32 + bps - 1) / bps;
    uint64_t clusters = (total - reserved - fats * fatSize - rootSectors) / spc;
    // The FAT must have room for every cluster the volume holds.
    uint64_t needBits = (clusters + 2) * (kind == K::Fat12 ? 12 : kind == K::Fat16 ? 16 : 32);
    // In the example above, 5101 clusters need 5103 × 16 = 81648 bits and a 20-sector FAT holds
    // 81920, so it passes.
    if (fatSize * bps * 8 < needBits)
        return id;
    // FAT32 keeps its FAT size only in the 32-bit field, has no fixed root entries, and its root
    // cluster at 0x2C is at least 2.
    if (kind == K::Fat32 && (le16(b, 0x16) != 0 || rootEntries != 0 || le32(b, 0x2C) < 2))
        return id;
    id.kind = kind;
    id.sizeBytes = size;
    return id;
}

FileSystemId scanExtSuperblock(Bytes s) {
    FileSystemId id;
    uint32_t logBlock = le32(s, 0x18);
    uint64_t blocks = le32(s, 0x04);
    uint32_t inodes = le32(s, 0x00);
    uint32_t firstData = le32(s, 0x14);
    uint32_t blocksPerGroup = le32(s, 0x20);
    uint32_t inodesPerGroup = le32(s, 0x28);
    // Backup superblocks carry their group number; only the primary starts a volume.
    uint32_t groupNumber = le16(s, 0x5A);
    // firstData must be 1 for 1 KiB blocks, where the superblock lies in block 1, and 0 for larger
    // blocks.
    if (logBlock > 6 || blocks == 0 || inodes == 0 || blocksPerGroup == 0 || inodesPerGroup == 0 || groupNumber != 0 ||
        firstData != (logBlock == 0 ? 1u : 0u))
        return id;
    if (le32(s, 0x60) & 0x80)
        blocks |= uint64_t(le32(s, 0x150)) << 32;
    id.kind = K::Ext;
    id.sizeBytes = blocks * (uint64_t(1024) << logBlock);
    return id;
}

FileSystemId scanHfsHeader(Bytes h) {
    FileSystemId id;
    uint32_t version = be16(h, 2);
    uint32_t blockSize = be32(h, 0x28);
    uint32_t blocks = be32(h, 0x2C);
    // '+' must go with version 4 and 'X' with version 5; the free-block count at 0x30 may not
    // exceed the total.
    if (!((h[1] == '+' && version == 4) || (h[1] == 'X' && version == 5)) || blockSize < 512 ||
        !powerOfTwo(blockSize) || blocks == 0 || be32(h, 0x30) > blocks)
        return id;
    id.kind = K::HfsPlus;
    id.sizeBytes = uint64_t(blockSize) * blocks;
    return id;
}

} // namespace

FileSystemId identifyScanSector(Bytes b, uint32_t* bytesBefore) {
    if (bytesBefore)
        *bytesBefore = 0;
    if (b.size() < 512)
        return {};
    // Most sectors are rejected by their first bytes.
    if ((b[0] == 0xEB || b[0] == 0xE9) && bootSignature(b)) {
        if (bytesEqual(b, 3, "NTFS    "))
            return scanNtfs(b);
        if (bytesEqual(b, 3, "EXFAT   "))
            return scanExFat(b);
        return scanFat(b);
    }
    // An HFS+ header or ext superblock lies 1024 bytes into its volume, so a match places the
    // volume's start 1024 bytes before this sector.
    if (b[0] == 'H' && (b[1] == '+' || b[1] == 'X') && b[2] == 0) {
        FileSystemId id = scanHfsHeader(b);
        if (id.recognised() && bytesBefore)
            *bytesBefore = 1024;
        return id;
    }
    if (b[0x38] == 0x53 && b[0x39] == 0xEF) {
        FileSystemId id = scanExtSuperblock(b);
        if (id.recognised() && bytesBefore)
            *bytesBefore = 1024;
        return id;
    }
    return {};
}

} // namespace velmora
