// The on-disk decoders and the name conversion, on bytes built here; no I/O.
#include "HfsTestSupport.h"

#include "disk/MemoryReadSeek.h"
#include "fs/hfsplus/HfsFork.h"
#include "fs/hfsplus/HfsNames.h"
#include "fs/hfsplus/HfsStructures.h"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::fs::hfsplus;
using test::putBe16;
using test::putBe32;

namespace {

// Builds a 512-byte volume header that is zero except for the two signature bytes, version 4 at
// offset 2, the block size at 40, the value 1000 at 44, and a catalog fork at 272. That fork's
// totalBlocks and first extent (start 100, 7 blocks) are what the decoding test reads back.
std::vector<uint8_t> volumeHeader(const char* sig, uint32_t blockSize) {
    std::vector<uint8_t> b(512, 0);
    b[0] = uint8_t(sig[0]);
    b[1] = uint8_t(sig[1]);
    putBe16(b, 2, 4);
    putBe32(b, 40, blockSize);
    putBe32(b, 44, 1000);
    putBe32(b, 272 + 12, 7);    // catalog totalBlocks
    putBe32(b, 272 + 16, 100);  // catalog first extent
    putBe32(b, 272 + 20, 7);
    return b;
}

// Builds a 512-byte node with the kind at byte 8, a record count of 3 at 10, and header-record
// fields at 24, 32 and 36. The buffer stays 512 bytes whatever nodeSize says, so a size such as
// 32768 is judged from the field alone.
std::vector<uint8_t> headerNode(uint16_t nodeSize, int8_t kind = kHeaderNode) {
    std::vector<uint8_t> n(512, 0);
    n[8] = uint8_t(kind);
    putBe16(n, 10, 3);
    putBe32(n, 24, 5);  // firstLeafNode
    putBe16(n, 32, nodeSize);
    putBe32(n, 36, 40);  // totalNodes
    return n;
}

// A catalog key at `off`: keyLength, parentID, name.
size_t putKey(std::vector<uint8_t>& n, size_t off, uint32_t parent, const std::u16string& name, uint16_t keyLength = 0) {
    // keyLength counts the bytes after its own 2-byte field: 4 for parentID, 2 for the name length
    // and 2 per unit, so "abc" gives 6 + 6 = 12. A nonzero keyLength argument overrides this to
    // build inconsistent keys.
    putBe16(n, off, keyLength ? keyLength : uint16_t(6 + 2 * name.size()));
    putBe32(n, off + 2, parent);
    putBe16(n, off + 6, uint16_t(name.size()));
    for (size_t i = 0; i < name.size(); ++i)
        putBe16(n, off + 8 + 2 * i, name[i]);
    // Returns the offset just past the name, where record data begins: a key at 14 holding "abc"
    // ends at 14 + 8 + 6 = 28.
    return off + 8 + 2 * name.size();
}

} // namespace

// "H+" and "HX" pass with block sizes 512, 4096 and 65536. A wrong or NUL signature, a block size
// of 0, 256 or 3000, or a header cut to 511 bytes must be refused.
TEST(HfsDecoders, VolumeHeaderIsValidatedBeforeUse) {
    struct Case {
        const char* sig;
        uint32_t blockSize;
        size_t bytes;
        bool ok;
    } cases[] = {
        {"H+", 4096, 512, true},  {"HX", 512, 512, true},    {"H+", 65536, 512, true},
        {"BD", 4096, 512, false}, {"H+", 0, 512, false},     {"H+", 256, 512, false},
        {"H+", 3000, 512, false}, {"H+", 4096, 511, false},  {"\0\0", 4096, 512, false},
    };
    for (const Case& c : cases) {
        // std::string(c.sig, 2) copies both signature bytes, so the NUL-signature case still
        // prints two characters.
        SCOPED_TRACE(std::string(c.sig, 2) + " " + std::to_string(c.blockSize) + " " + std::to_string(c.bytes));
        auto b = volumeHeader(c.sig, c.blockSize);
        b.resize(c.bytes);
        std::string why;
        auto h = decodeVolumeHeader(b, &why);
        EXPECT_EQ(h.has_value(), c.ok) << why;
        if (h) {
            EXPECT_EQ(h->caseSensitive(), c.sig[1] == 'X');
            EXPECT_EQ(h->blockSize, c.blockSize);
            EXPECT_EQ(h->catalogFile.totalBlocks, 7u);
            EXPECT_EQ(h->catalogFile.extents[0], (Extent{100, 7}));
        } else {
            EXPECT_FALSE(why.empty());
        }
    }
}

