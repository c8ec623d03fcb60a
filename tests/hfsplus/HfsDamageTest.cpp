// Targeted damage on in-memory copies of the shared basic.hfs image: a header that fails
// validation, a catalog file that is not contiguous, broken nodes and chains, a lost extents
// tree, random byte damage, a hard link, and a stop in the middle of a scan. Damage gives
// fewer entries, never wrong content, a crash or a hang.
#include "HfsTestSupport.h"

#include "Fixtures.h"
#include "TestFiles.h"
#include "fs/common/DisplayFormats.h"
#include "fs/hfsplus/HFSP.h"
#include "disk/readWriteInterface.h"
#include "host/Host.h"

#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>

using namespace velmora;
using namespace velmora::fs::hfsplus;
using test::putBe16;
using test::putBe32;
namespace sfs = std::filesystem;

namespace {

// basic.hfs: 4096-byte blocks and nodes; catalog in blocks 578..673, extents tree from block 2.
constexpr uint64_t kBlock = 4096;
// Catalog node n sits in block kCatalogStart + n, because the node size equals the block size. For
// example, node 1 starts at byte (578 + 1) * 4096 = 2371584.
constexpr uint64_t kCatalogStart = 578;
// The extents-overflow tree's header node is node 0 of that tree, at byte 2 * 4096 = 8192. The
// other nodes follow it block by block.
constexpr uint64_t kExtentsStart = 2;
// The volume header starts at byte 1024. The tests patch its fields by offset: the signature at
// +0, the version at +2, the block size at +40, and the catalog file's fork data at +272, whose
// extent records begin at +272+16 with a start block and a block count of four bytes each.
constexpr size_t kHeader = 1024;

// Every test of this file that uses basic.hfs finds it through this path.
sfs::path basicPath() { return test::sharedFile("fixtures/hfsplus/basic.hfs"); }

// A missing image fails the test under CI and only skips it elsewhere. FAIL and GTEST_SKIP return
// from the enclosing function, so the macro must be used directly in a test body. The do/while(0)
// lets it stand as one statement.
#define REQUIRE_BASIC()                                                                            \
    do {                                                                                           \
        if (!sfs::exists(basicPath())) {                                                           \
            if (test::inCi())                                                                      \
                FAIL() << "missing " << basicPath();                                               \
            GTEST_SKIP() << "missing " << basicPath();                                             \
        }                                                                                          \
    } while (0)

// The image is read once per process and cached. Callers that bind it to `auto` get their own
// copy, so the damage done by one test never reaches another.
const std::vector<uint8_t>& basicImage() {
    static const std::vector<uint8_t> image = test::readWholeFile(basicPath());
    return image;
}
// The manifest is parsed once. checkListing looks entries up in it by CNID, and liveManifestFiles
// counts its entries.
const test::HfsManifest& basicManifest() {
    static const test::HfsManifest m = test::readHfsManifest(test::sharedFile("fixtures/hfsplus/basic.hfs.json"));
    return m;
}

// This holds only while the catalog is one contiguous run from kCatalogStart, as in the unchanged
// image. Tests that move the catalog must not use it for the moved nodes.
size_t catalogNode(uint32_t n) { return size_t((kCatalogStart + n) * kBlock); }

// This progress sink keeps every status text in the order it arrives and ignores ranges. It passes
// each position to an optional hook, which the stop test uses to raise the stop flag mid-scan.
struct Recorder final : ProgressSink {
    std::vector<std::string> statuses;
    std::function<void(int64_t)> onPosition;
    void setRange(int64_t, int64_t) override {}
    // With no hook set, a position is dropped.
    void setPosition(int64_t p) override {
        if (onPosition)
            onPosition(p);
    }
    // Tests check the last entry, or the whole sequence, to see how a scan ended.
    void setStatus(const std::string& t) override { statuses.push_back(t); }
};

// The records of a node as byte strings (key and data), in offset-table order.
std::vector<std::vector<uint8_t>> nodeRecords(const std::vector<uint8_t>& img, size_t node) {
    // This copies exactly one node, since nodes and blocks are both 4096 bytes here.
    std::vector<uint8_t> n(img.begin() + long(node), img.begin() + long(node + kBlock));
    // The record count comes from the node descriptor at byte 10. Each record spans from its own
    // offset to the next one, so the loop yields one record fewer than there are offsets.
    auto offsets = recordOffsets(n, be16(n.data() + 10));
    std::vector<std::vector<uint8_t>> out;
    for (size_t i = 0; i + 1 < offsets.size(); ++i)
        out.emplace_back(n.begin() + offsets[i], n.begin() + offsets[i + 1]);
    return out;
}

// Writes `records` back into the node, after its descriptor, with a new offset table.
void rewriteNode(std::vector<uint8_t>& img, size_t node, const std::vector<std::vector<uint8_t>>& records) {
    // Everything after the 14-byte descriptor is cleared, including the old offset table, so no
    // stale entry or trailing record bytes survive a rewrite with fewer records.
    std::fill(img.begin() + long(node + 14), img.begin() + long(node + kBlock), 0);
    // The new count goes into the descriptor's record-count field at byte 10.
    putBe16(img, node + 10, uint16_t(records.size()));
    // The first record is placed right after the descriptor.
    size_t at = 14;
    for (size_t i = 0; i < records.size(); ++i) {
        // The offset table grows backward from the node's end. Record 0's offset sits at byte 4094
        // and record 1's at byte 4092.
        putBe16(img, node + kBlock - 2 - 2 * i, uint16_t(at));
        std::copy(records[i].begin(), records[i].end(), img.begin() + long(node + at));
        at += records[i].size();
    }
    // One more entry after the last record holds where free space begins. nodeRecords relies on it
    // as the end of the last record.
    putBe16(img, node + kBlock - 2 - 2 * records.size(), uint16_t(at));
    // The records and the table must not overlap. With three records, `at` may be at most 4096 - 8
    // = 4088.
    ASSERT_LE(at, kBlock - 2 * (records.size() + 1));
}

// The key length counts the bytes after the length field itself, so it is 6 + 2 * chars. The
// parent CNID sits at byte 2, the name length at byte 6, and big-endian UTF-16 units from byte 8.
// For example, u"docs" gives a 16-byte key with length 14.
std::vector<uint8_t> catalogKey(uint32_t parent, const std::u16string& name) {
    std::vector<uint8_t> k(8 + 2 * name.size());
    putBe16(k, 0, uint16_t(6 + 2 * name.size()));
    putBe32(k, 2, parent);
    putBe16(k, 6, uint16_t(name.size()));
    for (size_t i = 0; i < name.size(); ++i)
        putBe16(k, 8 + 2 * i, name[i]);
    return k;
}

// This reads back the name of a catalog key built as in catalogKey. The record must hold at least
// 8 + 2 * length bytes.
std::u16string keyName(const std::vector<uint8_t>& rec) {
    std::u16string s;
    for (size_t i = 0; i < be16(rec.data() + 6); ++i)
        s += char16_t(be16(rec.data() + 8 + 2 * i));
    return s;
}

// The bytes a layout gives, read from the image itself.
std::vector<uint8_t> contentOf(const std::vector<uint8_t>& img, const fs::ContentLayout& l) {
    // The output is sized to the layout's logical size and starts as zeros, so holes and unplaced
    // ranges read as zero bytes.
    std::vector<uint8_t> out(size_t(l.size), 0);
    // Bytes a run maps beyond the logical size are dropped, and volume offsets past the image end
    // read as zero rather than indexing out of range.
    for (const auto& r : l.runs)
        if (!r.hole)
            for (uint64_t k = 0; k < r.length && r.fileOffset + k < l.size; ++k)
                out[size_t(r.fileOffset + k)] = r.volumeOffset + k < img.size() ? img[size_t(r.volumeOffset + k)] : 0;
    return out;
}

// This tally lets a test compare how many live files were listed with how many came back complete.
struct Check {
    size_t liveFiles = 0;      // live manifest files listed
    size_t rightContent = 0;   // of those, complete and byte-identical
    // These are the joined paths of every entry that is not deleted, folders included. Tests
    // compare them with a baseline or look for single paths.
    std::set<std::string> paths;
};

// Every listed file that the manifest knows (by CNID) has its size; its content is the
// manifest's unless the layout admits bytes it could not place.
Check checkListing(test::MemoryVolume& v, const std::vector<uint8_t>& img) {
    Check c;
    // Entries are indexed by CNID because the parser's entries carry the catalog ID, and paths may
    // change under damage (orphans, links).
    std::map<uint32_t, const test::HfsManifestEntry*> byCnid;
    for (const auto& e : basicManifest().entries)
        byCnid[e.cnid] = &e;
    // The callback returns true to keep the walk going into every folder.
    fs::walkTree(*v.parser, [&](const fs::WalkItem& item) {
        // Paths are collected before the directory test, so folders appear in the set too.
        if (!item.description.deleted)
            c.paths.insert(fs::joinPath(item.path));
        if (item.description.directory)
            return true;
        // The walk item's ref indexes the parser's entry table, which gives the CNID.
        const auto& entry = v.parser->entries()[size_t(item.ref)];
        auto it = byCnid.find(entry.cnid);
        // Files the manifest does not know, such as records that damage or a test added, are
        // skipped. So are deleted ones. Extra entries therefore never fail the check.
        if (it == byCnid.end() || it->second->deleted || item.description.deleted)
            return true;
        // Each file counted here is live, known, and listed.
        ++c.liveFiles;
        // The size must match even when the content cannot be read in full.
        EXPECT_EQ(item.description.size, it->second->size) << it->second->path;
        auto layout = v.parser->contentLayout(item.ref);
        EXPECT_TRUE(layout);
        // Content is compared only when every byte was placed. A file with outsideBytes counts as
        // live but not as rightContent, and callers compare the two counts.
        if (layout && layout->outsideBytes == 0) {
            auto bytes = contentOf(img, *layout);
            EXPECT_EQ(test::sha256Hex(bytes.data(), bytes.size()), it->second->sha256) << it->second->path;
            ++c.rightContent;
        }
        return true;
    });
    return c;
}

// This is the number of live files in the manifest, which an undamaged full listing reaches.
size_t liveManifestFiles() {
    size_t n = 0;
    for (const auto& e : basicManifest().entries)
        n += !e.deleted && !e.folder;
    return n;
}

} // namespace

