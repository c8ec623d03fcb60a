// What one sector met by the search for lost volumes is taken for: cases the disk made by the
// real tools does not show (HFSX, other sector sizes, backup superblocks, OEM names).
#include "partition/FileSystemId.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace velmora;
using K = FileSystemId::Kind;

namespace {

// Writes the low `width` bytes of v at offset `at`, least significant first unless big; for
// example, put(b, 2, 4, 2, true) stores 00 04 in bytes 2 and 3.
void put(std::vector<uint8_t>& b, size_t at, uint64_t v, int width, bool big = false) {
    for (int k = 0; k < width; ++k)
        b[at + size_t(k)] = uint8_t(v >> (8 * (big ? width - 1 - k : k)));
}

// A FAT boot sector: 512-byte sectors, 4 per cluster, 4 reserved, 2 FATs, 512 root entries, 65535
// sectors, media 0xF8, 64 sectors per FAT, and 0x55AA at the end. The expected size is 65535 × 512
// = 33,553,920 bytes. memcpy takes exactly 8 bytes of oem.
std::vector<uint8_t> fat16(const char* oem) {
    std::vector<uint8_t> b(512, 0);
    b[0] = 0xEB;
    b[1] = 0x3C;
    std::memcpy(&b[3], oem, 8);
    put(b, 0x0B, 512, 2);
    b[0x0D] = 4;
    put(b, 0x0E, 4, 2);
    b[0x10] = 2;
    put(b, 0x11, 512, 2);
    put(b, 0x13, 65536 - 1, 2); // 32 MiB
    b[0x15] = 0xF8;
    put(b, 0x16, 64, 2);
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
}

// An NTFS boot sector of bps bytes per sector, 8 sectors per cluster and `total` sectors, with the
// MFT at cluster 4 and its mirror at cluster 2. The expected size is total × bps.
std::vector<uint8_t> ntfs(uint16_t bps, uint64_t total) {
    std::vector<uint8_t> b(512, 0);
    b[0] = 0xEB;
    b[1] = 0x52;
    std::memcpy(&b[3], "NTFS    ", 8);
    put(b, 0x0B, bps, 2);
    b[0x0D] = 8;
    put(b, 0x28, total, 8);
    put(b, 0x30, 4, 8);
    put(b, 0x38, 2, 8);
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
}

// An HFS-style header: 'H' plus kind, then the version, a 4096-byte block size and 2560 blocks,
// all big-endian. The expected size is 4096 × 2560 = 10,485,760, and `before` is 1024.
std::vector<uint8_t> hfs(char kind, uint16_t version) {
    std::vector<uint8_t> b(512, 0);
    b[0] = 'H';
    b[1] = uint8_t(kind);
    put(b, 2, version, 2, true);
    put(b, 0x28, 4096, 4, true);
    put(b, 0x2C, 2560, 4, true);
    return b;
}

// An ext superblock of 8192 one-KiB blocks in a single group. Its block group number is set from
// `group`, and only group 0 is expected to be accepted.
std::vector<uint8_t> extSuper(uint16_t group) {
    std::vector<uint8_t> b(512, 0);
    put(b, 0x00, 2048, 4); // inodes
    put(b, 0x04, 8192, 4); // blocks
    put(b, 0x14, 1, 4);    // first data block of 1 KiB blocks
    put(b, 0x18, 0, 4);    // 1 KiB blocks
    put(b, 0x20, 8192, 4); // blocks per group
    put(b, 0x28, 2048, 4); // inodes per group
    put(b, 0x38, 0xEF53, 2);
    put(b, 0x5A, group, 2);
    return b;
}

} // namespace

TEST(ScanSector, EachKindIsTakenForItsVolumeOrRefused) {
    struct Case {
        const char* what;
        std::vector<uint8_t> sector;
        K kind;
        uint64_t size;
        uint32_t before;
    };
    std::vector<uint8_t> noSignature = fat16("MSWIN4.1");
    // Clearing byte 511 breaks the 0x55AA signature.
    noSignature[511] = 0;
    std::vector<uint8_t> ntfsOddCluster = ntfs(512, 40000);
    // 3 is not a power of two.
    ntfsOddCluster[0x0D] = 3;
    std::vector<uint8_t> ntfsMftOutside = ntfs(512, 40000);
    // Cluster 1<<30 at 8 sectors per cluster lies far beyond the 40000 sectors.
    put(ntfsMftOutside, 0x30, 1u << 30, 8);
    const std::vector<Case> cases = {
        {"FAT whatever the OEM name", fat16("mkfs.fat"), K::Fat16, 65535u * 512, 0},
        {"FAT with a Windows OEM name", fat16("MSWIN4.1"), K::Fat16, 65535u * 512, 0},
        {"FAT without the boot signature", noSignature, K::None, 0, 0},
        {"NTFS of 512-byte sectors", ntfs(512, 40000), K::Ntfs, 40000u * 512, 0},
        {"NTFS of 4096-byte sectors", ntfs(4096, 40000), K::Ntfs, 40000u * 4096, 0},
        {"NTFS of 3 sectors per cluster", ntfsOddCluster, K::None, 0, 0},
        {"NTFS whose MFT lies outside it", ntfsMftOutside, K::None, 0, 0},
        {"HFS+", hfs('+', 4), K::HfsPlus, 4096u * 2560, 1024},
        {"HFSX", hfs('X', 5), K::HfsPlus, 4096u * 2560, 1024},
        {"HFS+ signature with the HFSX version", hfs('+', 5), K::None, 0, 0},
        {"primary ext superblock", extSuper(0), K::Ext, 8192u * 1024, 1024},
        {"backup ext superblock", extSuper(3), K::None, 0, 0},
        {"zeros", std::vector<uint8_t>(512, 0), K::None, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts at 77, so the check shows identifyScanSector wrote the value for each recognised
        // kind.
        uint32_t before = 77;
        FileSystemId id = identifyScanSector(c.sector, &before);
        EXPECT_EQ(id.kind, c.kind);
        // Size and offset are only meaningful for a recognised kind.
        if (c.kind != K::None) {
            EXPECT_EQ(id.sizeBytes, c.size);
            EXPECT_EQ(before, c.before);
        }
    }
    // Fewer than 512 bytes are never read past.
    EXPECT_FALSE(identifyScanSector(Bytes(fat16("mkfs.fat").data(), 100), nullptr).recognised());
}
