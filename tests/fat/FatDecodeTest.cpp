// The FAT decoders on byte buffers: boot sectors, FAT entries and chains, slots and names.
#include "disk/MemoryReadSeek.h"
#include "fs/common/CopyContents.h"
#include "fs/fat/FatBootSector.h"
#include "fs/fat/FatEntry.h"
#include "fs/fat/FatTable.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace velmora;
using namespace velmora::fat;

namespace {

void put16(std::vector<uint8_t>& b, size_t off, uint16_t v) {
    b[off] = uint8_t(v);
    b[off + 1] = uint8_t(v >> 8);
}
void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
    put16(b, off, uint16_t(v));
    put16(b, off + 2, uint16_t(v >> 16));
}

// A boot sector as mkfs.fat writes it (OEM name "mkfs.fat").
std::vector<uint8_t> bootSector(uint16_t bps, uint8_t spc, uint16_t reserved, uint8_t fats, uint16_t rootEntries,
                                uint32_t total, uint16_t fat16Size, uint32_t fat32Size = 0, uint32_t rootCluster = 0) {
    std::vector<uint8_t> b(512, 0);
    b[0] = 0xEB;
    b[1] = 0x3C;
    b[2] = 0x90;
    std::memcpy(&b[3], "mkfs.fat", 8);
    put16(b, 0x0B, bps);
    b[0x0D] = spc;
    put16(b, 0x0E, reserved);
    b[0x10] = fats;
    put16(b, 0x11, rootEntries);
    if (total < 0x10000)
        put16(b, 0x13, uint16_t(total));
    else
        put32(b, 0x20, total);
    b[0x15] = 0xF8;
    put16(b, 0x16, fat16Size);
    put32(b, 0x24, fat32Size);
    put32(b, 0x2C, rootCluster);
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
}

std::vector<uint8_t> slot(const char* name11, uint8_t attr, uint32_t cluster = 0, uint32_t size = 0,
                          uint8_t caseBits = 0) {
    std::vector<uint8_t> s(32, 0);
    std::memcpy(s.data(), name11, 11);
    s[11] = attr;
    s[12] = caseBits;
    put16(s, 20, uint16_t(cluster >> 16));
    put16(s, 26, uint16_t(cluster));
    put32(s, 28, size);
    put16(s, 24, uint16_t((44 << 9) | (5 << 5) | 17));  // 2024-05-17
    return s;
}

// The long-name slots of `name` for the short name `name11`, in disk order.
std::vector<std::vector<uint8_t>> longSlots(const std::u16string& name, const char* name11, bool deleted = false) {
    uint8_t sum = shortNameChecksum(reinterpret_cast<const uint8_t*>(name11));
    size_t parts = (name.size() + 12) / 13;
    std::vector<std::vector<uint8_t>> out;
    for (size_t k = parts; k >= 1; --k) {
        std::vector<uint8_t> s(32, 0);
        s[0] = deleted ? 0xE5 : uint8_t(k | (k == parts ? 0x40 : 0));
        s[11] = 0x0F;
        s[13] = sum;
        static const size_t offs[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        for (size_t i = 0; i < 13; ++i) {
            size_t at = (k - 1) * 13 + i;
            uint16_t u = at < name.size() ? uint16_t(name[at]) : at == name.size() ? 0 : 0xFFFF;
            put16(s, offs[i], u);
        }
        out.push_back(s);
    }
    return out;
}

std::string decodeRun(const std::vector<std::vector<uint8_t>>& slots, DecodedSlot* last = nullptr) {
    FatSlotDecoder d;
    std::string name;
    for (size_t i = 0; i < slots.size(); ++i)
        if (auto r = d.feed(Bytes(slots[i]), i * 32)) {
            name = r->entry.name;
            if (last)
                *last = *r;
        }
    return name;
}

} // namespace