TEST(HfsDamage, AVolumeHeaderThatFailsValidationAbortsTheScan) {
    REQUIRE_BASIC();
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
    } cases[] = {
        {"no signature", [](auto& b) { putBe16(b, kHeader, 0); }},
        {"plain HFS signature", [](auto& b) { putBe16(b, kHeader, 0x4244); }},
        {"block size 0", [](auto& b) { putBe32(b, kHeader + 40, 0); }},
        {"block size 3000", [](auto& b) { putBe32(b, kHeader + 40, 3000); }},
        {"block size 256", [](auto& b) { putBe32(b, kHeader + 40, 256); }},
        {"volume too short for its header", [](auto& b) { b.resize(1200); }},
    };
    // Each case damages a fresh copy, so the cases do not add up.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto img = basicImage();
        c.damage(img);
        test::MemoryVolume v(std::move(img));
        // Probing must already reject the damaged header before any scan.
        EXPECT_FALSE(fs::HFSP::probe(v.view));
        Recorder rec;
        fs::RunControl control;
        control.progress = &rec;
        // A default request is used. The scan must abort with a reason, end its status texts with
        // the abort text, and leave nothing to list.
        auto outcome = v.parser->scan({}, control);
        EXPECT_EQ(outcome.kind, fs::ScanOutcome::Kind::Aborted);
        EXPECT_FALSE(outcome.message.empty());
        ASSERT_FALSE(rec.statuses.empty());
        EXPECT_EQ(rec.statuses.back(), "Work Aborted....");
        EXPECT_TRUE(v.parser->fillRoot().empty());
        // The node scans say first why they cannot step through the volume.
        Recorder deep;
        // The same control object is reused with a fresh sink, so only the deep scan's statuses
        // are compared.
        control.progress = &deep;
        fs::ScanRequest request;
        request.mode = fs::RecoveryMode::Deep;
        EXPECT_EQ(v.parser->scan(request, control).kind, fs::ScanOutcome::Kind::Aborted);
        std::vector<std::string> expected{"Work Aborted...."};
        // Only the block-size cases report the extra text before aborting. For "block size 3000"
        // the expected list has two entries, while "no signature" expects only the final one.
        if (std::string(c.what).find("block size") == 0)
            expected.insert(expected.begin(), "BlockSize not valid .Aborting..");
        EXPECT_EQ(deep.statuses, expected);
    }
    // Without a reader at all, and with one that was never opened.
    fs::HFSP none{VolumeView()};
    auto noReader = none.scan({}, {});
    EXPECT_EQ(noReader.kind, fs::ScanOutcome::Kind::Aborted);
    EXPECT_EQ(noReader.message, "no reader");
    // The reader exists but was never opened, so reading the header fails.
    FileReadSeek unopened;
    fs::HFSP closed{VolumeView(unopened, 0)};
    auto closedOutcome = closed.scan({}, {});
    EXPECT_EQ(closedOutcome.kind, fs::ScanOutcome::Kind::Aborted);
    EXPECT_EQ(closedOutcome.message, "the volume header cannot be read");
    // Queries on a parser whose scan aborted must give empty results, both for the closed one and
    // the one with no reader.
    EXPECT_TRUE(closed.fillRoot().empty());
    EXPECT_TRUE(none.fillRoot().empty());
    EXPECT_FALSE(none.contentLayout(0));
    EXPECT_EQ(none.entryDetails(0).name, "");
}