// The refused sizes are below 512, above 32768 or not powers of two. A valid size is still refused
// in a leaf-kind node or in a node cut to 100 bytes.
TEST(HfsDecoders, HeaderRecordAcceptsOnlyPowerOfTwoNodeSizesFrom512To32768) {
    for (uint32_t size : {512u, 1024u, 4096u, 8192u, 32768u})
        EXPECT_TRUE(decodeHeaderRecord(headerNode(uint16_t(size)))) << size;
    for (uint32_t size : {0u, 256u, 3000u, 4097u, 65535u})
        EXPECT_FALSE(decodeHeaderRecord(headerNode(uint16_t(size)))) << size;
    EXPECT_FALSE(decodeHeaderRecord(headerNode(4096, kLeafNode)));
    auto h = decodeHeaderRecord(headerNode(4096));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->firstLeafNode, 5u);
    EXPECT_EQ(h->totalNodes, 40u);
    auto shortNode = headerNode(4096);
    shortNode.resize(100);
    EXPECT_FALSE(decodeHeaderRecord(shortNode));
}

// The offset table sits at the node's end and grows backwards: entry i is stored at size - 2 -
// 2*i, so in 512 bytes entry 0 is at 510 and entry 1 at 508.
TEST(HfsDecoders, RecordOffsetsAreCheckedAgainstTheNodeAndEachOther) {
    std::vector<uint8_t> n(512, 0);
    auto table = [&](std::vector<uint16_t> offs) {
        for (size_t i = 0; i < offs.size(); ++i)
            putBe16(n, n.size() - 2 - 2 * i, offs[i]);
    };
    // A count of 2 returns three offsets; the extra entry is the offset past the last record. Each
    // later call rewrites all three entries.
    table({14, 100, 200});
    EXPECT_EQ(recordOffsets(n, 2), (std::vector<uint16_t>{14, 100, 200}));
    table({14, 300, 200});  // out of order
    EXPECT_TRUE(recordOffsets(n, 2).empty());
    table({10, 100, 200});  // inside the descriptor
    EXPECT_TRUE(recordOffsets(n, 2).empty());
    // With two records the table takes 3 * 2 = 6 bytes, bytes 506 to 511, so 510 points into it.
    table({14, 100, 510});  // into the offset table
    EXPECT_TRUE(recordOffsets(n, 2).empty());
    // 300 records need 301 entries, 602 bytes, more than the node holds.
    EXPECT_TRUE(recordOffsets(n, 300).empty());  // a table larger than the node
    EXPECT_TRUE(recordOffsets(std::vector<uint8_t>(10), 0).empty());
}

TEST(HfsDecoders, CatalogKeysMustLieInsideTheirLimitAndStrictKeysMatchTheirNames) {
    std::vector<uint8_t> n(512, 0);
    size_t end = putKey(n, 14, 2, u"abc");
    auto k = decodeCatalogKey(n, 14, 512, true);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->parentId, 2u);
    EXPECT_EQ(k->name, (std::vector<uint16_t>{'a', 'b', 'c'}));
    EXPECT_EQ(k->dataOffset, end);
    // A limit of 27 leaves the last name unit, bytes 26 and 27, one byte short.
    EXPECT_FALSE(decodeCatalogKey(n, 14, end - 1, false));  // name crosses the limit
    // A key longer than its name (index keys are padded) passes only the lax test.
    putKey(n, 14, 2, u"abc", 20);
    EXPECT_TRUE(decodeCatalogKey(n, 14, 512, false));
    EXPECT_FALSE(decodeCatalogKey(n, 14, 512, true));
    // keyLength 8 covers just one unit of the three-unit name, so even the lax test refuses it.
    putKey(n, 14, 2, u"abc", 8);  // shorter than its name
    EXPECT_FALSE(decodeCatalogKey(n, 14, 512, false));
    putBe16(n, 14 + 6, 300);  // name length above 255
    putBe16(n, 14, 606);
    EXPECT_FALSE(decodeCatalogKey(n, 14, 512, false));
    // At 508 only 4 bytes remain before the limit, fewer than the 8 bytes of keyLength, parentID
    // and name length.
    EXPECT_FALSE(decodeCatalogKey(n, 508, 512, false));
}