TEST(FatBootSector, AcceptsAnyOemNameAndTypesByClusterCount) {
    // A 1.44 MB floppy, a 64 MiB FAT16 and a FAT32 BPB, all with mkfs.fat's OEM name.
    auto floppy = decodeBootSector(Bytes(bootSector(512, 1, 1, 2, 224, 2880, 9)));
    ASSERT_TRUE(floppy);
    EXPECT_EQ(floppy->type, FatType::Fat12);
    EXPECT_EQ(floppy->clusterCount, 2847u);
    EXPECT_EQ(floppy->rootOffset(), 19u * 512);
    EXPECT_EQ(floppy->dataOffset(), 33u * 512);

    auto f16 = decodeBootSector(Bytes(bootSector(512, 4, 4, 2, 512, 131072, 128)));
    ASSERT_TRUE(f16);
    EXPECT_EQ(f16->type, FatType::Fat16);

    auto f32 = decodeBootSector(Bytes(bootSector(512, 1, 32, 2, 0, 131072, 0, 1009, 2)));
    ASSERT_TRUE(f32);
    EXPECT_EQ(f32->type, FatType::Fat32);
    EXPECT_EQ(f32->rootCluster, 2u);
    EXPECT_EQ(f32->dataOffset(), (32u + 2 * 1009) * 512);
    EXPECT_EQ(f32->rootBytes(), 0u);

    // A root region that is not a whole number of sectors is rounded up.
    auto odd = decodeBootSector(Bytes(bootSector(512, 1, 1, 2, 17, 2880, 9)));
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->rootBytes(), 1024u);
}

TEST(FatBootSector, RefusesBpbsThatCannotBeFat) {
    struct Case {
        const char* what;
        std::vector<uint8_t> sector;
    };
    std::vector<Case> cases = {
        {"zeros", std::vector<uint8_t>(512, 0)},
        {"bytes per sector 500", bootSector(500, 1, 1, 2, 224, 2880, 9)},
        {"bytes per sector 8192", bootSector(8192, 1, 1, 2, 224, 2880, 9)},
        {"sectors per cluster 3", bootSector(512, 3, 1, 2, 224, 2880, 9)},
        {"sectors per cluster 0", bootSector(512, 0, 1, 2, 224, 2880, 9)},
        {"no reserved sector", bootSector(512, 1, 0, 2, 224, 2880, 9)},
        {"no FAT", bootSector(512, 1, 1, 0, 224, 2880, 9)},
        {"FAT size 0", bootSector(512, 1, 1, 2, 224, 2880, 0, 0)},
        {"metadata beyond the volume", bootSector(512, 1, 1, 2, 224, 20, 9)},
        {"no sectors", bootSector(512, 1, 1, 2, 224, 0, 9)},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(decodeBootSector(Bytes(c.sector))) << c.what;
    EXPECT_FALSE(decodeBootSector(Bytes(bootSector(512, 1, 1, 2, 224, 2880, 9)).first(100)));
}

TEST(FatTable, DecodesTwelveSixteenAndThirtyTwoBitEntries) {
    // FAT12 packs two entries in three bytes: 0x123 and 0x456 as 23 61 45.
    std::vector<uint8_t> f12 = {0xF8, 0xFF, 0xFF, 0x23, 0x61, 0x45};
    EXPECT_EQ(fatEntryAt(Bytes(f12), FatType::Fat12, 2), 0x123u);
    EXPECT_EQ(fatEntryAt(Bytes(f12), FatType::Fat12, 3), 0x456u);
    EXPECT_EQ(fatEntryAt(Bytes(f12), FatType::Fat12, 4), 0u);  // past the bytes
    std::vector<uint8_t> f32(16, 0);
    put32(f32, 8, 0xF0000005);  // the top four bits are reserved
    EXPECT_EQ(fatEntryAt(Bytes(f32), FatType::Fat32, 2), 5u);

    struct Sig {
        FatType type;
        std::vector<uint8_t> bytes;
        bool valid;
    };
    std::vector<Sig> sigs = {
        {FatType::Fat12, {0xF0, 0xFF, 0xFF}, true},
        {FatType::Fat12, {0xF8, 0xFF, 0xFF}, true},
        {FatType::Fat12, {0x00, 0x00, 0x00}, false},
        {FatType::Fat16, {0xF8, 0xFF, 0xFF, 0xFF}, true},
        {FatType::Fat16, {0xF8, 0xFF, 0xFF, 0x3F}, true},   // clean-shutdown and error bits clear
        {FatType::Fat16, {0xF8, 0xFF, 0xF7, 0xFF}, false},
        {FatType::Fat32, {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F}, true},
        {FatType::Fat32, {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x03}, true},
        {FatType::Fat32, {0xF8, 0xFF, 0xFF, 0x0F, 0xF8, 0xFF, 0xFF, 0x0F}, false},
        {FatType::Fat32, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, false},
    };
    for (const auto& s : sigs)
        EXPECT_EQ(fatSignatureValid(Bytes(s.bytes), s.type), s.valid) << int(s.type) << " " << int(s.bytes[0]);
}

namespace {

// A FAT16 volume in memory: 1 reserved sector, one FAT of 1 sector, 16 root slots, 200
// clusters of 512 bytes; `entries` are the FAT values from cluster 2 on.
struct TinyFat16 {
    MemoryReadSeek reader;
    FatGeometry g;
    explicit TinyFat16(const std::vector<uint16_t>& entries) {
        g.type = FatType::Fat16;
        g.bytesPerSector = 512;
        g.sectorsPerCluster = 1;
        g.reservedSectors = 1;
        g.fatCount = 1;
        g.fatSectors = 1;
        g.rootEntryCount = 16;
        g.clusterCount = 200;
        g.totalSectors = 1 + 1 + 1 + 200;
        reader.data.assign(size_t(g.totalSectors) * 512, 0);
        put16(reader.data, 512, 0xFFF8);
        put16(reader.data, 514, 0xFFFF);
        for (size_t i = 0; i < entries.size(); ++i)
            put16(reader.data, 512 + 4 + 2 * i, entries[i]);
        reader.length = reader.data.size();
    }
};

std::vector<std::pair<uint32_t, uint32_t>> flat(const std::vector<ClusterRun>& runs) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (auto r : runs)
        out.push_back({r.first, r.count});
    return out;
}

} // namespace

