// The parser on the shared HFS+ images (made with newfs_hfs and a B-tree editor, checked by
// three independent readers): every live file byte for byte with its time, names as the
// manifests give them, the GPT image through the partition list, and the deleted files the
// node scans find.
#include "HfsTestSupport.h"

#include "Fixtures.h"
#include "disk/readWriteInterface.h"
#include "fs/common/OutputFiles.h"
#include "fs/common/TreeWalk.h"
#include "fs/hfsplus/HFSP.h"
#include "partition/Partition.h"

#include "TestFiles.h"

#include <gtest/gtest.h>
#include <set>

using namespace velmora;
namespace sfs = std::filesystem;

namespace {

sfs::path sharedImage(const std::string& name) {
    return test::sharedFile("fixtures/hfsplus/" + name);
}

// A missing image fails the test when test::inCi() is true and skips it otherwise. FAIL and
// GTEST_SKIP return from the enclosing function, so inside a loop one missing image also ends the
// images after it.
#define REQUIRE_SHARED(path)                                                                       \
    do {                                                                                           \
        if (!sfs::exists(path)) {                                                                  \
            if (test::inCi())                                                                      \
                FAIL() << "missing shared image " << (path);                                       \
            GTEST_SKIP() << "missing shared image " << (path);                                     \
        }                                                                                          \
    } while (0)

// The manifest is read first because its volumeOffset places the view inside the image. opened is
// kept rather than asserted so each test can ASSERT on it.
struct OnImage {
    FileReadSeek reader;
    VolumeView view;
    std::unique_ptr<fs::HFSP> parser;
    test::HfsManifest manifest;
    bool opened = false;
    explicit OnImage(const std::string& name) {
        manifest = test::readHfsManifest(sharedImage(name + ".json"));
        opened = reader.open(sharedImage(name).string());
        view = VolumeView(reader, manifest.volumeOffset);
        parser = std::make_unique<fs::HFSP>(view);
    }
    fs::ScanOutcome scan(fs::RecoveryMode mode) {
        fs::ScanRequest r;
        r.mode = mode;
        return parser->scan(r, {});
    }
};

const char* kImages[] = {"basic.hfs", "blocks512.hfs", "gpt-hfs.img"};

// Every live entry of the manifest is listed at its path with its kind and size; deleted
// ones only by the node scans, marked deleted; nothing is listed that the manifest lacks.
void expectListingMatches(fs::HFSP& parser, const test::HfsManifest& m, bool scanned) {
    // expected gathers every path the listing may hold: each live entry, plus a deleted one only
    // if it was actually listed. The last loop flags anything listed outside that set. In scanned
    // mode a deleted entry may also be absent.
    auto all = test::listAll(parser);
    std::set<std::string> expected;
    for (const auto& e : m.entries) {
        SCOPED_TRACE(e.path);
        auto it = all.find(e.path);
        if (e.deleted) {
            if (!scanned) {
                EXPECT_EQ(it, all.end()) << "a deleted entry in the live catalog";
            } else if (it != all.end()) {
                EXPECT_TRUE(it->second.description.deleted);
            }
            if (it != all.end())
                expected.insert(e.path);
            continue;
        }
        expected.insert(e.path);
        // This ASSERT returns only from the helper, ending the comparison of the remaining entries
        // but not the calling test.
        ASSERT_NE(it, all.end()) << "not listed";
        EXPECT_EQ(it->second.description.directory, e.folder);
        EXPECT_FALSE(it->second.description.deleted);
        if (!e.folder) {
            // Size and modification time are compared for files only.
            EXPECT_EQ(it->second.description.size, e.size);
            ASSERT_TRUE(it->second.description.modification);
            EXPECT_EQ(it->second.description.modification->seconds, e.mtime);
        }
    }
    for (const auto& [path, item] : all)
        EXPECT_TRUE(expected.count(path)) << "listed but not in the manifest: " << path;
}

// Saves the live tree into a temporary folder with deleted entries skipped. Each live manifest
// file must then exist with its size and SHA-256. Its time, set from the parser's description,
// must read back as the manifest's mtime.
void expectSavedByteForByte(fs::HFSP& parser, const test::HfsManifest& m) {
    test::TempDir tmp;
    auto out = fs::OutputFolder::openRoot(tmp.path());
    ASSERT_TRUE(out);
    fs::RecoverOptions options;
    options.skipDeleted = true;
    fs::RecoverSummary sum = fs::recoverTree(parser, *out, options);
    EXPECT_EQ(sum.failures, 0u);
    EXPECT_EQ(sum.unreadableBytes, 0u);
    // The shared saver sets the times it is given; do as it does.
    auto all = test::listAll(parser);
    size_t files = 0;
    for (const auto& e : m.entries) {
        if (e.deleted || e.folder)
            continue;
        SCOPED_TRACE(e.path);
        ++files;
        sfs::path got = tmp.path() / fs::pathFromUtf8(e.path);
        ASSERT_TRUE(sfs::is_regular_file(got)) << "not saved";
        EXPECT_EQ(sfs::file_size(got), e.size);
        EXPECT_EQ(test::sha256OfFile(got), e.sha256);
        const auto& d = all.at(e.path).description;
        ASSERT_TRUE(fs::setPathTimes(got, d.access, d.modification));
        EXPECT_EQ(test::modificationSeconds(got), std::optional<int64_t>(e.mtime));
    }
    // The saver's file count must equal the manifest's live files, so nothing extra was written.
    EXPECT_EQ(sum.files, files);
}

} // namespace