TEST(HfsDamage, HfsxVolumeReadsAsHfsPlus) {
    REQUIRE_BASIC();
    test::MemoryVolume plain(basicImage());
    // The unchanged image is scanned as the reference for the listing comparison.
    ASSERT_TRUE(plain.scan().read());
    auto img = basicImage();
    putBe16(img, kHeader, 0x4858);  // "HX"
    // The version word after the signature is changed along with the signature.
    putBe16(img, kHeader + 2, 5);
    test::MemoryVolume hfsx(std::move(img));
    EXPECT_TRUE(fs::HFSP::probe(hfsx.view));
    ASSERT_TRUE(hfsx.scan().read());
    // An HFSX header marks the volume as case-sensitive.
    EXPECT_TRUE(hfsx.parser->volumeHeader()->caseSensitive());
    // Apart from that flag, the HFSX volume must list the same paths as the plain one.
    EXPECT_EQ(checkListing(hfsx, hfsx.reader.data).paths, checkListing(plain, plain.reader.data).paths);
}

// The second half of the catalog moved elsewhere: listed in the header's second extent, or in
// an extents-overflow record of the catalog file. Both must read exactly as the original.
TEST(HfsDamage, CatalogNodesAreFoundThroughTheCatalogFilesOwnExtents) {
    REQUIRE_BASIC();
    test::MemoryVolume original(basicImage());
    ASSERT_TRUE(original.scan().read());
    // This baseline is the listing of the unchanged catalog.
    auto expected = checkListing(original, original.reader.data).paths;
    // The baseline has to be large, so that losing the moved half would clearly change the set.
    ASSERT_GT(expected.size(), 330u);

    constexpr uint32_t kMovedTo = 5000;  // free blocks near the volume's end
    // Both ways of describing the moved half are tried on a fresh copy each.
    for (bool viaOverflow : {false, true}) {
        SCOPED_TRACE(viaOverflow ? "overflow record" : "second extent");
        auto img = basicImage();
        // The catalog is 96 nodes long, so half is 48 nodes, which is 48 * 4096 = 196608 bytes.
        // Nodes 48..95 move to block 5000.
        size_t half = size_t(48 * kBlock);
        std::copy_n(img.begin() + long(catalogNode(48)), half, img.begin() + long(kMovedTo * kBlock));
        // The old place is zeroed. A parser that assumes a contiguous catalog then finds empty
        // nodes there instead of the right records.
        std::fill_n(img.begin() + long(catalogNode(48)), half, 0);
        // The first extent now covers only nodes 0..47. In the overflow case this is overwritten
        // again just below.
        putBe32(img, kHeader + 272 + 16 + 4, 48);
        if (!viaOverflow) {
            // The header's second extent.
            putBe32(img, kHeader + 272 + 24, kMovedTo);
            putBe32(img, kHeader + 272 + 28, 48);
        } else {
            // All eight header extents used (six blocks each), the rest in an overflow record
            // that starts at fork block 48 and is put first in the extents leaf (file 4).
            for (uint32_t i = 0; i < 8; ++i) {
                putBe32(img, kHeader + 272 + 16 + 8 * i, uint32_t(kCatalogStart + 6 * i));
                putBe32(img, kHeader + 272 + 20 + 8 * i, 6);
            }
            // The first 512 bytes of the extents header node hold its descriptor and header
            // record, which is all this step reads.
            std::vector<uint8_t> head(img.begin() + long(kExtentsStart * kBlock),
                                      img.begin() + long(kExtentsStart * kBlock + 512));
            // Byte 24 of the header node is the header record's first-leaf field: the 14-byte
            // descriptor, then tree depth (2 bytes), root (4), and leaf-record count (4).
            uint32_t leaf = be32(head.data() + 24);
            // The extents tree is contiguous from block 2, and its nodes are one block each, so
            // node numbers map straight to blocks.
            size_t node = size_t((kExtentsStart + leaf) * kBlock);
            auto records = nodeRecords(img, node);
            // The record count of this leaf is checked first, so the rewrite below starts from a
            // known state.
            ASSERT_EQ(records.size(), 2u);
            // The record has a 12-byte key and 64 bytes of extents. Key length 10 sits at byte 0,
            // with the data fork (0) at byte 2. The file ID sits at byte 4, and the fork start
            // block at byte 8. The first extent follows at 12 (start) and 16 (count).
            std::vector<uint8_t> r(76, 0);
            putBe16(r, 0, 10);
            putBe32(r, 4, kCatalogFileId);
            putBe32(r, 8, 48);
            putBe32(r, 12, kMovedTo);
            putBe32(r, 16, 48);
            records.insert(records.begin(), r);
            // rewriteNode rebuilds the offset table for all three records.
            rewriteNode(img, node, records);
        }
        test::MemoryVolume moved(std::move(img));
        // Both modes must read exactly as the original, with the content of every live file
        // complete.
        for (auto mode : {fs::RecoveryMode::Standard, fs::RecoveryMode::Deep}) {
            ASSERT_TRUE(moved.scan(mode).read());
            auto c = checkListing(moved, moved.reader.data);
            EXPECT_EQ(c.paths, expected);
            EXPECT_EQ(c.rightContent, liveManifestFiles());
        }
    }
}