TEST(FatTable, ChainsEndAtMarksBadClustersInvalidValuesAndCycles) {
    using P = std::vector<std::pair<uint32_t, uint32_t>>;
    // cluster: 2->3->4->EOC(0xFFF8), 5->6->5 (cycle), 7->bad, 8->0 (free), 9->300 (outside),
    // 10->11->2 (runs into the first chain's clusters, no repeat of its own).
    TinyFat16 t({3, 4, 0xFFF8, 6, 5, 0xFFF7, 0, 300, 11, 2});
    VolumeView view(t.reader, 0);
    FatTable fat(view, t.g);
    ASSERT_TRUE(fat.signatureValid());
    bool mark = false;
    EXPECT_EQ(flat(fat.chain(2, 100, &mark)), (P{{2, 3}}));
    EXPECT_TRUE(mark);
    EXPECT_EQ(flat(fat.chain(5, 100, &mark)), (P{{5, 2}}));
    EXPECT_FALSE(mark);
    EXPECT_EQ(flat(fat.chain(7, 100)), (P{{7, 1}}));
    EXPECT_EQ(flat(fat.chain(8, 100)), (P{{8, 1}}));
    EXPECT_EQ(flat(fat.chain(9, 100)), (P{{9, 1}}));
    EXPECT_EQ(flat(fat.chain(10, 100)), (P{{10, 2}, {2, 3}}));
    EXPECT_EQ(flat(fat.chain(2, 2)), (P{{2, 2}}));   // bounded by the count asked for
    EXPECT_TRUE(fat.chain(0, 100).empty());           // no content from an invalid first cluster
    EXPECT_TRUE(fat.chain(1, 100).empty());
    EXPECT_TRUE(fat.chain(202, 100).empty());
    EXPECT_EQ(fat.next(4), 0u);
    EXPECT_EQ(fat.next(2), 3u);
    // Runs joined by jumps, looping back into an earlier run or into the run being followed.
    std::vector<uint16_t> jumps(60, 0);
    auto link = [&](uint32_t from, uint32_t to) { jumps[from - 2] = uint16_t(to); };
    link(20, 21), link(21, 22), link(22, 30), link(30, 31), link(31, 21);
    link(40, 41), link(41, 42), link(42, 41);
    link(50, 52), link(52, 51), link(51, 53), link(53, 50);
    TinyFat16 j(jumps);
    VolumeView jumpsView(j.reader, 0);
    FatTable looping(jumpsView, j.g);
    EXPECT_EQ(flat(looping.chain(20, 100, &mark)), (P{{20, 3}, {30, 2}}));
    EXPECT_FALSE(mark);
    EXPECT_EQ(flat(looping.chain(40, 100)), (P{{40, 3}}));
    EXPECT_EQ(flat(looping.chain(50, 100)), (P{{50, 1}, {52, 1}, {51, 1}, {53, 1}}));

    // A deleted file's clusters: from its first cluster on, around the clusters in use.
    EXPECT_EQ(flat(fat.freeRunFrom(12, 3)), (P{{12, 3}}));
    EXPECT_EQ(flat(fat.freeRunFrom(8, 4)), (P{{8, 1}, {12, 3}}));
    // A first cluster in use: written over from its start, so where the file was, in one.
    EXPECT_EQ(flat(fat.freeRunFrom(3, 4)), (P{{3, 4}}));
    EXPECT_EQ(flat(fat.freeRunFrom(3, 4, false)), (P{{3, 4}}));
    EXPECT_EQ(flat(fat.freeRunFrom(200, 10)), (P{{200, 2}}));  // the clusters end
}

