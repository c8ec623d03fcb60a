// The ext decoders on byte buffers built here: superblock checks, descriptor halves, inode
// times, extent nodes, directory records live and deleted, inline data, journal tags.
#include "fs/ext/ExtJournal.h"
#include "fs/ext/ExtStructures.h"

#include <cstring>
#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::ext;

namespace {

void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// A sound superblock of a 4 KiB-block volume of 100,000 blocks in 4 groups.
std::vector<uint8_t> superblock() {
    std::vector<uint8_t> b(1024, 0);
    put32(b, 0x00, 4 * 8192);   // inodes
    put32(b, 0x04, 100000);     // blocks
    put32(b, 0x14, 0);          // first data block
    put32(b, 0x18, 2);          // 4 KiB
    put32(b, 0x20, 32768);      // blocks per group
    put32(b, 0x28, 8192);       // inodes per group
    put16(b, 0x38, 0xEF53);
    put32(b, 0x4C, 1);          // dynamic revision
    put16(b, 0x58, 256);
    put32(b, 0x60, kIncompatFiletype | kIncompatExtents);
    std::memcpy(b.data() + 0x78, "LABEL", 5);
    return b;
}

} // namespace

TEST(ExtSuperblock, GeometryAndGroupCountFromTheFields) {
    auto s = decodeSuperblock(superblock());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->blockSize, 4096u);
    EXPECT_EQ(s->groupCount, 4u);  // ceil(100000 / 32768), not the rounded-down 3
    EXPECT_EQ(s->descSize, 32u);
    EXPECT_EQ(s->volumeName, "LABEL");
    EXPECT_TRUE(s->typedEntries());

    // 1 KiB blocks start at block 1: the groups count from there.
    auto b = superblock();
    put32(b, 0x04, 8193 * 2);
    put32(b, 0x14, 1);
    put32(b, 0x18, 0);
    put32(b, 0x20, 8192);
    put32(b, 0x28, 2048);
    put32(b, 0x00, 2 * 2048);
    s = decodeSuperblock(b);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->groupCount, 3u);  // (16386 - 1) / 8192 rounded up
    put32(b, 0x14, 0);  // the superblock's own block would be group 0's first
    EXPECT_FALSE(decodeSuperblock(b));

    // 64bit: block count high half and the descriptor size of the superblock.
    b = superblock();
    put32(b, 0x60, kIncompatFiletype | kIncompat64bit);
    put16(b, 0xFE, 64);
    put32(b, 0x150, 1);
    put32(b, 0x00, 131073 * 8192 / 1024);  // keep inodes within the larger group count
    s = decodeSuperblock(b);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->blocksCount, (1ull << 32) + 100000);
    EXPECT_EQ(s->descSize, 64u);
    EXPECT_EQ(s->groupCount, ((1ull << 32) + 100000 + 32767) / 32768);

    // Revision 0 has 128-byte inodes whatever the field says.
    b = superblock();
    put32(b, 0x4C, 0);
    put16(b, 0x58, 0);
    s = decodeSuperblock(b);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->inodeSize, 128u);
}