// Standard mode must read the live catalog and report orphanIndex -1, the value the message ties
// to having no orphans.
TEST(HfsVolume, StandardModeListsAndSavesEveryLiveFileOfEachImage) {
    for (const char* name : kImages) {
        SCOPED_TRACE(name);
        REQUIRE_SHARED(sharedImage(name));
        OnImage img(name);
        ASSERT_TRUE(img.opened);
        auto outcome = img.scan(fs::RecoveryMode::Standard);
        ASSERT_TRUE(outcome.read()) << outcome.message;
        EXPECT_TRUE(img.parser->liveCatalogRead());
        EXPECT_EQ(img.parser->orphanIndex(), -1) << "a healthy volume has no orphans";
        expectListingMatches(*img.parser, img.manifest, false);
        expectSavedByteForByte(*img.parser, img.manifest);
    }
}

// Only files with more than eight extents are checked, since a catalog record holds eight and the
// rest come from overflow records.
TEST(HfsVolume, FragmentedFilesFollowTheirOverflowRecordsInForkOrder) {
    for (const char* name : {"basic.hfs", "blocks512.hfs"}) {
        SCOPED_TRACE(name);
        REQUIRE_SHARED(sharedImage(name));
        OnImage img(name);
        ASSERT_TRUE(img.scan(fs::RecoveryMode::Standard).read());
        EXPECT_TRUE(img.parser->overflowRead());
        for (const auto& e : img.manifest.entries) {
            if (e.deleted || e.folder || e.extents.size() <= 8)
                continue;
            SCOPED_TRACE(e.path);
            auto ref = img.parser->findCnid(e.cnid);
            ASSERT_TRUE(ref);
            auto layout = img.parser->contentLayout(*ref);
            ASSERT_TRUE(layout);
            EXPECT_EQ(layout->outsideBytes, 0u);
            ASSERT_EQ(layout->runs.size(), e.extents.size());
            uint64_t at = 0;
            // Runs match manifest extents one to one: each run begins where the previous ended in
            // the file, and at start block times block size on the volume. For example, block 300
            // with 4096-byte blocks gives 1,228,800.
            for (size_t i = 0; i < e.extents.size(); ++i) {
                EXPECT_EQ(layout->runs[i].fileOffset, at);
                EXPECT_EQ(layout->runs[i].volumeOffset, uint64_t(e.extents[i].first) * img.manifest.blockSize);
                at += layout->runs[i].length;
            }
            // The run lengths add up to the logical size, so the last run ends at the file's end.
            EXPECT_EQ(at, e.size);
        }
    }
}

TEST(HfsVolume, GptImageIsReachedThroughThePartitionList) {
    auto path = sharedImage("gpt-hfs.img");
    REQUIRE_SHARED(path);
    FileReadSeek reader;
    ASSERT_TRUE(reader.open(path.string()));
    auto volumes = Partition::listVolumes(reader, true);
    const VolumeInfo* hfs = nullptr;
    for (const auto& v : volumes)
        if (v.fsName == "HFS+")
            hfs = &v;
    ASSERT_NE(hfs, nullptr);
    // 2048 sectors of 512 bytes put the volume at byte 1,048,576; if several HFS+ volumes were
    // listed, the last one found would be used.
    EXPECT_EQ(hfs->startSector, 2048);
    VolumeView view(reader, uint64_t(hfs->startSector) * 512);
    EXPECT_TRUE(fs::HFSP::probe(view));
    fs::HFSP parser(view);
    ASSERT_TRUE(parser.scan({}, {}).read());
    auto manifest = test::readHfsManifest(sharedImage("gpt-hfs.img.json"));
    expectListingMatches(parser, manifest, false);
    expectSavedByteForByte(parser, manifest);
}