TEST(FatTable, ALongChainInALargeTableIsFollowedThroughTheCache) {
    // FAT32, 300,000 clusters; one chain visits every other cluster upwards, then the rest.
    FatGeometry g;
    g.type = FatType::Fat32;
    g.bytesPerSector = 512;
    g.sectorsPerCluster = 1;
    g.reservedSectors = 1;
    g.fatCount = 1;
    g.clusterCount = 300000;
    g.fatSectors = (uint64_t(g.clusterCount) + 2) * 4 / 512 + 1;
    MemoryReadSeek reader(std::vector<uint8_t>(size_t((1 + g.fatSectors) * 512), 0));
    auto& d = reader.data;
    put32(d, 512, 0x0FFFFFF8);
    put32(d, 516, 0x0FFFFFFF);
    uint32_t last = g.clusterCount + 1;
    std::vector<uint32_t> order;
    for (uint32_t c = 2; c <= last; c += 2)
        order.push_back(c);
    for (uint32_t c = 3; c <= last; c += 2)
        order.push_back(c);
    for (size_t i = 0; i + 1 < order.size(); ++i)
        put32(d, 512 + 4 * size_t(order[i]), order[i + 1]);
    put32(d, 512 + 4 * size_t(order.back()), 0x0FFFFFFF);
    VolumeView view(reader, 0);
    FatTable fat(view, g);
    bool mark = false;
    auto runs = fat.chain(2, UINT64_MAX, &mark);
    EXPECT_TRUE(mark);
    ASSERT_EQ(runs.size(), order.size());
    EXPECT_EQ(runs.back().first, order.back());
    // Each piece of the table was read once although the chain crosses it twice.
    EXPECT_LE(fat.piecesRead(), (g.fatSectors * 512) / (256 * 1024) + 1);

    // The same chain looping back into its first half ends at the cluster met again.
    put32(d, 512 + 4 * size_t(order.back()), order[1000]);
    FatTable looped(view, g);
    runs = looped.chain(2, UINT64_MAX, &mark);
    EXPECT_FALSE(mark);
    EXPECT_EQ(runs.size(), order.size());
}

TEST(FatSlots, ClassesFollowTheAttributeBits) {
    struct Case {
        uint8_t attr;
        SlotKind kind;
    };
    for (auto c : {Case{0x00, SlotKind::File}, Case{0x20, SlotKind::File}, Case{0x27, SlotKind::File},
                   Case{0x01, SlotKind::File}, Case{0x10, SlotKind::Directory}, Case{0x16, SlotKind::Directory},
                   Case{0x30, SlotKind::Directory}, Case{0x08, SlotKind::VolumeLabel}, Case{0x28, SlotKind::VolumeLabel},
                   Case{0x0F, SlotKind::LongName}, Case{0x4F, SlotKind::LongName}, Case{0x3F, SlotKind::Directory}, Case{0x18, SlotKind::Directory}})
        EXPECT_EQ(classifySlot(Bytes(slot("NAME    TXT", c.attr))), c.kind) << std::hex << int(c.attr);
    EXPECT_EQ(classifySlot(Bytes(slot(".          ", 0x10))), SlotKind::Dot);
    EXPECT_EQ(classifySlot(Bytes(slot("..         ", 0x10))), SlotKind::Dot);
    EXPECT_EQ(classifySlot(Bytes(slot(".HIDDEN    ", 0x20))), SlotKind::File);  // a name, not a dot slot
    auto end = slot("X          ", 0x20);
    end[0] = 0;
    EXPECT_EQ(classifySlot(Bytes(end)), SlotKind::End);
}