TEST(ExtSuperblock, RefusedWhenAFieldWouldMisleadTheRest) {
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
        int width;
    } cases[] = {
        {"magic", 0x38, 0x1234, 2},
        {"log block size 7 (128 KiB)", 0x18, 7, 4},
        {"inode size 100", 0x58, 100, 2},
        {"inode size 384 (not a power of two)", 0x58, 384, 2},
        {"inode size above the block", 0x58, 8192, 2},
        {"no inodes per group", 0x28, 0, 4},
        {"more inodes per group than one bitmap block", 0x28, 4096 * 8 + 1, 4},
        {"no blocks per group", 0x20, 0, 4},
        {"first data block past the end", 0x14, 100000, 4},
        {"first data block 1 with 4 KiB blocks", 0x14, 1, 4},
        {"more inodes than groups hold", 0x00, 4 * 8192 + 1, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = superblock();
        if (c.width == 2)
            put16(b, c.at, uint16_t(c.value));
        else
            put32(b, c.at, c.value);
        EXPECT_FALSE(decodeSuperblock(b));
    }
    // Descriptor sizes of the 64bit feature: powers of two from 32 to 1024.
    for (uint16_t d : {uint16_t(48), uint16_t(2048), uint16_t(16)}) {
        auto b = superblock();
        put32(b, 0x60, kIncompat64bit);
        put16(b, 0xFE, d);
        EXPECT_FALSE(decodeSuperblock(b)) << d;
    }
    EXPECT_FALSE(decodeSuperblock(std::vector<uint8_t>(512, 0)));
    // Every block size from 1 KiB to 64 KiB is accepted.
    for (uint32_t log = 0; log <= 6; ++log) {
        auto b = superblock();
        put32(b, 0x18, log);
        put32(b, 0x14, log == 0 ? 1 : 0);
        put32(b, 0x28, 1024);
        put32(b, 0x20, 8192);
        put32(b, 0x00, 1024);
        put16(b, 0x58, 128);
        auto s = decodeSuperblock(b);
        ASSERT_TRUE(s) << log;
        EXPECT_EQ(s->blockSize, 1024u << log);
    }
}

TEST(ExtGroupDescriptor, HighHalvesOnlyWith64bit) {
    std::vector<uint8_t> d(64, 0);
    put32(d, 0x00, 10);
    put32(d, 0x04, 11);
    put32(d, 0x08, 12);
    put16(d, 0x12, kGroupInodeUninit);
    put16(d, 0x1C, 100);
    put32(d, 0x20, 1);
    put32(d, 0x24, 2);
    put32(d, 0x28, 3);
    put16(d, 0x32, 1);
    auto wide = decodeGroupDescriptor(d, true);
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->blockBitmap, (1ull << 32) + 10);
    EXPECT_EQ(wide->inodeBitmap, (2ull << 32) + 11);
    EXPECT_EQ(wide->inodeTable, (3ull << 32) + 12);
    EXPECT_EQ(wide->itableUnused, 65536u + 100);
    EXPECT_EQ(wide->flags, kGroupInodeUninit);
    auto narrow = decodeGroupDescriptor(Bytes(d.data(), 32), false);
    ASSERT_TRUE(narrow);
    EXPECT_EQ(narrow->inodeTable, 12u);
    EXPECT_EQ(narrow->itableUnused, 100u);
    EXPECT_FALSE(decodeGroupDescriptor(Bytes(d.data(), 32), true));
}

TEST(ExtInode, SizeTimesAndCreationWhereTheSlotHoldsThem) {
    std::vector<uint8_t> n(256, 0);
    put16(n, 0x00, 0x81A4);
    put32(n, 0x04, 5);
    put32(n, 0x6C, 1);  // size high half
    put32(n, 0x10, 0x7FFFFFFF);
    put32(n, 0x08, 1000);
    put32(n, 0x0C, uint32_t(-1));  // before 1970
    put16(n, 0x80, 32);
    put32(n, 0x88, (123456789u << 2) | 1);  // nanoseconds and one epoch: past 2038
    put32(n, 0x90, 1600000000);
    put32(n, 0x94, 7u << 2);
    auto i = decodeInode(n);
    ASSERT_TRUE(i);
    EXPECT_TRUE(i->isRegular());
    EXPECT_EQ(i->size, (1ull << 32) + 5);
    EXPECT_EQ(i->mtime.seconds, 0x7FFFFFFFll + (1ll << 32));
    EXPECT_EQ(i->mtime.nanoseconds, 123456789u);
    EXPECT_EQ(i->atime.seconds, 1000);
    EXPECT_EQ(i->ctime.seconds, -1);
    ASSERT_TRUE(i->crtime);
    EXPECT_EQ(i->crtime->seconds, 1600000000);
    EXPECT_EQ(i->crtime->nanoseconds, 7u);

    // A 128-byte slot, or extra fields too short, have neither nanoseconds nor creation.
    auto small = decodeInode(Bytes(n.data(), 128));
    ASSERT_TRUE(small);
    EXPECT_FALSE(small->crtime);
    EXPECT_EQ(small->mtime.seconds, 0x7FFFFFFF);
    put16(n, 0x80, 12);
    auto shortExtra = decodeInode(n);
    EXPECT_FALSE(shortExtra->crtime);
    EXPECT_EQ(shortExtra->mtime.nanoseconds, 123456789u);  // 0x88 is inside 128 + 12
    put16(n, 0x80, 200);  // past the slot: ignored
    EXPECT_FALSE(decodeInode(n)->crtime);
    EXPECT_FALSE(decodeInode(Bytes(n.data(), 100)));
}