// With 512-byte blocks a 4096-byte node spans eight blocks; here the catalog file's second
// extent starts in the middle of node 1, a leaf node, which is read from two places.
TEST(HfsDamage, NodesSplitAcrossCatalogExtentsAreReadPieceByPiece) {
    auto path = test::sharedFile("fixtures/hfsplus/blocks512.hfs");
    if (!sfs::exists(path)) {
        if (test::inCi())
            FAIL() << "missing " << path;
        GTEST_SKIP() << "missing " << path;
    }
    auto img = test::readWholeFile(path);
    auto manifest = test::readHfsManifest(test::sharedFile("fixtures/hfsplus/blocks512.hfs.json"));
    // The catalog starts at 512-byte block 1543 and spans 128 blocks, which is 16 nodes. Keeping
    // 12 blocks leaves node 0 (8 blocks) and half of node 1 (4 blocks) in place. The other 116
    // blocks, 59392 bytes, move to block 15000.
    constexpr uint64_t kSmall = 512, kStart = 1543, kBlocks = 128, kFirst = 12, kMovedTo = 15000;
    test::MemoryVolume original(img);
    ASSERT_TRUE(original.scan().read());
    // This reference listing comes from the image before it is changed.
    auto expected = test::listAll(*original.parser);
    size_t rest = size_t((kBlocks - kFirst) * kSmall);
    std::copy_n(img.begin() + long((kStart + kFirst) * kSmall), rest, img.begin() + long(kMovedTo * kSmall));
    // The old range is zeroed, so node 1's second half can only come from the new extent.
    std::fill_n(img.begin() + long((kStart + kFirst) * kSmall), rest, 0);
    // The first extent's count drops to 12, and a second extent at block 15000 covers the
    // remaining 116 blocks.
    putBe32(img, kHeader + 272 + 20, uint32_t(kFirst));
    putBe32(img, kHeader + 272 + 24, uint32_t(kMovedTo));
    putBe32(img, kHeader + 272 + 28, uint32_t(kBlocks - kFirst));
    test::MemoryVolume moved(img);
    ASSERT_TRUE(moved.scan().read());
    auto got = test::listAll(*moved.parser);
    // The count must match, and then each live file's path and content are checked against the
    // manifest.
    ASSERT_EQ(got.size(), expected.size());
    for (const auto& e : manifest.entries) {
        if (e.deleted || e.folder)
            continue;
        SCOPED_TRACE(e.path);
        ASSERT_TRUE(got.count(e.path));
        auto layout = moved.parser->contentLayout(got.at(e.path).ref);
        ASSERT_TRUE(layout);
        auto bytes = contentOf(img, *layout);
        EXPECT_EQ(test::sha256Hex(bytes.data(), bytes.size()), e.sha256);
    }
}

