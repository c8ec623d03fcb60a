// The parser on volumes made by mke2fs and filled (and partly deleted) through the kernel
// driver or populated by mke2fs -d: every live file byte for byte with its times, deleted
// names listed, and targeted damage on top of them.
#include "VolumeTestSupport.h"

#include "BadStretchReader.h"
#include "Fixtures.h"
#include "disk/VolumeView.h"
#include "disk/readWriteInterface.h"
#include "fs/common/DisplayFormats.h"
#include "fs/common/TreeWalk.h"
#include "fs/ext/ext2Class.h"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace velmora;
namespace sfs = std::filesystem;

namespace {

struct Scanned {
    std::unique_ptr<readWriteInterface> reader;
    std::unique_ptr<ext2Class> parser;
    fs::ScanOutcome outcome;
    explicit Scanned(const sfs::path& image) {
        auto file = std::make_unique<FileReadSeek>();
        if (!file->open(image.string()))
            return;
        reader = std::move(file);
        scan();
    }
    // The image with bytes [badFrom, badTo) unreadable.
    Scanned(const sfs::path& image, uint64_t badFrom, uint64_t badTo) {
        std::ifstream in(image, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        reader = std::make_unique<test::BadStretchReader>(std::move(bytes), badFrom, badTo);
        scan();
    }

private:
    void scan() {
        parser = std::make_unique<ext2Class>(VolumeView(*reader, 0));
        outcome = parser->scan({}, {});
    }
};

struct Saved {
    fs::SaveOutcome outcome;
    std::string sha256;
    uint64_t allocatedBytes = 0;
};

Saved saveOne(ext2Class& parser, fs::EntryRef ref, const sfs::path& to) {
    Saved s;
    int fd = ::open(to.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0644);
    if (fd < 0)
        return s;
    s.outcome = parser.saveFile(fd, ref, {});
    struct stat st {};
    ::fstat(fd, &st);
    s.allocatedBytes = uint64_t(st.st_blocks) * 512;
    ::close(fd);
    if (s.outcome.ok)
        s.sha256 = test::sha256File(to);
    return s;
}

sfs::path copyImage(const sfs::path& from, const sfs::path& dir) {
    sfs::path to = dir / "copy.img";
    EXPECT_EQ(test::run("cp --sparse=always '" + from.string() + "' '" + to.string() + "'"), 0);
    return to;
}

std::vector<char> readRange(const sfs::path& file, uint64_t from, uint64_t n) {
    std::vector<char> b(n);
    std::ifstream in(file, std::ios::binary);
    in.seekg(std::streamoff(from));
    in.read(b.data(), std::streamsize(n));
    b.resize(size_t(in.gcount()));
    return b;
}

void put16le(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

void overwrite(const sfs::path& image, uint64_t offset, const std::vector<char>& bytes) {
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(offset));
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

// Every manifest file: live ones listed as live with size, modification time and content;
// deleted ones listed as deleted where anything of them is left, and whatever content is
// offered for them is theirs. The driver wipes the names and block maps of what it deletes
// (older copies stay in the journal, where there is one); debugfs (the paths naming it)
// leaves both. So with a journal, or from debugfs, deleted files come back in full.
void checkVolume(const sfs::path& dir, bool journal) {
    auto rows = test::readManifest(dir / "manifest.tsv");
    ASSERT_GT(rows.size(), 5u);
    Scanned s(dir / "volume.img");
    ASSERT_TRUE(s.parser);
    ASSERT_TRUE(s.outcome.read()) << s.outcome.message;
    auto all = test::listing(*s.parser);
    test::TempDir tmp;
    size_t deletedSeen = 0, deletedRecovered = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        auto it = all.find(row.path);
        const bool recoverable = journal || row.path.find("debugfs") != std::string::npos;
        if (it == all.end()) {
            EXPECT_TRUE(row.deleted) << "live file not listed";
            EXPECT_FALSE(recoverable) << "deleted file whose name is left not listed";
            continue;
        }
        const fs::EntryDescription& d = it->second.description;
        EXPECT_EQ(d.deleted, row.deleted);
        EXPECT_FALSE(d.directory);
        Saved saved = saveOne(*s.parser, it->second.ref, tmp.path() / "file");
        if (!row.deleted) {
            EXPECT_EQ(d.size, row.size);
            ASSERT_TRUE(d.modification);
            EXPECT_EQ(d.modification->seconds * 1000000000 + d.modification->nanoseconds, row.mtimeNs);
            ASSERT_TRUE(saved.outcome.ok) << saved.outcome.error;
            EXPECT_EQ(saved.outcome.unreadableBytes, 0u);
            EXPECT_EQ(saved.sha256, row.sha256);
            if (row.size > (1ull << 30)) {
                EXPECT_LT(saved.allocatedBytes, 64ull << 20) << "holes written as zeros";
            }
        } else {
            ++deletedSeen;
            EXPECT_TRUE(saved.outcome.ok || !recoverable) << saved.outcome.error;
            if (saved.outcome.ok) {
                ++deletedRecovered;
                EXPECT_EQ(saved.sha256, row.sha256) << "content offered for a deleted file is not its own";
                EXPECT_EQ(d.size, row.size);
                ASSERT_TRUE(d.modification);
                EXPECT_EQ(d.modification->seconds * 1000000000 + d.modification->nanoseconds, row.mtimeNs);
            } else {
                EXPECT_FALSE(saved.outcome.error.empty());
            }
        }
    }
    EXPECT_GT(deletedRecovered, 0u);
    EXPECT_GE(deletedSeen, deletedRecovered);
}

} // namespace

// ext4 with 64bit, metadata_csum, flex_bg, 4 KiB blocks: sparse, > 4 GiB, depth-2 extent
// tree, interleaved fragments, unwritten extents, 5,000 entries, odd names, symlinks.
TEST(ExtVolume, Ext4WithTodaysDefaults) {
    VELMORA_REQUIRE_FIXTURE(dir, "ext-ext4");
    checkVolume(dir, true);
}

// 1 KiB blocks, no 64bit, inline data in files and a folder, a depth-2 tree at 1 KiB.
TEST(ExtVolume, Ext4WithInlineDataAnd1KiBBlocks) {
    VELMORA_REQUIRE_FIXTURE(dir, "ext-inline");
    checkVolume(dir, true);
}

// Block maps up to triple indirect blocks (a 5 GiB sparse file), holes.
TEST(ExtVolume, Ext3BlockMaps) {
    VELMORA_REQUIRE_FIXTURE(dir, "ext-ext3");
    checkVolume(dir, true);
}

// Populated by mke2fs -d (times kept), 1 KiB blocks, 128-byte inodes: no creation time in
// the inode, so the change time stands for it.
TEST(ExtVolume, Ext2From_mke2fs_d) {
    VELMORA_REQUIRE_FIXTURE(dir, "ext-ext2");
    checkVolume(dir, false);
    Scanned s(dir / "volume.img");
    auto all = test::listing(*s.parser);
    ASSERT_TRUE(all.count("hello.txt"));
    const fs::EntryDescription& d = all.at("hello.txt").description;
    ASSERT_TRUE(d.creation);
    // i_ctime, the u32 at 0x0C of the inode, read with debugfs.
    std::string out;
    ASSERT_EQ(test::run("debugfs -R 'stat /hello.txt' '" + (dir / "volume.img").string() +
                            "' 2>/dev/null | sed -n 's/^ *ctime: 0x\\([0-9a-f]*\\).*/\\1/p'",
                        &out),
              0);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(d.creation->seconds, int64_t(std::stoll(out, nullptr, 16)));
    EXPECT_EQ(d.creationText, display::unixTimeText(d.creation->seconds));
    EXPECT_EQ(d.attributeText, "-OR-GR-UW-UR");
    EXPECT_EQ(d.sizeText, "11 Bytes");
}

TEST(ExtVolume, ZeroedPrimarySuperblockIsReplacedByTheFirstBackup) {
    VELMORA_REQUIRE_FIXTURE(dir, "ext-ext4");
    test::TempDir tmp;
    sfs::path image = copyImage(dir / "volume.img", tmp.path());
    overwrite(image, 1024, std::vector<char>(1024, 0));
    Scanned s(image);
    ASSERT_TRUE(s.outcome.read()) << s.outcome.message;
    // The backup of group 1 (4 KiB blocks, 32768 blocks per group).
    EXPECT_EQ(s.parser->superblockOffset(), 32768ull * 4096);
    auto all = test::listing(*s.parser);
    ASSERT_TRUE(all.count("docs/report.bin"));
    Saved saved = saveOne(*s.parser, all.at("docs/report.bin").ref, tmp.path() / "r");
    for (const auto& row : test::readManifest(dir / "manifest.tsv")) {
        if (row.path == "docs/report.bin") {
            EXPECT_EQ(saved.sha256, row.sha256);
        }
    }
}

// A damaged block count claims thousands of groups: the descriptor table's end would run
// over group 0's bitmaps and inode table, whose bytes would be taken for descriptors and
// their "inodes" listed. Before that, it runs over the blocks reserved for the table's growth,
// where a stale descriptor placing its table on an older copy of group 0's (as a journal
// holds) would list those inodes a second time, as orphans: groups past the medium's end are
// not described. Listed is what the sound volume lists, every file whole.
TEST(ExtVolume, BlockCountClaimingMoreGroupsThanTheTableHolds) {
    VELMORA_REQUIRE_FIXTURE(dir, "ext-ext2");
    test::TempDir tmp;
    const sfs::path sound = dir / "volume.img";
    Scanned soundScan(sound);
    ASSERT_TRUE(soundScan.outcome.read());
    auto pathsOf = [](const std::map<std::string, fs::WalkItem>& listed) {
        std::vector<std::string> paths;
        for (const auto& [path, item] : listed)
            paths.push_back(path);
        return paths;
    };
    const auto want = pathsOf(test::listing(*soundScan.parser));
    // From dumpe2fs: group 0's inode table is blocks 132-387, blocks 3-129 are reserved for the
    // descriptor table's growth, and 24964 on are free.
    const std::vector<char> tableStart = readRange(sound, 132 * 1024, 16 * 1024);
    const uint32_t copyAt = 30000;
    const std::vector<char> stale = {char(130), 0, 0, 0, char(131), 0, 0, 0, char(copyAt & 0xFF), char(copyAt >> 8), 0, 0};
    for (bool staleDescriptor : {false, true}) {
        SCOPED_TRACE(staleDescriptor ? "a stale descriptor past the volume's groups" : "sound descriptors");
        sfs::path image = copyImage(sound, tmp.path());
        // 64 Mi blocks of 1 KiB: 8,192 groups; and inodes for all of them.
        overwrite(image, 1024, {0, 0, 0, 1, 0, 0, 0, 4});
        if (staleDescriptor) {
            overwrite(image, uint64_t(copyAt) * 1024, tableStart);
            overwrite(image, 3 * 1024 + 5 * 32, stale);
        }
        Scanned s(image);
        ASSERT_TRUE(s.outcome.read()) << s.outcome.message;
        auto all = test::listing(*s.parser);
        EXPECT_EQ(pathsOf(all), want);
        for (const auto& row : test::readManifest(dir / "manifest.tsv")) {
            if (row.deleted || !all.count(row.path))
                continue;
            SCOPED_TRACE(row.path);
            EXPECT_EQ(saveOne(*s.parser, all.at(row.path).ref, tmp.path() / "x").sha256, row.sha256);
        }
    }
}

// The same count with every group's own table pointer wiped: only a descriptor past the
// volume's groups can still place a table, and whether one does decides whether the volume is
// read at all.
TEST(ExtVolume, TablePlacedOnlyPastTheVolumesGroups) {
    VELMORA_REQUIRE_FIXTURE(dir, "ext-ext2");
    test::TempDir tmp;
    for (bool stale : {false, true}) {
        SCOPED_TRACE(stale ? "a stale descriptor places one" : "none places one");
        sfs::path image = copyImage(dir / "volume.img", tmp.path());
        overwrite(image, 1028, {0, 0, 0, 4});  // the block count only: inodes for four groups
        for (int g = 0; g < 4; ++g)  // the four groups of the 32 MiB volume
            overwrite(image, 2 * 1024 + g * 32 + 8, {0, 0, 0, 0});
        if (stale)
            overwrite(image, 3 * 1024 + 5 * 32, {char(130), 0, 0, 0, char(131), 0, 0, 0, char(132), 0, 0, 0});
        Scanned s(image);
        EXPECT_EQ(s.outcome.read(), stale) << s.outcome.message;
        if (!stale) {
            EXPECT_EQ(s.outcome.message, "The group descriptor table of the ext volume could not be read or places no inode table");
        }
    }
}

// Group 1's descriptor pointing at group 0's inode table: those slots stand a second time
// under group 1's numbers. They are the files already listed, not orphans of their own.
TEST(ExtVolume, InodeTableSharedByTwoDescriptorsIsListedOnce) {
    VELMORA_REQUIRE_FIXTURE(dir, "ext-ext2");
    test::TempDir tmp;
    sfs::path image = copyImage(dir / "volume.img", tmp.path());
    std::vector<char> first = readRange(image, 2 * 1024 + 8, 4);  // descriptors at block 2, 32 bytes each
    overwrite(image, 2 * 1024 + 32 + 8, first);
    Scanned s(image);
    ASSERT_TRUE(s.outcome.read()) << s.outcome.message;
    auto all = test::listing(*s.parser);
    ASSERT_TRUE(all.count("hello.txt"));
    for (const auto& [path, item] : all)
        EXPECT_NE(path.rfind("ORPHAN_ENTRY", 0), 0u) << path;
}

TEST(ExtVolume, WhatIsNotExtIsRefusedWithTheMessage) {
    test::TempDir tmp;
    struct Case {
        const char* what;
        uint64_t size;
    } cases[] = {{"zeros", 4u << 20}, {"smaller than a superblock", 1536}, {"empty", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sfs::path image = tmp.path() / "zeros.img";
        ASSERT_EQ(test::run("rm -f '" + image.string() + "'; truncate -s " + std::to_string(c.size) + " '" + image.string() + "'"), 0);
        Scanned s(image);
        ASSERT_TRUE(s.parser);
        EXPECT_EQ(s.outcome.kind, fs::ScanOutcome::Kind::NotThisFs);
        EXPECT_EQ(s.outcome.message, "Selected Drive is not in ext2/ext3/ext4 Format");
        EXPECT_TRUE(s.parser->fillRoot().empty());
        EXPECT_FALSE(ext2Class::probe(VolumeView(*s.reader, 0)));
    }
}

// Another file system's volume is refused at once, not searched to its end.
TEST(ExtVolume, OtherFileSystemsAreRefusedWithoutASearch) {
    test::TempDir tmp;
    sfs::path image = tmp.path() / "other.img";
    ASSERT_EQ(test::run("truncate -s 64M '" + image.string() + "'"), 0);
    overwrite(image, 0, {'X', 'F', 'S', 'B'});
    // An ext superblock far in: found by a search, which must not happen here.
    std::vector<char> sb(1024, 0);
    {
        VELMORA_REQUIRE_FIXTURE(dir, "ext-ext2");
        std::ifstream in(dir / "volume.img", std::ios::binary);
        in.seekg(1024);
        in.read(sb.data(), 1024);
    }
    overwrite(image, (40ull << 20) + 512, sb);
    Scanned s(image);
    EXPECT_EQ(s.outcome.kind, fs::ScanOutcome::Kind::NotThisFs);
    overwrite(image, 0, {0, 0, 0, 0});
    // Without the signature the search finds it, out of place; the descriptors it points to
    // are zeros here, which is said as such.
    Scanned searched(image);
    EXPECT_EQ(searched.parser->superblockOffset(), (40ull << 20) + 512);
    EXPECT_EQ(searched.outcome.kind, fs::ScanOutcome::Kind::Aborted);
    EXPECT_EQ(searched.outcome.message, "The group descriptor table of the ext volume could not be read or places no inode table");
}

TEST(ExtVolume, StopDuringTheSuperblockSearchIsAFailureNotAResult) {
    test::TempDir tmp;
    sfs::path image = tmp.path() / "zeros.img";
    ASSERT_EQ(test::run("truncate -s 64M '" + image.string() + "'"), 0);
    FileReadSeek reader;
    ASSERT_TRUE(reader.open(image.string()));
    ext2Class p{VolumeView(reader, 0)};
    std::atomic<bool> stop{true};
    fs::RunControl control;
    control.stop = &stop;
    fs::ScanOutcome o = p.scan({}, control);
    EXPECT_EQ(o.kind, fs::ScanOutcome::Kind::Aborted);
    EXPECT_FALSE(o.message.empty());
}

// What is not a plain file is listed but holds no data; one inode of two names is saved under
// both; files and folders whose records were unlinked are found under their old names.
TEST(ExtVolume, SpecialFilesHardLinksAndOrphans) {
    VELMORA_REQUIRE_FIXTURE(dir, "ext-special");
    Scanned s(dir / "volume.img");
    ASSERT_TRUE(s.outcome.read()) << s.outcome.message;
    auto all = test::listing(*s.parser);
    test::TempDir tmp;
    for (const char* name : {"fifo", "null-device", "socket"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(all.count(name));
        EXPECT_FALSE(all.at(name).description.directory);
        EXPECT_FALSE(s.parser->contentLayout(all.at(name).ref));
        Saved saved = saveOne(*s.parser, all.at(name).ref, tmp.path() / "x");
        EXPECT_FALSE(saved.outcome.ok);
        EXPECT_FALSE(saved.outcome.error.empty());
    }
    for (const auto& row : test::readManifest(dir / "manifest.tsv")) {
        SCOPED_TRACE(row.path);
        ASSERT_TRUE(all.count(row.path));
        EXPECT_EQ(saveOne(*s.parser, all.at(row.path).ref, tmp.path() / "x").sha256, row.sha256);
    }
    // orphans.tsv: inode, sha256 (lost.txt, killed.bin, lostdir/child.txt).
    std::ifstream in(dir / "orphans.tsv");
    std::vector<std::pair<std::string, std::string>> orphans;
    for (std::string ino, sum; in >> ino >> sum;)
        orphans.push_back({ino, sum});
    ASSERT_EQ(orphans.size(), 3u);
    // Unlinked, the names stay in the folder's slack: the live file and folder are shown
    // under them again (lost.txt, lostdir/child.txt), as live.
    for (auto [path, sum] : {std::pair{"lost.txt", orphans[0].second}, std::pair{"lostdir/child.txt", orphans[2].second}}) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(all.count(path));
        EXPECT_FALSE(all.at(path).description.deleted);
        EXPECT_EQ(saveOne(*s.parser, all.at(path).ref, tmp.path() / "x").sha256, sum);
    }
    // The freed file keeps its name in the folder's slack and its blocks in its inode.
    ASSERT_TRUE(all.count("killed.bin"));
    EXPECT_TRUE(all.at("killed.bin").description.deleted);
    EXPECT_EQ(saveOne(*s.parser, all.at("killed.bin").ref, tmp.path() / "x").sha256, orphans[1].second);
}

// The block bitmaps answer for volume ranges: a file's first block is in use, a block that
// the file system tools call free first is not.
TEST(ExtVolume, RangeAllocatedFollowsTheBlockBitmaps) {
    VELMORA_REQUIRE_FIXTURE(dir, "ext-ext4");
    Scanned s(dir / "volume.img");
    ASSERT_TRUE(s.outcome.read());
    auto all = test::listing(*s.parser);
    auto layout = s.parser->contentLayout(all.at("docs/report.bin").ref);
    ASSERT_TRUE(layout && !layout->runs.empty());
    EXPECT_EQ(s.parser->rangeAllocated(layout->runs[0].volumeOffset, 4096), true);
    std::string out;
    ASSERT_EQ(test::run("debugfs -R 'ffb 1' '" + (dir / "volume.img").string() + "' 2>/dev/null", &out), 0);
    auto at = out.find("Free blocks found: ");
    ASSERT_NE(at, std::string::npos) << out;
    uint64_t freeBlock = std::stoull(out.substr(at + 19));
    EXPECT_EQ(s.parser->rangeAllocated(freeBlock * 4096, 4096), false);
    EXPECT_EQ(s.parser->rangeAllocated(freeBlock * 4096 - 1, 2), true);  // the first free block follows a used one
    EXPECT_FALSE(s.parser->rangeAllocated(256ull << 20, 4096));          // past the volume: unknown
}

// meta_bg: the descriptors of the later groups are found in their own meta groups.
TEST(ExtVolume, Ext4WithMetaBlockGroups) {
    VELMORA_REQUIRE_FIXTURE(dir, "ext-metabg");
    checkVolume(dir, true);
}

namespace {

// The first block of the root directory of an image, from debugfs.
uint64_t rootBlock(const sfs::path& image) {
    std::string out;
    EXPECT_EQ(test::run("debugfs -R 'bmap <2> 0' '" + image.string() + "' 2>/dev/null", &out), 0);
    return out.empty() ? 0 : std::stoull(out);
}

std::map<std::string, std::string> manifestSums(const sfs::path& dir) {
    std::map<std::string, std::string> m;
    for (const auto& r : test::readManifest(dir / "manifest.tsv"))
        if (!r.deleted)
            m[r.path] = r.sha256;
    return m;
}

} // namespace

// The root directory's block destroyed. Without a journal its folders are found below
// ORPHAN_ENTRY by inode number, with everything in them; its files too.
TEST(ExtVolume, LostRootBlockWithoutJournalLeavesFoldersAsOrphans) {
    VELMORA_REQUIRE_FIXTURE(dir, "ext-ext2");
    test::TempDir tmp;
    sfs::path image = copyImage(dir / "volume.img", tmp.path());
    overwrite(image, rootBlock(image) * 1024, std::vector<char>(1024, 0));
    Scanned s(image);
    ASSERT_TRUE(s.outcome.read());
    auto all = test::listing(*s.parser);
    auto sums = manifestSums(dir);
    for (const char* rel : {"sub/deep.txt", "Ünïcödé.txt"}) {
        SCOPED_TRACE(rel);
        std::string found;
        for (const auto& [path, item] : all)
            if (path.starts_with("ORPHAN_ENTRY/#") && path.ends_with(std::string("/") + rel))
                found = path;
        ASSERT_FALSE(found.empty());
        EXPECT_FALSE(all.at(found).description.deleted);
        EXPECT_EQ(saveOne(*s.parser, all.at(found).ref, tmp.path() / "x").sha256, sums.at(std::string("dir/") + rel));
    }
    size_t orphanFiles = 0;
    for (const auto& [path, item] : all)
        if (path.starts_with("ORPHAN_ENTRY/#") && path.find('/', 14) == std::string::npos && !item.description.directory)
            ++orphanFiles;
    EXPECT_GE(orphanFiles, 5u);  // hello.txt, direct.bin, single.bin, double.bin, triple.bin
    // The folder removed with debugfs was named only in the lost block: a deleted orphan
    // folder now, its deleted file inside, whole.
    std::string inner;
    for (const auto& [path, item] : all)
        if (path.starts_with("ORPHAN_ENTRY/#") && path.ends_with("/debugfs-inner.txt"))
            inner = path;
    ASSERT_FALSE(inner.empty());
    EXPECT_TRUE(all.at(inner).description.deleted);
    EXPECT_TRUE(all.at(inner.substr(0, inner.rfind('/'))).description.deleted);
    for (const auto& r : test::readManifest(dir / "manifest.tsv")) {
        if (r.path == "olddir/debugfs-inner.txt") {
            EXPECT_EQ(saveOne(*s.parser, all.at(inner).ref, tmp.path() / "x").sha256, r.sha256);
        }
    }
}

// With a journal, an older copy of the block gives the names back, live, at their places:
// whether the block was wiped or cannot be read at all (a bad area of the disk).
TEST(ExtVolume, LostRootBlockIsReadFromTheJournalCopy) {
    VELMORA_REQUIRE_FIXTURE(dir, "ext-ext4");
    test::TempDir tmp;
    for (bool unreadable : {false, true}) {
        SCOPED_TRACE(unreadable ? "unreadable" : "zeroed");
        sfs::path image = copyImage(dir / "volume.img", tmp.path());
        const uint64_t root = rootBlock(image) * 4096;
        if (!unreadable)
            overwrite(image, root, std::vector<char>(4096, 0));
        Scanned s = unreadable ? Scanned(image, root, root + 4096) : Scanned(image);
        ASSERT_TRUE(s.outcome.read());
        auto all = test::listing(*s.parser);
        for (const char* rel : {"hello.txt", "docs/report.bin", "docs/deep/a/b/c/leaf.txt", "many/file04999.txt"}) {
            SCOPED_TRACE(rel);
            ASSERT_TRUE(all.count(rel));
            EXPECT_FALSE(all.at(rel).description.deleted);
            EXPECT_EQ(saveOne(*s.parser, all.at(rel).ref, tmp.path() / "x").sha256, manifestSums(dir).at(rel));
        }
    }
}

namespace {

// Records what a scan reports; can ask for a stop when a status text begins with `stopAt`.
class Recorder final : public ProgressSink {
public:
    std::vector<std::string> statuses;
    std::string stopAt;
    std::atomic<bool> stop{false};
    void setRange(int64_t, int64_t) override {}
    void setPosition(int64_t) override {}
    void setStatus(const std::string& text) override {
        statuses.push_back(text);
        if (!stopAt.empty() && text.rfind(stopAt, 0) == 0)
            stop = true;
    }
};

} // namespace

TEST(ExtVolume, StatusTextsOfTheStagesAndStopMidScan) {
    VELMORA_REQUIRE_FIXTURE(dir, "ext-ext4");
    FileReadSeek reader;
    ASSERT_TRUE(reader.open((dir / "volume.img").string()));
    {
        ext2Class p{VolumeView(reader, 0)};
        Recorder rec;
        fs::RunControl control;
        control.progress = &rec;
        ASSERT_TRUE(p.scan({}, control).read());
        auto has = [&](const std::string& t) { return std::find(rec.statuses.begin(), rec.statuses.end(), t) != rec.statuses.end(); };
        EXPECT_TRUE(has("parsing group 1  of 2 "));
        EXPECT_TRUE(has("parsing group 2  of 2 "));
        EXPECT_TRUE(has("parsing inode entry 1  of 20000 "));
        EXPECT_TRUE(has("parsed inode entry 20000  of 20000 "));
        EXPECT_TRUE(has("clearing vector...."));
        EXPECT_TRUE(has("Maintaining Parent Child...."));
        EXPECT_TRUE(std::any_of(rec.statuses.begin(), rec.statuses.end(), [](const std::string& t) {
            return t.rfind("Maintaining Parent Child for record 0 of ", 0) == 0 && t.ends_with("....");
        }));
        EXPECT_EQ(rec.statuses.back(), "filling root entries in  tree....");
    }
    {
        // Stopped in the directory pass, after the first group's folders (the root's): those
        // are listed, the files of folders not walked are not called lost.
        ext2Class p{VolumeView(reader, 0)};
        Recorder rec;
        rec.stopAt = "parsing inode entry";
        fs::RunControl control;
        control.progress = &rec;
        control.stop = &rec.stop;
        fs::ScanOutcome o = p.scan({}, control);
        EXPECT_EQ(o.kind, fs::ScanOutcome::Kind::Stopped);
        auto all = test::listing(p);
        EXPECT_TRUE(all.count("hello.txt"));
        EXPECT_TRUE(all.count("many"));
        EXPECT_FALSE(all.count("many/file00000.txt"));  // many/ is in the second group
        EXPECT_LT(all.size(), 100u);
    }
    {
        // Stopped in the group pass, after the first group: the folders of that group are
        // still walked, so the root's entries are listed; the second group's are not.
        ext2Class p{VolumeView(reader, 0)};
        Recorder rec;
        rec.stopAt = "parsing group 1 ";
        fs::RunControl control;
        control.progress = &rec;
        control.stop = &rec.stop;
        fs::ScanOutcome o = p.scan({}, control);
        EXPECT_EQ(o.kind, fs::ScanOutcome::Kind::Stopped);
        EXPECT_FALSE(std::count(rec.statuses.begin(), rec.statuses.end(), "parsing group 2  of 2 "));
        auto all = test::listing(p);
        EXPECT_TRUE(all.count("hello.txt"));
        EXPECT_TRUE(all.count("many"));
        EXPECT_FALSE(all.count("many/file00000.txt"));
    }
}

// An inode slot past the group's used ones holds whatever the disk held: a plausible inode
// written there is not listed. Descriptors from a backup are as old as the volume, so every
// slot is read then, but where the backup calls a slot unused only an inode whose checksum
// matches is believed: the same bytes with a checksum made for their slot are listed.
TEST(ExtVolume, SlotsPastTheUsedOnesAreNotParsed) {
    VELMORA_REQUIRE_FIXTURE(dir, "ext-ext4");
    test::TempDir tmp;
    sfs::path image = copyImage(dir / "volume.img", tmp.path());
    std::string out;
    ASSERT_EQ(test::run("debugfs -R 'imap <10000>' '" + image.string() + "' 2>&1", &out), 0);
    auto at = out.find("located at block ");
    ASSERT_NE(at, std::string::npos) << out;
    uint64_t block = std::stoull(out.substr(at + 17));
    uint64_t slot = block * 4096 + std::stoull(out.substr(out.find("offset ") + 7), nullptr, 16);
    // A regular file of 5 bytes in block 40000, linked once.
    std::vector<char> inode(256, 0);
    inode[0] = char(0xA4);
    inode[1] = char(0x81);
    inode[4] = 5;
    inode[0x1A] = 1;
    inode[0x28] = char(0x40);
    inode[0x29] = char(0x9C);
    overwrite(image, slot, inode);
    {
        Scanned s(image);
        ASSERT_TRUE(s.outcome.read());
        EXPECT_FALSE(test::listing(*s.parser).count("ORPHAN_ENTRY/#10000"));
    }
    std::vector<char> primary = readRange(image, 1024, 1024);
    overwrite(image, 1024, std::vector<char>(1024, 0));
    {
        Scanned s(image);
        ASSERT_TRUE(s.outcome.read());
        EXPECT_EQ(s.parser->superblockOffset(), 32768ull * 4096);
        EXPECT_FALSE(test::listing(*s.parser).count("ORPHAN_ENTRY/#10000"));
    }
    auto sb = ext::decodeSuperblock(std::span(reinterpret_cast<const uint8_t*>(primary.data()), primary.size()));
    ASSERT_TRUE(sb);
    std::vector<uint8_t> slotBytes(inode.begin(), inode.end());
    put16le(slotBytes, 0x80, 32);
    // With both halves of its checksum zero, the slot's checksum is the CRC of number,
    // generation and the slot as it is.
    uint8_t number[4] = {0x10, 0x27, 0, 0};  // 10000
    uint32_t crc = ext::crc32c(sb->checksumSeed, number, 4);
    crc = ext::crc32c(crc, slotBytes.data() + 0x64, 4);
    crc = ext::crc32c(crc, slotBytes.data(), slotBytes.size());
    put16le(slotBytes, 0x7C, uint16_t(crc));
    put16le(slotBytes, 0x82, uint16_t(crc >> 16));
    ASSERT_TRUE(ext::inodeChecksumMatches(slotBytes, 10000, sb->checksumSeed));
    overwrite(image, slot, std::vector<char>(slotBytes.begin(), slotBytes.end()));
    Scanned s(image);
    ASSERT_TRUE(s.outcome.read());
    EXPECT_TRUE(test::listing(*s.parser).count("ORPHAN_ENTRY/#10000"));
}

// Bytes of a file past the end of a cut image are written as zeros and counted.
TEST(ExtVolume, FileRunningPastACutImage) {
    VELMORA_REQUIRE_FIXTURE(dir, "ext-ext3");
    test::TempDir tmp;
    sfs::path image = copyImage(dir / "volume.img", tmp.path());
    Scanned whole(image);
    ASSERT_TRUE(whole.outcome.read());
    auto all = test::listing(*whole.parser);
    auto layout = whole.parser->contentLayout(all.at("double.bin").ref);
    ASSERT_TRUE(layout && layout->runs.size() >= 1);
    const fs::ContentRun& last = layout->runs.back();
    uint64_t cut = last.volumeOffset + last.length / 2 / 4096 * 4096;
    sfs::resize_file(image, cut);
    Scanned s(image);
    ASSERT_TRUE(s.outcome.read());
    auto cutAll = test::listing(*s.parser);
    ASSERT_TRUE(cutAll.count("double.bin"));
    Saved saved = saveOne(*s.parser, cutAll.at("double.bin").ref, tmp.path() / "x");
    ASSERT_TRUE(saved.outcome.ok) << saved.outcome.error;
    EXPECT_EQ(saved.outcome.bytes, 6'000'000u);
    EXPECT_EQ(sfs::file_size(tmp.path() / "x"), 6'000'000u);
    EXPECT_EQ(saved.outcome.unreadableBytes, last.volumeOffset + last.length - cut);
    // What lay past the cut reads back as zeros (it is left to the file's size, not written).
    std::ifstream back(tmp.path() / "x", std::ios::binary);
    back.seekg(std::streamoff(last.fileOffset + (cut - last.volumeOffset)));
    std::vector<char> tail((std::istreambuf_iterator<char>(back)), {});
    EXPECT_EQ(tail.size(), last.volumeOffset + last.length - cut);
    EXPECT_TRUE(std::all_of(tail.begin(), tail.end(), [](char c) { return c == 0; }));
}

// Damage to the depth-2 extent tree of deep-tree.bin: a node whose depth does not fall, an
// index entry pointing to its own node, a depth above any real tree. Each loses what lies
// below the bad node (zeros in place), never the rest, never hangs.
TEST(ExtVolume, DamagedExtentTreeNodes) {
    VELMORA_REQUIRE_FIXTURE(dir, "ext-ext4");
    std::string out;
    ASSERT_EQ(test::run("debugfs -R 'ex deep-tree.bin' '" + (dir / "volume.img").string() + "' 2>/dev/null", &out), 0);
    // " 0/ 2   1/  1     0 -  5998 37051  5999": the index node; " 1/ 2   1/  9 ... 36899": the first leaf.
    uint64_t indexNode = 0, firstLeaf = 0, firstLeafEnd = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream f(line);
        std::string level, levels, entry, entries, from, dash, to;
        uint64_t phys = 0;
        if (!(f >> level >> levels >> entry >> entries >> from >> dash >> to >> phys))
            continue;
        if (level == "0/" && !indexNode)
            indexNode = phys;
        else if (level == "1/" && !firstLeaf) {
            firstLeaf = phys;
            firstLeafEnd = std::stoull(to) + 1;
        }
    }
    ASSERT_TRUE(indexNode && firstLeaf && firstLeafEnd) << out;
    test::TempDir tmp;
    Scanned sound(dir / "volume.img");
    Saved good = saveOne(*sound.parser, test::listing(*sound.parser).at("deep-tree.bin").ref, tmp.path() / "good");
    ASSERT_TRUE(good.outcome.ok);

    struct Case {
        const char* what;
        uint64_t block;
        size_t at;
        std::vector<char> bytes;
        bool firstLeafLost;
    } cases[] = {
        {"leaf claiming depth 1", firstLeaf, 6, {1, 0}, true},
        {"index entry pointing to its own node", indexNode, 12 + 4, {}, true},
        {"index node claiming depth 6", indexNode, 6, {6, 0}, false},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.bytes.empty())  // the node's own block number, low 32 bits then high 16
            c.bytes = {char(c.block), char(c.block >> 8), char(c.block >> 16), char(c.block >> 24), 0, 0};
        sfs::path image = copyImage(dir / "volume.img", tmp.path());
        overwrite(image, c.block * 4096 + c.at, c.bytes);
        Scanned s(image);
        ASSERT_TRUE(s.outcome.read());
        Saved saved = saveOne(*s.parser, test::listing(*s.parser).at("deep-tree.bin").ref, tmp.path() / "bad");
        ASSERT_TRUE(saved.outcome.ok) << saved.outcome.error;
        EXPECT_EQ(sfs::file_size(tmp.path() / "bad"), 24571904u);
        EXPECT_NE(readRange(tmp.path() / "good", 0, 4096), std::vector<char>(4096, 0));
        EXPECT_EQ(readRange(tmp.path() / "bad", 0, 4096), std::vector<char>(4096, 0));
        uint64_t rest = firstLeafEnd * 4096;
        if (c.firstLeafLost) {
            EXPECT_EQ(readRange(tmp.path() / "bad", rest, 24571904 - rest), readRange(tmp.path() / "good", rest, 24571904 - rest));
        } else {
            EXPECT_EQ(readRange(tmp.path() / "bad", rest, 4096), std::vector<char>(4096, 0));  // the whole tree is gone
        }
    }
}