namespace {

std::vector<uint8_t> extentNode(size_t size, uint16_t entries, uint16_t max, uint16_t depth) {
    std::vector<uint8_t> b(size, 0);
    put16(b, 0, kExtentMagic);
    put16(b, 2, entries);
    put16(b, 4, max);
    put16(b, 6, depth);
    return b;
}

} // namespace

TEST(ExtExtents, LeavesWith48BitStartsAndUnwrittenLengths) {
    auto b = extentNode(60, 3, 4, 0);
    // 48-bit start, a plain extent, an unwritten one (length above 32768), a full 32768.
    put32(b, 12, 0);
    put16(b, 16, 10);
    put16(b, 18, 0x0001);
    put32(b, 20, 0x00000002);
    put32(b, 24, 10);
    put16(b, 28, 32768 + 5);
    put32(b, 32, 500);
    put32(b, 36, 20);
    put16(b, 40, 32768);
    put32(b, 44, 900);
    auto h = decodeExtentHeader(b);
    ASSERT_TRUE(h);
    auto x = decodeExtents(b, *h);
    ASSERT_EQ(x.size(), 3u);
    EXPECT_EQ(x[0].start, (1ull << 32) + 2);
    EXPECT_EQ(x[0].length, 10u);
    EXPECT_FALSE(x[0].uninitialised);
    EXPECT_TRUE(x[1].uninitialised);
    EXPECT_EQ(x[1].length, 5u);
    EXPECT_FALSE(x[2].uninitialised);
    EXPECT_EQ(x[2].length, 32768u);

    auto idx = extentNode(60, 1, 4, 2);
    put32(idx, 12, 7);
    put32(idx, 16, 0x89ABCDEF);
    put16(idx, 20, 0x0012);
    auto ih = decodeExtentHeader(idx);
    ASSERT_TRUE(ih);
    auto ix = decodeExtentIndexes(idx, *ih);
    ASSERT_EQ(ix.size(), 1u);
    EXPECT_EQ(ix[0].logical, 7u);
    EXPECT_EQ(ix[0].child, (0x12ull << 32) | 0x89ABCDEF);
}

TEST(ExtExtents, HeadersThatWouldReadOutOfTheNodeOrTooDeep) {
    EXPECT_FALSE(decodeExtentHeader(extentNode(60, 1, 4, 6)));  // deeper than any real tree
    auto bad = extentNode(60, 1, 4, 0);
    put16(bad, 0, 0xF30B);
    EXPECT_FALSE(decodeExtentHeader(bad));
    EXPECT_FALSE(decodeExtentHeader(Bytes(bad.data(), 8)));
    // A count beyond the node's room is cut to the room: 4 entries in 60 bytes.
    auto many = extentNode(60, 300, 300, 0);
    auto h = decodeExtentHeader(many);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->entries, 4u);
}

namespace {

// Appends a record; returns its offset.
size_t record(std::vector<uint8_t>& b, size_t at, uint32_t inode, uint16_t recLen, const std::string& name,
              uint8_t type = 1) {
    put32(b, at, inode);
    put16(b, at + 4, recLen);
    b[at + 6] = uint8_t(name.size());
    b[at + 7] = type;
    std::memcpy(b.data() + at + 8, name.data(), name.size());
    return at;
}

} // namespace