TEST(HfsDecoders, CatalogRecordsOfEachTypeAndTruncatedOnes) {
    std::vector<uint8_t> n(512, 0);
    // A file record at 20.
    putBe16(n, 20, kFileRecord);
    // Offsets follow the HFS+ file record: fileID at +8, contentModDate at +16, fileMode at +42,
    // special at +44, type and creator at +48 and +52. The data fork starts at +88, with the low
    // word of its 64-bit logical size at +92, totalBlocks at +100 and the first extent at +104.
    putBe32(n, 20 + 8, 77);
    // 3,000,000,000 is above the largest signed 32-bit value, so the date must be decoded
    // unsigned.
    putBe32(n, 20 + 16, 3'000'000'000u);  // contentModDate
    putBe16(n, 20 + 42, 0644);
    // The hard-link type and creator are what make isHardLink true below.
    putBe32(n, 20 + 48, kHardLinkType);
    putBe32(n, 20 + 52, kHardLinkCreator);
    putBe32(n, 20 + 44, 99);
    putBe32(n, 20 + 88 + 4, 12345);  // logical size (low word)
    putBe32(n, 20 + 88 + 12, 4);     // total blocks
    putBe32(n, 20 + 88 + 16, 50);
    putBe32(n, 20 + 88 + 20, 4);
    auto f = decodeCatalogRecord(n, 20, 20 + kFileRecordBytes);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, kFileRecord);
    EXPECT_EQ(f->id, 77u);
    EXPECT_EQ(f->contentModDate, 3'000'000'000u);
    EXPECT_EQ(f->fileMode, 0644);
    EXPECT_TRUE(f->isHardLink());
    EXPECT_EQ(f->special, 99u);
    EXPECT_EQ(f->dataFork.logicalSize, 12345u);
    EXPECT_EQ(f->dataFork.extents[0], (Extent{50, 4}));
    EXPECT_FALSE(decodeCatalogRecord(n, 20, 20 + kFileRecordBytes - 1));
    // A folder record needs only 88 bytes.
    putBe16(n, 300, kFolderRecord);
    putBe32(n, 300 + 8, 16);
    EXPECT_TRUE(decodeCatalogRecord(n, 300, 300 + kFolderRecordBytes));
    EXPECT_FALSE(decodeCatalogRecord(n, 300, 300 + kFolderRecordBytes - 1));
    // A thread record names its folder; its name must fit.
    putBe16(n, 400, kFolderThread);
    putBe32(n, 404, 2);
    putBe16(n, 408, 2);
    putBe16(n, 410, 'h');
    putBe16(n, 412, 'i');
    auto t = decodeCatalogRecord(n, 400, 414);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->threadName.size(), 2u);
    EXPECT_FALSE(decodeCatalogRecord(n, 400, 413));
    putBe16(n, 400, 9);  // unknown type
    EXPECT_FALSE(decodeCatalogRecord(n, 400, 512));
    EXPECT_FALSE(decodeCatalogRecord(n, 600, 700));
}

TEST(HfsDecoders, ExtentLeafRecordsNeedTheirFixedKeyLength) {
    std::vector<uint8_t> n(200, 0);
    // The record is keyLength 10 at 14, forkType at 16, a pad byte, fileID at 18 and startBlock at
    // 22, then eight 8-byte extents from 26. That makes 2 + 10 + 64 = 76 bytes, so a limit of 14 +
    // 75 is one byte short.
    putBe16(n, 14, 10);
    n[16] = 0xFF;
    putBe32(n, 18, 335);
    putBe32(n, 22, 17);
    putBe32(n, 26, 1476);
    putBe32(n, 30, 2);
    auto r = decodeExtentLeafRecord(n, 14, 200);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first.forkType, 0xFF);
    EXPECT_EQ(r->first.fileId, 335u);
    EXPECT_EQ(r->first.startBlock, 17u);
    EXPECT_EQ(r->second[0], (Extent{1476, 2}));
    EXPECT_FALSE(decodeExtentLeafRecord(n, 14, 14 + 75));
    putBe16(n, 14, 12);
    EXPECT_FALSE(decodeExtentLeafRecord(n, 14, 200));
}