TEST(HfsDamage, BrokenCatalogNodesAndChainsGiveFewerEntriesNeverWrongContent) {
    REQUIRE_BASIC();
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
        // When everyFile is false, the damage must really remove something, so fewer files are
        // expected, not the same number.
        bool everyFile;  // the sweep of used leaf nodes still reaches every record
    } cases[] = {
        {"leaf chain loops back to its first node", [](auto& b) { putBe32(b, catalogNode(1), 1); }, true},
        {"leaf chain points past the file", [](auto& b) { putBe32(b, catalogNode(2), 90000); }, true},
        {"leaf chain points at the header node", [](auto& b) { putBe32(b, catalogNode(4), 0); }, true},
        {"a leaf node zeroed", [](auto& b) { std::fill_n(b.begin() + long(catalogNode(5)), kBlock, 0); }, false},
        {"record count far too large", [](auto& b) { putBe16(b, catalogNode(7) + 10, 0xFFFF); }, false},
        {"record offsets scrambled",
         [](auto& b) {
             // This overwrites the first eight offset-table entries with descending values: 4000,
             // 3963, 3926, and so on.
             for (size_t i = 0; i < 8; ++i)
                 putBe16(b, catalogNode(8) + kBlock - 2 - 2 * i, uint16_t(4000 - 37 * i));
         },
         false},
        {"key and name lengths huge",
         [](auto& b) {
             // Every two-byte word from byte 14 up to byte 1200 of node 9 becomes 0xFFF0. That
             // includes the key lengths and name lengths.
             for (size_t off = 14; off < 1200; off += 2)
                 putBe16(b, catalogNode(9) + off, 0xFFF0);
         },
         false},
        {"index node and root pointer garbage",
         [](auto& b) {
             std::fill_n(b.begin() + long(catalogNode(3)), kBlock, 0xA5);
             // Byte 16 of the header node is the root-node field, right after the 2-byte tree
             // depth.
             putBe32(b, catalogNode(0) + 16, 0xFFFFFFFF);
         },
         true},
        {"total node count huge", [](auto& b) { putBe32(b, catalogNode(0) + 36, 0xFFFFFFFF); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto img = basicImage();
        c.damage(img);
        // img is passed by copy, so checkListing can read content from the same damaged bytes the
        // parser sees.
        test::MemoryVolume v(img);
        for (auto mode : {fs::RecoveryMode::Standard, fs::RecoveryMode::Deep}) {
            ASSERT_TRUE(v.scan(mode).read());
            auto check = checkListing(v, img);
            // Some files must survive every case, and each file that is listed must be complete
            // and correct.
            EXPECT_GT(check.liveFiles, 0u);
            EXPECT_EQ(check.rightContent, check.liveFiles);
            if (c.everyFile)
                EXPECT_EQ(check.liveFiles, liveManifestFiles());
            else
                EXPECT_LT(check.liveFiles, liveManifestFiles());
        }
    }
}

TEST(HfsDamage, LostFolderRecordsComeBackFromTheirThreadsElseTheirEntriesGoToTheOrphanFolder) {
    REQUIRE_BASIC();
    // Node 1 holds the root's own records, "docs" among them; node 2 holds docs' thread and
    // content.
    auto img = basicImage();
    // Only the records are cleared. The descriptor, and with it the leaf chain, stays intact.
    std::fill_n(img.begin() + long(catalogNode(1)) + 14, kBlock - 14, 0);
    putBe16(img, catalogNode(1) + 10, 0);
    {
        test::MemoryVolume v(img);
        ASSERT_TRUE(v.scan().read());
        auto c = checkListing(v, img);
        // docs's own folder record was in node 1. Its thread in node 2 still names it, so its
        // subtree keeps its path.
        EXPECT_TRUE(c.paths.count("docs/reports/2024/annual.txt"));
        EXPECT_TRUE(c.paths.count("docs/readme.md"));
        // The root's file record is gone and nothing else names it, so hello.txt is not listed.
        EXPECT_FALSE(c.paths.count("hello.txt"));  // its record was in node 1
        EXPECT_EQ(c.rightContent, c.liveFiles);
    }
    // Without the thread of docs (CNID 23) its entries have no known parent.
    auto records = nodeRecords(img, catalogNode(2));
    // A folder thread is keyed by the folder's own CNID with an empty name. Exactly one record
    // matches CNID 23 with name length 0.
    ASSERT_EQ(std::erase_if(records, [](const auto& r) { return be32(r.data() + 2) == 23 && be16(r.data() + 6) == 0; }),
              1u);
    rewriteNode(img, catalogNode(2), records);
    test::MemoryVolume v(img);
    ASSERT_TRUE(v.scan().read());
    auto c = checkListing(v, img);
    // With no record left that names docs, its children go under the orphan folder, keeping the
    // rest of their path.
    EXPECT_TRUE(c.paths.count("ORPHAN_ENTRY/reports/2024/annual.txt"));
    EXPECT_TRUE(c.paths.count("ORPHAN_ENTRY/readme.md"));
    EXPECT_FALSE(c.paths.count("docs/readme.md"));
    EXPECT_EQ(c.rightContent, c.liveFiles);
    // The orphan folder comes last among the top entries, and its ref is the one orphanIndex
    // reports.
    auto top = v.parser->fillRoot();
    ASSERT_FALSE(top.empty());
    EXPECT_EQ(top.back().name, "ORPHAN_ENTRY");
    EXPECT_TRUE(top.back().directory);
    EXPECT_EQ(top.back().ref, v.parser->orphanIndex());
}

TEST(HfsDamage, LostCatalogHeaderAbortsStandardModeButTheNodeScanStillFindsTheFiles) {
    REQUIRE_BASIC();
    auto img = basicImage();
    // Zeroing node 0 removes the header record, so the tree's root and first leaf are unknown.
    std::fill_n(img.begin() + long(catalogNode(0)), kBlock, 0);
    test::MemoryVolume v(img);
    auto standard = v.scan();
    EXPECT_EQ(standard.kind, fs::ScanOutcome::Kind::Aborted);
    EXPECT_EQ(standard.message, "the catalog B-tree header node is not valid");
    ASSERT_TRUE(v.scan(fs::RecoveryMode::Deep).read());
    // The deep result comes from scanning the nodes, not from walking the tree, yet it must still
    // find every live file.
    EXPECT_FALSE(v.parser->liveCatalogRead());
    auto c = checkListing(v, img);
    EXPECT_EQ(c.liveFiles, liveManifestFiles());
    EXPECT_EQ(c.rightContent, c.liveFiles);
    EXPECT_TRUE(c.paths.count("frag/fragmented.bin"));
}

TEST(HfsDamage, BrokenExtentsLeafChainIsMadeUpByTheUsedLeafNodes) {
    REQUIRE_BASIC();
    auto img = basicImage();
    // The first-leaf field points at node 0, which is the header node, so the chain gives no leaf.
    // The used leaf nodes must supply the overflow records instead.
    putBe32(img, size_t(kExtentsStart * kBlock) + 24, 0);  // no first leaf node
    test::MemoryVolume v(img);
    ASSERT_TRUE(v.scan().read());
    auto c = checkListing(v, img);
    // Every live file is complete, including any that need overflow records.
    EXPECT_EQ(c.rightContent, liveManifestFiles());
}

TEST(HfsDamage, LostExtentsTreeEndsFragmentedFilesAtTheirCatalogExtents) {
    REQUIRE_BASIC();
    auto img = basicImage();
    // Only the extents tree's header node is cleared, so the tree cannot be walked.
    std::fill_n(img.begin() + long(kExtentsStart * kBlock), kBlock, 0);
    test::MemoryVolume v(img);
    ASSERT_TRUE(v.scan().read());
    EXPECT_FALSE(v.parser->overflowRead());
    auto c = checkListing(v, img);
    EXPECT_EQ(c.liveFiles, liveManifestFiles());
    // Exactly one live file needs overflow extents, so exactly one comes back incomplete.
    EXPECT_EQ(c.rightContent, c.liveFiles - 1);  // all but the fragmented file
    auto ref = v.parser->findCnid(335);
    ASSERT_TRUE(ref);
    auto layout = v.parser->contentLayout(*ref);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->size, 170798u);
    // The catalog record holds eight extents, and they are the only runs left for this file. Its
    // size still comes from the catalog.
    EXPECT_EQ(layout->runs.size(), 8u);
    EXPECT_GT(layout->outsideBytes, 0u);  // counted, so the saver reports it as unreadable
}