TEST(ExtDirectory, LiveRecordsThenDeletedOnesFromTheSlack) {
    std::vector<uint8_t> b(1024, 0);
    record(b, 0, 2, 12, ".", 2);
    record(b, 12, 2, 12, "..", 2);
    // "alive" absorbed the deleted "gone.txt" and "old" (its record length covers them).
    record(b, 24, 20, 100, "alive");
    record(b, 40, 21, 20, "gone.txt");
    record(b, 60, 22, 64, "old", 2);
    // The last live record runs to the checksum tail.
    record(b, 124, 23, 1024 - 124 - 12, "last");
    record(b, 1012, 0, 12, "", 0xDE);
    auto d = decodeDirBlock(b, true, 1000);
    std::vector<std::string> live, gone;
    for (const auto& e : d)
        (e.deleted ? gone : live).push_back(e.name);
    EXPECT_EQ(live, (std::vector<std::string>{".", "..", "alive", "last"}));
    EXPECT_EQ(gone, (std::vector<std::string>{"gone.txt", "old"}));
    EXPECT_EQ(d[4].inode, 21u);
    EXPECT_EQ(d[5].fileType, 2);

    // Slack searched only where it should be: not in htree index blocks.
    auto skip = decodeDirBlock(b, true, 1000, true);
    EXPECT_EQ(skip.size(), 4u);
    // Deleted records naming inodes past the volume's count are not believed.
    EXPECT_EQ(decodeDirBlock(b, true, 21).size(), 5u);
}

TEST(ExtDirectory, ABrokenRecordEndsTheChainAndTheRestIsOnlySearched) {
    struct Case {
        const char* what;
        uint16_t recLen;
        uint8_t nameLen;
    } cases[] = {
        {"record length below 8", 4, 3},
        {"record length not a multiple of 4", 30, 3},
        {"record past the block", 2000, 3},
        {"name longer than the record", 12, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> b(1024, 0);
        record(b, 0, 2, 12, ".", 2);
        record(b, 12, 30, c.recLen, "bad");
        b[12 + 6] = c.nameLen;
        record(b, 40, 31, 1024 - 40, "after");
        auto d = decodeDirBlock(b, true, 1000);
        ASSERT_GE(d.size(), 1u);
        EXPECT_EQ(d[0].name, ".");
        for (size_t i = 1; i < d.size(); ++i)
            EXPECT_TRUE(d[i].deleted) << d[i].name;  // nothing past the break passes as live
    }
    // Untyped records: a 16-bit name length.
    std::vector<uint8_t> b(1024, 0);
    record(b, 0, 2, 1024, "plain", 0);
    auto d = decodeDirBlock(b, false, 1000);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].name, "plain");
}

TEST(ExtDirectory, HtreeIndexNodes) {
    std::vector<uint8_t> node(4096, 0);
    put16(node, 4, 4096);
    put16(node, 8, (4096 - 8) / 8);  // limit
    EXPECT_TRUE(isHtreeNode(node));
    put16(node, 8, (4096 - 16) / 8);  // with a checksum tail
    EXPECT_TRUE(isHtreeNode(node));
    // An emptied leaf keeps the old name length: not an index.
    node[6] = 5;
    EXPECT_FALSE(isHtreeNode(node));
}

TEST(ExtInlineData, TheTailIsTheSystemDataAttribute) {
    std::vector<uint8_t> slot(256, 0);
    put16(slot, 0x80, 32);
    size_t start = 128 + 32;
    put32(slot, start, 0xEA020000);
    // One other attribute, then system.data with 5 bytes.
    size_t e = start + 4;
    slot[e] = 3;
    slot[e + 1] = 1;  // user.
    put16(slot, e + 2, 60);
    put32(slot, e + 8, 2);
    std::memcpy(slot.data() + e + 16, "abc", 3);
    e += 20;
    slot[e] = 4;
    slot[e + 1] = 7;
    put16(slot, e + 2, 64);
    put32(slot, e + 8, 5);
    std::memcpy(slot.data() + e + 16, "data", 4);
    std::memcpy(slot.data() + start + 4 + 64, "HELLO", 5);
    auto tail = inlineDataTail(slot, 32);
    EXPECT_EQ(std::string(tail.begin(), tail.end()), "HELLO");
    // A value past the slot gives nothing rather than bytes of something else.
    put32(slot, e + 8, 500);
    EXPECT_TRUE(inlineDataTail(slot, 32).empty());
    EXPECT_TRUE(inlineDataTail(Bytes(slot.data(), 128), 0).empty());
}