// The continuation of a list is looked up under file ID, fork type and the block count gathered so
// far. first holds 8 × 2 = 16 blocks, so its overflow key is start block 16. With cap 20, more
// adds 3 + 1 blocks for 10 extents. With cap 18 its first extent is cut to 2 blocks, giving 9
// extents. With cap 5 the catalog list stops after 2 + 2 + 1 blocks in 3 extents.
TEST(HfsDecoders, ExtentsAreGatheredByFileForkTypeAndStartBlockUpToTheCap) {
    ExtentRecord first{};
    for (uint32_t i = 0; i < 8; ++i)
        first[i] = {100 + 10 * i, 2};  // 16 blocks
    ExtentRecord more{};
    more[0] = {500, 3};
    more[1] = {600, 1};
    ExtentRecord resource{};
    resource[0] = {900, 5};
    ExtentRecord empty{};
    auto total = [](const std::vector<Extent>& v) {
        uint64_t n = 0;
        for (auto& e : v)
            n += e.blockCount;
        return n;
    };
    struct Case {
        const char* what;
        OverflowMap overflow;
        uint64_t cap;
        uint64_t blocks;
        size_t extents;
    } cases[] = {
        {"catalog record only", {}, 16, 16, 8},
        {"cut at the cap inside an extent", {}, 5, 5, 3},
        {"continued by its overflow record", {{{7, 0, 16}, more}}, 20, 20, 10},
        {"overflow capped", {{{7, 0, 16}, more}}, 18, 18, 9},
        {"resource-fork record is not data", {{{7, 0xFF, 16}, resource}}, 21, 16, 8},
        {"another file's record is not ours", {{{8, 0, 16}, more}}, 20, 16, 8},
        {"record for a wrong start block", {{{7, 0, 15}, more}}, 20, 16, 8},
        {"a record that adds nothing ends it", {{{7, 0, 16}, empty}}, 100, 16, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = gatherExtents(first, 7, 0, c.overflow, c.cap);
        EXPECT_EQ(total(got), c.blocks);
        EXPECT_EQ(got.size(), c.extents);
    }
    // Short catalog lists end at the first empty extent.
    ExtentRecord two{};
    two[0] = {10, 1};
    two[2] = {30, 1};
    // two[1] is empty, so two[2] is never reached.
    EXPECT_EQ(gatherExtents(two, 7, 0, {}, 10).size(), 1u);
}

// Every byte of a block holds that block's number, so any byte read shows which volume block it
// came from. The fork maps blocks 10–11 and then block 40, 1536 bytes in all.
TEST(HfsDecoders, ForkReaderReadsAcrossExtentsAndRefusesPastThem) {
    std::vector<uint8_t> disk(64 * 512);
    for (size_t i = 0; i < disk.size(); ++i)
        disk[i] = uint8_t(i / 512);  // every block holds its number
    MemoryReadSeek mem(disk);
    VolumeView view(mem, 0);
    ForkReader fork(view, 512, {{10, 2}, {40, 1}});
    EXPECT_EQ(fork.length(), 3u * 512);
    std::vector<uint8_t> buf(1024);
    // Fork offset 512 lands in block 11, which supplies the first 512 bytes; block 40 supplies the
    // next 512.
    ASSERT_TRUE(fork.read(512, buf.data(), buf.size()));  // second half of extent 1, then extent 2
    EXPECT_EQ(buf[0], 11);
    EXPECT_EQ(buf[511], 11);
    EXPECT_EQ(buf[512], 40);
    EXPECT_EQ(fork.volumeOffset(1024), std::optional<uint64_t>(40 * 512));
    EXPECT_FALSE(fork.read(1024, buf.data(), 1024));  // runs past the fork
    // buf[600] held 40 after the earlier read, so expecting 0 shows the refused read overwrote it
    // with zero rather than leaving old data.
    EXPECT_EQ(buf[600], 0);
    EXPECT_FALSE(fork.volumeOffset(3 * 512));
}

// The cases show the rules displayName keeps. Decomposed sequences are composed, and separators
// and control characters become "_". The four leading NULs are dropped, and "." and ".." are
// replaced. A lone surrogate becomes U+FFFD, while a valid pair is kept.
TEST(HfsNames, DecomposedNamesAreComposedAndMadeSafe) {
    struct Case {
        std::u16string stored;
        const char* shown;
    } cases[] = {
        {u"re\u0301sume\u0301 u\u0308.txt", "r\u00e9sum\u00e9 \u00fc.txt"},
        {u"A\u030Angstro\u0308m", "\u00c5ngstr\u00f6m"},
        {u"\u1112\u1161\u11AB", "\ud55c"},                  // Hangul jamo to a syllable
        {u"a\u0323\u0302", "\u1ead"},                        // two marks compose in class order
        {u"a\u0302\u0323", "\u1ead"},                        // stored out of canonical order
        {u"e\u0301\u0301", "\u00e9\u0301"},                  // a second mark stays a mark
        {u"a/b:c\\d", "a_b_c_d"},
        {u"tab\there\r", "tab_here_"},
        {std::u16string(4, u'\0') + u"HFS+ Private Data", "HFS+ Private Data"},
        {u".", "_"},
        {u"..", "__"},
        {u"\xD800x", "\uFFFDx"},                              // unpaired surrogate
        {u"\U0001F600.txt", "\U0001F600.txt"},
    };
    for (const Case& c : cases) {
        // Copies each char16_t into the uint16_t form displayName takes.
        std::vector<uint16_t> units(c.stored.begin(), c.stored.end());
        EXPECT_EQ(displayName(units.data(), units.size()), c.shown) << c.shown;
    }
    // An empty name, even given as a null pointer, is shown as "_".
    EXPECT_EQ(displayName(nullptr, 0), "_");
}