TEST(HfsDamage, ExtentsPastTheVolumeEndAreCountedAsUnreadableNotRead) {
    REQUIRE_BASIC();
    auto img = basicImage();
    size_t node = catalogNode(1);
    auto records = nodeRecords(img, node);
    bool changed = false;
    for (auto& r : records) {
        // The root is CNID 2, so this picks the root's file record named random.bin and not its
        // thread.
        if (be32(r.data() + 2) != 2 || keyName(r) != u"random.bin")
            continue;
        // random.bin (100000 bytes, 25 blocks in one extent) now starts 10 blocks before the end.
        size_t data = 2 + be16(r.data());
        // The data fork starts at byte 88 of the file record, and its first extent's start block
        // at 16 bytes into the fork.
        putBe32(r, data + 88 + 16, 6144 - 10);
        changed = true;
    }
    ASSERT_TRUE(changed);
    rewriteNode(img, node, records);
    test::MemoryVolume v(img);
    ASSERT_TRUE(v.scan().read());
    auto ref = v.parser->findCnid(17);
    ASSERT_TRUE(ref);
    auto layout = v.parser->contentLayout(*ref);
    ASSERT_TRUE(layout);
    ASSERT_EQ(layout->runs.size(), 1u);
    // Only 10 blocks, 40960 bytes, lie inside the volume. The other 100000 - 40960 = 59040 bytes
    // are counted as outside.
    EXPECT_EQ(layout->runs[0].length, 10 * kBlock);
    EXPECT_EQ(layout->outsideBytes, 100000 - 10 * kBlock);
    test::TempDir tmp;
    auto out = fs::OutputFolder::openRoot(tmp.path());
    std::string used;
    int fd = out->createNewFile("r", &used);
    // The save must still write the full 100000 bytes and report the unplaced part as unreadable,
    // not fail.
    auto saved = v.parser->saveFile(fd, *ref, {});
    test::closeFile(fd);
    EXPECT_TRUE(saved.ok);
    EXPECT_EQ(saved.bytes, 100000u);
    EXPECT_EQ(saved.unreadableBytes, 100000 - 10 * kBlock);
}