TEST(FatSlots, ShortNamesAsText) {
    struct Case {
        const char* name11;
        uint8_t attr, caseBits;
        const char* text;
    };
    std::vector<Case> cases = {
        {"README  TXT", 0x20, 0, "README.TXT"},
        {"README  TXT", 0x20, 0x18, "readme.txt"},
        {"README  TXT", 0x20, 0x08, "readme.TXT"},
        {"MAKEFILE   ", 0x20, 0, "MAKEFILE"},
        {"DOCS       ", 0x10, 0, "DOCS"},      // folders as files: no padding
        {"A B     C  ", 0x10, 0, "A B.C"},
        {"\x05" "BC     TXT", 0x20, 0, "\xCF\x83" "BC.TXT"},  // 0x05 stands for 0xE5 (sigma in 437)
        {"CAF\x90    TXT", 0x20, 0, "CAF\xC3\x89.TXT"},       // 0x90 is E acute in code page 437
        {"\xE5" "ONE    BIN", 0x20, 0, "_ONE.BIN"}, // deleted: "_" for the lost character
        // Eleven box characters, three bytes each in UTF-8: the longest text a slot gives.
        {"\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0", 0x20, 0,
         "\xE2\x96\x91\xE2\x96\x91\xE2\x96\x91\xE2\x96\x91\xE2\x96\x91\xE2\x96\x91\xE2\x96\x91\xE2\x96\x91"
         ".\xE2\x96\x91\xE2\x96\x91\xE2\x96\x91"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shortNameText(Bytes(slot(c.name11, c.attr, 0, 0, c.caseBits))), c.text) << c.name11;
    EXPECT_EQ(shortNameText(Bytes(slot("\xE5" "ONE    BIN", 0x20)), uint8_t('G')), "GONE.BIN");
}

TEST(FatSlots, LongNamesNeedTheirChecksumAndSequence) {
    const char* shortName = "LONGFI~1TXT";
    std::u16string name = u"Long file name ü.txt";
    auto slots = longSlots(name, shortName);
    slots.push_back(slot(shortName, 0x20, 5, 10));
    DecodedSlot d;
    EXPECT_EQ(decodeRun(slots, &d), "Long file name \xC3\xBC.txt");
    EXPECT_TRUE(d.longName);
    EXPECT_FALSE(d.entry.deleted);
    EXPECT_EQ(d.entry.shortName, "LONGFI~1.TXT");
    EXPECT_EQ(d.entry.firstCluster(), 5u);
    EXPECT_EQ(d.entry.slotOffset, 32u * (slots.size() - 1));

    // Checksum of another short slot: the long name is an orphan, the short name stands.
    auto other = longSlots(name, "OTHER   TXT");
    other.push_back(slot(shortName, 0x20));
    EXPECT_EQ(decodeRun(other), "LONGFI~1.TXT");

    // A part missing from the middle breaks the sequence.
    auto gap = longSlots(u"A name that needs three long parts.txt", shortName);
    ASSERT_EQ(gap.size(), 3u);
    gap.erase(gap.begin() + 1);
    gap.push_back(slot(shortName, 0x20));
    EXPECT_EQ(decodeRun(gap), "LONGFI~1.TXT");

    // 255 characters: twenty parts, assembled whole.
    std::u16string longest(251, u'N');
    longest += u".txt";
    auto twenty = longSlots(longest, "NNNNNN~1TXT");
    ASSERT_EQ(twenty.size(), 20u);
    twenty.push_back(slot("NNNNNN~1TXT", 0x20));
    EXPECT_EQ(decodeRun(twenty), std::string(251, 'N') + ".txt");

    // Parts carried across the end of a cluster: fed in two calls of one decoder.
    FatSlotDecoder dec;
    EXPECT_FALSE(dec.feed(Bytes(slots[0]), 0));
    std::optional<DecodedSlot> r;
    for (size_t i = 1; i < slots.size(); ++i)
        r = dec.feed(Bytes(slots[i]), 4096 + 32 * i);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->entry.name, "Long file name \xC3\xBC.txt");
}