// Both Advanced and Deep must scan nodes yet list live entries exactly as the manifest does.
// Saving skips deleted entries, so the saved tree stays the live one.
TEST(HfsVolume, DeepScanAddsDeletedFilesWhoseRecordsSurviveAndKeepsLiveOnesLive) {
    for (const char* name : kImages) {
        for (auto mode : {fs::RecoveryMode::Advanced, fs::RecoveryMode::Deep}) {
            SCOPED_TRACE(std::string(name) + (mode == fs::RecoveryMode::Deep ? " deep" : " advanced"));
            REQUIRE_SHARED(sharedImage(name));
            OnImage img(name);
            ASSERT_TRUE(img.scan(mode).read());
            EXPECT_GT(img.parser->scannedNodes(), 0u);
            // Live entries exactly as in Standard mode; found deleted ones are the manifest's.
            expectListingMatches(*img.parser, img.manifest, true);
            expectSavedByteForByte(*img.parser, img.manifest);
        }
    }
}

// Only deleted entries listed with the manifest's size are checked. Each of their former extents
// must be reported unallocated over its full length. The saved file must equal those blocks read
// from the image, joined in extent order and cut to the file's size.
TEST(HfsVolume, DeletedFileFoundInNodeFreeSpaceIsSavedFromItsFreedBlocks) {
    auto path = sharedImage("basic.hfs");
    REQUIRE_SHARED(path);
    OnImage img("basic.hfs");
    ASSERT_TRUE(img.scan(fs::RecoveryMode::Deep).read());
    auto image = test::readWholeFile(path);
    auto all = test::listAll(*img.parser);
    size_t recovered = 0;
    for (const auto& e : img.manifest.entries) {
        if (!e.deleted)
            continue;
        auto it = all.find(e.path);
        if (it == all.end() || it->second.description.size != e.size)
            continue;  // only the record's name and an empty first version survive
        SCOPED_TRACE(e.path);
        ++recovered;
        auto layout = img.parser->contentLayout(it->second.ref);
        ASSERT_TRUE(layout);
        // The blocks are free now and still hold the old data.
        for (const auto& [start, count] : e.extents)
            EXPECT_EQ(img.parser->rangeAllocated(uint64_t(start) * img.manifest.blockSize,
                                                 uint64_t(count) * img.manifest.blockSize),
                      std::optional<bool>(false));
        test::TempDir tmp;
        auto out = fs::OutputFolder::openRoot(tmp.path());
        std::string used;
        int fd = out->createNewFile("x", &used);
        ASSERT_GE(fd, 0);
        auto r = img.parser->saveFile(fd, it->second.ref, {});
        test::closeFile(fd);
        ASSERT_TRUE(r.ok);
        auto saved = test::readWholeFile(tmp.path() / "x");
        std::vector<uint8_t> former;
        // For an extent (200, 2) with 4096-byte blocks, bytes 819,200 to 827,391 are appended.
        for (const auto& [start, count] : e.extents) {
            auto from = image.begin() + long(uint64_t(start) * img.manifest.blockSize);
            former.insert(former.end(), from, from + long(uint64_t(count) * img.manifest.blockSize));
        }
        former.resize(size_t(e.size));
        EXPECT_EQ(saved, former);
    }
    // /many/file_150.txt: its whole record is left in a node's free space after a split.
    EXPECT_GE(recovered, 1u);
    // At least one deleted file must come back whole, and this path must be listed as deleted.
    ASSERT_TRUE(all.count("many/file_150.txt"));
    EXPECT_TRUE(all.at("many/file_150.txt").description.deleted);
}

TEST(HfsVolume, LiveFilesAreAllocatedAndNamesAreComposed) {
    auto path = sharedImage("basic.hfs");
    REQUIRE_SHARED(path);
    OnImage img("basic.hfs");
    ASSERT_TRUE(img.scan(fs::RecoveryMode::Standard).read());
    for (const auto& e : img.manifest.entries) {
        if (e.deleted || e.folder)
            continue;
        // Live extents are checked at their first byte only, a length of 1 at the extent's start.
        for (const auto& [start, count] : e.extents)
            EXPECT_EQ(img.parser->rangeAllocated(uint64_t(start) * img.manifest.blockSize, 1),
                      std::optional<bool>(true))
                << e.path;
    }
    // Stored decomposed ("e" + U+0301), shown composed.
    auto ref = img.parser->findCnid(19);
    ASSERT_TRUE(ref);
    // findCnid returns an index into entries(). name holds the composed UTF-8 form, while rawName
    // keeps the stored UTF-16 units.
    EXPECT_EQ(img.parser->entries()[size_t(*ref)].name, "r\xC3\xA9sum\xC3\xA9 \xC3\xBC.txt");
    EXPECT_EQ(img.parser->entries()[size_t(*ref)].rawName.size(), 15u);  // three combining marks
}