namespace {

void putBe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}
void putBe16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}

std::vector<uint8_t> journalSuper(uint32_t incompat) {
    std::vector<uint8_t> b(1024, 0);
    putBe32(b, 0, kJournalMagic);
    putBe32(b, 4, 4);
    putBe32(b, 0x0C, 4096);
    putBe32(b, 0x10, 1024);
    putBe32(b, 0x14, 1);
    putBe32(b, 0x28, incompat);
    return b;
}

} // namespace

TEST(ExtJournal, SuperblockGeometryMustFitTheJournal) {
    auto j = decodeJournalSuperblock(journalSuper(0x12), 4096, 1024);
    ASSERT_TRUE(j);
    EXPECT_TRUE(j->wide());
    EXPECT_TRUE(j->csumV3());
    EXPECT_EQ(j->tagBytes(), 16u);
    EXPECT_FALSE(decodeJournalSuperblock(journalSuper(0), 1024, 1024));  // block size differs
    EXPECT_FALSE(decodeJournalSuperblock(journalSuper(0), 4096, 1000));  // longer than its inode
    auto v1 = journalSuper(0x12);
    putBe32(v1, 4, 3);  // a version 1 superblock has no feature words
    ASSERT_TRUE(decodeJournalSuperblock(v1, 4096, 1024));
    EXPECT_EQ(decodeJournalSuperblock(v1, 4096, 1024)->tagBytes(), 8u);
    auto bad = journalSuper(0);
    putBe32(bad, 0x14, 1024);  // the log starts past its end
    EXPECT_FALSE(decodeJournalSuperblock(bad, 4096, 1024));
}

TEST(ExtJournal, DescriptorTagsOfEachLayout) {
    // Checksum v3: 16-byte tags; the first carries the UUID, the last ends the list.
    auto j3 = *decodeJournalSuperblock(journalSuper(0x12), 4096, 1024);
    std::vector<uint8_t> d(4096, 0);
    putBe32(d, 0, kJournalMagic);
    putBe32(d, 4, 1);
    size_t at = 12;
    putBe32(d, at, 100);
    putBe32(d, at + 4, 0x1);  // escaped
    putBe32(d, at + 8, 2);    // high half
    at += 16 + 16;            // tag, UUID
    putBe32(d, at, 200);
    putBe32(d, at + 4, 0x2 | 0x8);
    at += 16;
    putBe32(d, at, 300);  // after the last tag: not read
    auto tags = decodeDescriptorTags(d, j3);
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(tags[0].block, (2ull << 32) | 100);
    EXPECT_TRUE(tags[0].escaped);
    EXPECT_EQ(tags[1].block, 200u);
    EXPECT_FALSE(tags[1].escaped);

    // No checksums, 32-bit: 8-byte tags with 16-bit flags at offset 6.
    auto j0 = *decodeJournalSuperblock(journalSuper(0), 4096, 1024);
    std::vector<uint8_t> e(4096, 0);
    putBe32(e, 12, 7);
    putBe16(e, 18, 0x2);  // same UUID: no UUID follows
    putBe32(e, 20, 8);
    putBe16(e, 26, 0x2 | 0x8);
    tags = decodeDescriptorTags(e, j0);
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(tags[0].block, 7u);
    EXPECT_EQ(tags[1].block, 8u);

    // A descriptor without a last tag stops at the end of its block.
    std::vector<uint8_t> full(1024, 0);
    auto jSmall = *decodeJournalSuperblock(journalSuper(0), 4096, 1024);
    for (size_t k = 12; k + 8 <= full.size(); k += 8)
        putBe16(full, k + 6, 0x2);
    EXPECT_EQ(decodeDescriptorTags(full, jSmall).size(), (1024u - 12) / 8);
}