TEST(HfsDamage, TimesComeFromTheirOwnFieldsModificationFromTheContentDate) {
    REQUIRE_BASIC();
    auto img = basicImage();
    size_t node = catalogNode(1);
    auto records = nodeRecords(img, node);
    for (auto& r : records) {
        if (be32(r.data() + 2) != 2 || keyName(r) != u"hello.txt")
            continue;
        size_t data = 2 + be16(r.data());
        // In a file record the four dates follow the record type, flags, reserved word and file
        // ID: created at 12, content at 16, attributes at 20, accessed at 24.
        putBe32(r, data + 12, 3'000'000'000u);  // created
        putBe32(r, data + 16, 3'100'000'000u);  // content modified
        putBe32(r, data + 20, 3'200'000'000u);  // attributes modified
        putBe32(r, data + 24, 3'300'000'000u);  // accessed
    }
    rewriteNode(img, node, records);
    test::MemoryVolume v(img);
    ASSERT_TRUE(v.scan().read());
    // hello.txt is CNID 16.
    auto d = v.parser->entryDetails(*v.parser->findCnid(16));
    constexpr int64_t kEpoch = 2082844800;  // 1904 to 1970
    ASSERT_TRUE(d.creation && d.modification && d.access);
    // 3000000000 - 2082844800 = 917155200 seconds after 1970.
    EXPECT_EQ(d.creation->seconds, 3'000'000'000 - kEpoch);
    EXPECT_EQ(d.modification->seconds, 3'100'000'000 - kEpoch);
    // Access comes from its own field. The attribute date at 20 does not replace any of these
    // three.
    EXPECT_EQ(d.access->seconds, 3'300'000'000 - kEpoch);
    // The modification text is built from the raw HFS seconds of the content date.
    EXPECT_EQ(d.modificationText, display::hfsTimeText(3'100'000'000u));
    EXPECT_EQ(d.attributeText, "-Owner:W-Owner:R-OR-GR");  // mode 0644
    // The size text is unaffected by the patched dates.
    EXPECT_EQ(d.sizeText, "54 Bytes");
}

TEST(HfsDamage, RandomByteDamageNeverCrashesOrHangs) {
    REQUIRE_BASIC();
    // A fixed seed makes every round repeat exactly, so any failure can be reproduced.
    std::mt19937 rng(20261212);
    // Where the metadata lies: volume header, extents tree, catalog.
    std::vector<std::pair<size_t, size_t>> areas = {
        {kHeader, 512}, {size_t(kExtentsStart * kBlock), 2 * kBlock}, {catalogNode(0), 20 * kBlock}};
    // Each of 24 rounds writes 300 random bytes into a fresh copy.
    for (int round = 0; round < 24; ++round) {
        auto img = basicImage();
        for (int k = 0; k < 300; ++k) {
            // An area is picked first and an offset inside it second. Each area is hit about
            // equally often, whatever its size.
            auto [start, len] = areas[rng() % areas.size()];
            size_t at = start + rng() % len;
            // Keep the signature so that the damage reaches the trees.
            if (at >= kHeader && at < kHeader + 2)
                continue;
            img[at] = uint8_t(rng());
        }
        test::MemoryVolume v(img);
        for (auto mode : {fs::RecoveryMode::Standard, fs::RecoveryMode::Deep}) {
            // The outcome is ignored: the scan only has to return. Anything it lists must stay
            // within the image.
            v.scan(mode);
            fs::walkTree(*v.parser, [&](const fs::WalkItem& item) {
                if (!item.description.directory) {
                    auto l = v.parser->contentLayout(item.ref);
                    if (l) {
                        for (const auto& r : l->runs)
                            EXPECT_LE(r.volumeOffset + r.length, img.size());
                    }
                }
                return true;
            });
        }
    }
}

TEST(HfsDamage, HardLinkSavesTheContentOfItsINodeFile) {
    REQUIRE_BASIC();
    auto img = basicImage();
    size_t node = catalogNode(1);
    auto records = nodeRecords(img, node);
    std::vector<uint8_t> original;
    for (auto& r : records) {
        if (be32(r.data() + 2) != 2 || keyName(r) != u"hello.txt")
            continue;
        // The undamaged file record is kept, because its data becomes the iNode file.
        original = r;
        // The stub: type 'hlnk', creator 'hfs+', iNode number 77, no data of its own.
        size_t data = 2 + be16(r.data());
        // Byte 44 of the file record is the permissions' special field, which here holds the iNode
        // number.
        putBe32(r, data + 44, 77);
        putBe32(r, data + 48, kHardLinkType);
        putBe32(r, data + 52, kHardLinkCreator);
        // Bytes 88..168 are the data fork, so the stub has no size and no extents.
        std::fill(r.begin() + long(data + 88), r.begin() + long(data + 168), 0);
    }
    ASSERT_FALSE(original.empty());
    // The private folder's name begins with four NUL characters.
    std::u16string privateName = std::u16string(4, u'\0') + u"HFS+ Private Data";
    auto folder = catalogKey(2, privateName);
    std::vector<uint8_t> folderData(kFolderRecordBytes, 0);
    putBe16(folderData, 0, kFolderRecord);
    // The folder record's ID at byte 8 is 400, which is the parent the iNode key names.
    putBe32(folderData, 8, 400);
    folder.insert(folder.end(), folderData.begin(), folderData.end());
    // iNode77 gets hello.txt's original data and extents under folder 400.
    auto inode = catalogKey(400, u"iNode77");
    inode.insert(inode.end(), original.begin() + 2 + be16(original.data()), original.end());
    // The file record is the last part of inode, so size minus kFileRecordBytes finds its start.
    // Its ID at byte 8 becomes 401. This requires the copied data to be exactly kFileRecordBytes
    // long.
    putBe32(inode, inode.size() - kFileRecordBytes + 8, 401);
    records.push_back(folder);
    records.push_back(inode);
    rewriteNode(img, node, records);

    test::MemoryVolume v(img);
    ASSERT_TRUE(v.scan().read());
    auto all = test::listAll(*v.parser);
    ASSERT_TRUE(all.count("HFS+ Private Data/iNode77"));
    ASSERT_TRUE(all.count("hello.txt"));
    const auto& link = all.at("hello.txt");
    // The size comes from the iNode file, since the stub's own fork is zero.
    EXPECT_EQ(link.description.size, 54u);
    auto layout = v.parser->contentLayout(link.ref);
    ASSERT_TRUE(layout);
    auto bytes = contentOf(img, *layout);
    // The link has no extents of its own, so these bytes can only come through iNode77.
    EXPECT_EQ(test::sha256Hex(bytes.data(), bytes.size()),
              "dbf277f52830eb018949c1ec62eb1b3c5dc9e9d4663ef10587bd213795c97d99");
}

TEST(HfsDamage, DirectoryLinkListsTheFolderItStandsFor) {
    REQUIRE_BASIC();
    auto img = basicImage();
    size_t node = catalogNode(1);
    auto records = nodeRecords(img, node);
    // docs is CNID 23, and 501 is the ID given to the private directory folder.
    constexpr uint32_t kDocs = 23, kPrivateDirs = 501;
    std::vector<uint8_t> docsData;
    for (auto& r : records) {
        if (be32(r.data() + 2) != 2 || keyName(r) != u"docs")
            continue;
        // docs's folder data is kept, so the target folder below can carry CNID 23.
        docsData.assign(r.begin() + 2 + be16(r.data()), r.end());
        // "docs" becomes the link: a file record of type 'fdrp', creator 'MACS', number 23.
        std::vector<uint8_t> link = catalogKey(2, u"docs");
        std::vector<uint8_t> data(kFileRecordBytes, 0);
        putBe16(data, 0, kFileRecord);
        // The link record gets file ID 500, and byte 44 names the folder it stands for.
        putBe32(data, 8, 500);
        putBe32(data, 44, kDocs);
        putBe32(data, 48, kDirLinkType);
        putBe32(data, 52, kDirLinkCreator);
        link.insert(link.end(), data.begin(), data.end());
        r = link;
    }
    ASSERT_FALSE(docsData.empty());
    // The name ends in a carriage return, which the listing shows as an underscore.
    auto privateDirs = catalogKey(2, u".HFS+ Private Directory Data\r");
    std::vector<uint8_t> folderData(kFolderRecordBytes, 0);
    putBe16(folderData, 0, kFolderRecord);
    putBe32(folderData, 8, kPrivateDirs);
    privateDirs.insert(privateDirs.end(), folderData.begin(), folderData.end());
    // The target folder keeps docs's folder data, and so CNID 23. docs's children, which name 23
    // as their parent, therefore hang under it.
    auto target = catalogKey(kPrivateDirs, u"dir_23");
    target.insert(target.end(), docsData.begin(), docsData.end());
    records.push_back(privateDirs);
    records.push_back(target);
    rewriteNode(img, node, records);

    test::MemoryVolume v(img);
    ASSERT_TRUE(v.scan().read());
    auto all = test::listAll(*v.parser);
    ASSERT_TRUE(all.count("docs"));
    EXPECT_TRUE(all.at("docs").description.directory);
    // The link is listed as a folder and has no content of its own.
    EXPECT_FALSE(v.parser->contentLayout(all.at("docs").ref));
    EXPECT_TRUE(all.count(".HFS+ Private Directory Data_/dir_23"));
    auto c = checkListing(v, img);
    // Through the link, docs's children keep their paths under docs.
    EXPECT_TRUE(c.paths.count("docs/readme.md"));
    EXPECT_TRUE(c.paths.count("docs/reports/2024/annual.txt"));
    EXPECT_EQ(c.rightContent, c.liveFiles);
}

TEST(HfsDamage, StopEndsTheScanAndKeepsWhatWasFound) {
    REQUIRE_BASIC();
    test::MemoryVolume v(basicImage());
    std::atomic<bool> stop{false};
    Recorder rec;
    int positions = 0;
    // The flag is raised on the 20th position report, in the middle of the scan.
    rec.onPosition = [&](int64_t) {
        if (++positions == 20)
            stop = true;
    };
    fs::RunControl control;
    control.stop = &stop;
    control.progress = &rec;
    auto outcome = v.parser->scan({}, control);
    // The entries found so far stay listable, with correct content and fewer files than a full
    // read.
    EXPECT_EQ(outcome.kind, fs::ScanOutcome::Kind::Stopped);
    auto c = checkListing(v, v.reader.data);
    EXPECT_GT(c.liveFiles, 0u);
    EXPECT_LT(c.liveFiles, liveManifestFiles());
    EXPECT_EQ(c.rightContent, c.liveFiles);
    // A full scan afterwards reports its texts and ends with "Work Done.".
    stop = false;
    ASSERT_TRUE(v.parser->scan({}, control).read());
    EXPECT_EQ(rec.statuses.back(), "Work Done.");
    // This status text must appear somewhere during the full scan.
    EXPECT_NE(std::find(rec.statuses.begin(), rec.statuses.end(), "Maintaining Parent Child...."),
              rec.statuses.end());
}

// Each of a file's four times comes from its own field of the catalog record: the metadata
// change time is the attribute modification date, apart from creation, content and access.
TEST(HfsDamage, FourTimesComeFromTheirOwnCatalogFields) {
    REQUIRE_BASIC();
    auto img = basicImage();
    // Offsetting each date from 1970 gives round Unix seconds to check.
    constexpr uint32_t kUnixEpoch = 2082844800u;  // 1970 in seconds since 1904
    const uint32_t created = kUnixEpoch + 1000000000u, modified = kUnixEpoch + 1100000000u,
                   changed = kUnixEpoch + 1200000000u, accessed = kUnixEpoch + 1300000000u;
    bool patched = false;
    // The catalog has 96 nodes, and the loop ends after the node where hello.txt was patched.
    for (uint32_t n = 0; n < 96 && !patched; ++n) {
        const size_t node = catalogNode(n);
        // Byte 8 of the node descriptor is the node kind, and -1 marks a leaf.
        if (int8_t(img[node + 8]) != -1)
            continue;  // leaf nodes only
        auto records = nodeRecords(img, node);
        std::vector<uint8_t> bytes(img.begin() + long(node), img.begin() + long(node + kBlock));
        // The offsets place each record back in the image, so the patch goes straight into img.
        auto offsets = recordOffsets(bytes, be16(bytes.data() + 10));
        for (size_t i = 0; i < records.size(); ++i) {
            // Data starts at the record's offset plus the key length plus the 2-byte length field.
            const size_t data = node + offsets[i] + be16(records[i].data()) + 2;
            if (keyName(records[i]) != u"hello.txt" || be16(img.data() + data) != 2)
                continue;  // the file record, not its thread
            putBe32(img, data + 12, created);
            putBe32(img, data + 16, modified);
            // The third date field at byte 20 is the attribute modification date.
            putBe32(img, data + 20, changed);
            putBe32(img, data + 24, accessed);
            patched = true;
        }
    }
    ASSERT_TRUE(patched);
    test::MemoryVolume v(std::move(img));
    ASSERT_TRUE(v.scan().read());
    auto all = test::listAll(*v.parser);
    ASSERT_TRUE(all.count("hello.txt"));
    const fs::EntryDescription& d = all.at("hello.txt").description;
    ASSERT_TRUE(d.creation && d.modification && d.metadataChange && d.access);
    EXPECT_EQ(d.creation->seconds, 1000000000);
    EXPECT_EQ(d.modification->seconds, 1100000000);
    // The metadata change time must equal the attribute date, not the content date.
    EXPECT_EQ(d.metadataChange->seconds, 1200000000);
    EXPECT_EQ(d.access->seconds, 1300000000);
}