TEST(FatSlots, DeletedLongNamesComeBackWithTheirShortNamesFirstCharacter) {
    const char* shortName = "GONEFI~1BIN";
    auto slots = longSlots(u"gone file with a long name.bin", shortName, true);
    auto s = slot(shortName, 0x20, 9, 100);
    s[0] = 0xE5;
    slots.push_back(s);
    DecodedSlot d;
    EXPECT_EQ(decodeRun(slots, &d), "gone file with a long name.bin");
    EXPECT_TRUE(d.entry.deleted);
    EXPECT_EQ(d.entry.shortName, "GONEFI~1.BIN");

    // A live short slot after deleted parts keeps its own name and state.
    auto mixed = longSlots(u"gone file with a long name.bin", shortName, true);
    mixed.push_back(slot("NEWFILE TXT", 0x20));
    EXPECT_EQ(decodeRun(mixed, &d), "NEWFILE.TXT");
    EXPECT_FALSE(d.entry.deleted);

    // A deleted 8.3 slot without parts shows its lost character as "_".
    auto lone = slot("GONE83  BIN", 0x20);
    lone[0] = 0xE5;
    EXPECT_EQ(decodeRun({lone}, &d), "_ONE83.BIN");
    EXPECT_TRUE(d.entry.deleted);
}

TEST(FatSlots, DirectoryClustersAreRecognisedByTheirSlots) {
    std::vector<uint8_t> c(512, 0);
    auto put = [&](size_t i, const std::vector<uint8_t>& s) { std::memcpy(&c[32 * i], s.data(), 32); };
    put(0, slot(".          ", 0x10, 7));
    put(1, slot("..         ", 0x10, 0));
    put(2, slot("FILE    TXT", 0x20, 8, 5));
    EXPECT_TRUE(looksLikeDirectoryCluster(Bytes(c)));
    EXPECT_TRUE(startsWithDotEntry(Bytes(c), 7));
    EXPECT_FALSE(startsWithDotEntry(Bytes(c), 8));
    std::vector<uint8_t> noise(512);
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = uint8_t(i * 37 + 11);
    EXPECT_FALSE(looksLikeDirectoryCluster(Bytes(noise)));
    EXPECT_FALSE(looksLikeDirectoryCluster(Bytes(std::vector<uint8_t>(512, 0))));
}

TEST(FatTable, UsedEntriesOfACopyAreCountedWhereverTheyLie) {
    // A table at byte 100 of the medium; entries set at these indices (the two reserved ones
    // included, which never count), of these values.
    struct Case {
        unsigned bits;
        uint64_t tableBytes;
        std::vector<std::pair<size_t, uint32_t>> set;
        uint64_t counted;
    };
    const uint64_t big = 200000;  // more than the first read piece
    const std::vector<Case> cases = {
        {16, 512, {}, 0},
        {16, 512, {{0, 0xFFF8}, {1, 0xFFFF}}, 0},
        {16, 512, {{2, 3}, {3, 0xFFFF}, {4, 0xFFF7}, {255, 1}}, 4},
        {16, 22, {{10, 1}}, 1},  // the table ends inside an 8-byte group
        {16, 22, {{11, 1}}, 0},  // past its end
        {32, 512, {{0, 0x0FFFFFF8}, {1, 0x0FFFFFFF}, {2, 0x0FFFFFFF}, {5, 9}, {127, 1}}, 3},
        {32, 512, {{3, 0xF0000000}, {4, 0x10000001}}, 1},  // the top four bits are not the value
        {32, 44, {{10, 7}}, 1},
        {32, big, {{2, 1}, {16383, 1}, {16384, 1}, {40000, 5}, {49999, 1}}, 5},
        {16, big, {{32767, 1}, {32768, 1}, {99999, 1}}, 3},
    };
    for (const auto& c : cases) {
        MemoryReadSeek reader(std::vector<uint8_t>(size_t(100 + c.tableBytes + 64), 0));
        for (auto [i, v] : c.set) {
            const size_t at = 100 + i * (c.bits / 8);
            if (at + c.bits / 8 > reader.data.size())
                continue;
            for (unsigned k = 0; k < c.bits / 8; ++k)
                reader.data[at + k] = uint8_t(v >> (8 * k));
        }
        reader.length = reader.data.size();
        VolumeView view(reader, 0);
        fs::CopyCount n = fs::countUsedEntries(view, 100, c.tableBytes, c.bits);
        EXPECT_EQ(n.count, c.counted) << c.bits << "-bit, " << c.tableBytes << " bytes";
        EXPECT_TRUE(n.read);
    }
}
