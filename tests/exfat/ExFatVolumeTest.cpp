// The parser on volumes made by mkfs.exfat and filled (and partly deleted) through exfat-fuse,
// as they are and with targeted damage.
#include "ExFatTestSupport.h"

#include "Fixtures.h"
#include "disk/MemoryReadSeek.h"
#include "disk/VolumeView.h"
#include "disk/readWriteInterface.h"
#include "fs/common/OutputFiles.h"
#include "fs/common/TreeWalk.h"
#include "fs/exfat/Fat64Class.h"
#include "partition/FileSystemId.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace velmora;
namespace sfs = std::filesystem;
using fs::Fat64Class;

namespace {

// A progress sink that drops range and position updates and keeps every status text in the order
// it was sent, so a test can check which stages a scan announced and which came last.
class Recorder final : public ProgressSink {
  public:
    void setRange(int64_t, int64_t) override {}
    void setPosition(int64_t) override {}
    void setStatus(const std::string& text) override { statuses.push_back(text); }
    std::vector<std::string> statuses;
};

// The times on the volume carry a valid UTC offset: what the test's own zone is must not
// matter, so the tests run in a zone far from the one the volume was written in.
class ZoneEnvironment : public ::testing::Environment {
  public:
    // Runs once before any test. tzset is needed after setenv so the C library reads TZ again
    // before any local-time conversion.
    void SetUp() override {
        setenv("TZ", "America/Los_Angeles", 1);
        tzset();
    }
};
// googletest takes ownership of the environment. The pointer is kept only so the registration runs
// during static initialization, hence maybe_unused.
[[maybe_unused]] auto* const zone = ::testing::AddGlobalTestEnvironment(new ZoneEnvironment);

// Builds reader, view and parser over an in-memory image and scans in the constructor. Members are
// constructed in declaration order, and the view reads from the reader while the parser works on
// the view, so this order must stay.
struct Volume {
    MemoryReadSeek reader;
    VolumeView view;
    std::unique_ptr<Fat64Class> parser;
    fs::ScanOutcome outcome;
    Recorder progress;

    // The default length 0 is what every whole-image test passes. A positive length cuts the view
    // short, as in the 40 MiB and the one-cluster-plus-1000-bytes cases.
    explicit Volume(std::vector<uint8_t> bytes, uint64_t start = 0, uint64_t length = 0)
        : reader(std::move(bytes)) {
        view = VolumeView(reader, start, length);
        parser = std::make_unique<Fat64Class>(view);
        // The outcome is stored instead of asserted, so damaged and non-exFAT images still yield a
        // Volume. The test then checks the kind and message itself.
        fs::RunControl control;
        control.progress = &progress;
        outcome = parser->scan({}, control);
    }
    // A listing of the whole tree keyed by "/"-separated path, filled on the first find.
    std::map<std::string, fs::WalkItem> all;
    // The ref of a walk item is used directly as an index into the parser's entries. An unknown
    // path gives nullptr, so callers assert before they dereference.
    const fs::exfat::ExFatEntry* find(const std::string& path) {
        if (all.empty())
            all = test::listing(*parser);
        auto it = all.find(path);
        return it == all.end() ? nullptr : &parser->entries[size_t(it->second.ref)];
    }
};

// The whole image is read into memory so damage cases can copy it and change bytes freely.
std::vector<uint8_t> image(const sfs::path& dir) {
    return test::readFile(dir / "volume.img");
}

// Saves everything and compares each manifest row: content, size and modification time
// (the time the parser gives the saver).
void expectRecovered(fs::VolumeParser& parser, const std::vector<test::ManifestRow>& rows) {
    // The listing is taken from the parser itself, so the time checked below is the one the parser
    // reports for each path.
    auto all = test::listing(parser);
    test::TempDir tmp;
    auto out = fs::OutputFolder::openRoot(tmp.path());
    ASSERT_TRUE(out);
    // Empty options recover the whole tree. An undamaged image must give neither failures nor
    // unreadable bytes.
    fs::RecoverSummary sum = fs::recoverTree(parser, *out, {});
    EXPECT_EQ(sum.failures, 0u);
    EXPECT_EQ(sum.unreadableBytes, 0u);
    auto hashes = test::hashTree(tmp.path());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        // Manifest paths are mapped by recoveredPath to their place under the output root before
        // lookup.
        std::string rel = test::recoveredPath(row.path);
        ASSERT_TRUE(hashes.count(rel)) << "not recovered";
        EXPECT_EQ(hashes[rel], row.sha256);
        EXPECT_EQ(sfs::file_size(tmp.path() / rel), row.size);
        ASSERT_TRUE(all.count(row.path));
        auto m = all.at(row.path).description.modification;
        ASSERT_TRUE(m);
        // The parser's time is compared in whole nanoseconds. For example, 2 s and 500000000 ns
        // give 2500000000.
        EXPECT_EQ(m->seconds * 1000000000 + m->nanoseconds, row.mtimeNs);
    }
}

} // namespace

// Scans the fixture from a file reader rather than memory, recovers every manifest row and then
// checks the stage messages the scan sent.
TEST(ExFatVolume, RecoversEveryLiveAndDeletedFileByteForByteWithItsTime) {
    VELMORA_REQUIRE_FIXTURE(dir, "exfat-files");
    auto rows = test::readManifest(dir / "manifest.tsv");
    // Requiring more than 800 rows keeps an empty or truncated manifest from passing with nothing
    // checked.
    ASSERT_GT(rows.size(), 800u);
    FileReadSeek reader;
    ASSERT_TRUE(reader.open((dir / "volume.img").string()));
    VolumeView view(reader, 0);
    Fat64Class parser(view);
    Recorder progress;
    fs::RunControl control;
    control.progress = &progress;
    fs::ScanOutcome outcome = parser.scan({}, control);
    ASSERT_TRUE(outcome.read()) << outcome.message;
    // The fixture's main boot sector is intact, so the backup must not have been used.
    EXPECT_FALSE(parser.usedBackupBoot);
    expectRecovered(parser, rows);

    // The stages say what they do, in order.
    std::vector<std::string> stages;
    // "filling entry =" is sent once per entry. Dropping those leaves exactly three stage texts,
    // which must come in this order.
    for (const auto& s : progress.statuses)
        if (s.rfind("filling entry =", 0) != 0)
            stages.push_back(s);
    EXPECT_EQ(stages, (std::vector<std::string>{"processing file and directory entries...",
                                                "Finding Fat64 File And Directory entries recursively....",
                                                "creating tree Structure..."}));
    // The last status must be the filling message for the last item fillRoot returns, with this
    // exact spacing.
    EXPECT_EQ(progress.statuses.back(),
              "filling entry =" + std::to_string(parser.fillRoot().back().ref) + " in tree ");
}

// Compares the tree with the manifest and then checks names, deleted folders, cluster reuse,
// directory layouts, fragmentation and allocation on the real volume.
TEST(ExFatVolume, TreeNamesDeletedMarksAndLayoutsOfTheRealVolume) {
    VELMORA_REQUIRE_FIXTURE(dir, "exfat-files");
    Volume v(image(dir));
    ASSERT_TRUE(v.outcome.read());
    auto all = test::listing(*v.parser);
    auto rows = test::readManifest(dir / "manifest.tsv");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        ASSERT_TRUE(all.count(row.path));
        const auto& d = all.at(row.path).description;
        EXPECT_EQ(d.deleted, row.deleted);
        // Every manifest row is a file. Folders are checked separately below.
        EXPECT_FALSE(d.directory);
        EXPECT_EQ(d.size, row.size);
    }
    // Names: 255 characters, beyond ASCII, exactly one full name entry.
    EXPECT_TRUE(all.count("names/" + std::string(251, 'L') + ".txt"));
    EXPECT_TRUE(all.count("names/Ünïcödé_файл_文件.txt"));
    EXPECT_TRUE(all.count("names/emoji_😀_ok.txt"));
    // "fifteen_chars.c" has 15 characters.
    EXPECT_TRUE(all.count("names/fifteen_chars.c"));
    // Deleted folders and what was in them.
    for (const char* p : {"olddir", "olddir/sub"}) {
        ASSERT_TRUE(all.count(p)) << p;
        EXPECT_TRUE(all.at(p).description.directory);
        EXPECT_TRUE(all.at(p).description.deleted);
    }
    EXPECT_FALSE(all.at("trash").description.deleted);
    EXPECT_EQ(all.at("hello.txt").description.sizeText, "19 Bytes");
    EXPECT_EQ(all.at("docs/report.bin").description.sizeText, "97.66 KB");
    EXPECT_EQ(all.at("hello.txt").description.attributeText, "-A");
    // 2001-02-03 04:05:07 UTC, stored as 09:35:06 local (+05:30) with 100 × 10 ms.
    EXPECT_EQ(all.at("hello.txt").description.modificationText, "02/03/2001  09:35 AM");

    // A folder whose clusters a new folder took over: the deleted one keeps its own name and
    // record, the live one its name and its file.
    auto* oldDir = v.find("reuse/old_dir");
    auto* newDir = v.find("reuse-new");
    ASSERT_TRUE(oldDir && newDir);
    // Both folders start at the same cluster, yet only the live one must be flagged live.
    EXPECT_TRUE(oldDir->deleted());
    EXPECT_FALSE(newDir->deleted());
    EXPECT_EQ(oldDir->firstCluster, newDir->firstCluster);
    EXPECT_TRUE(all.count("reuse-new/new.txt"));
    // The reused cluster's entries are listed only under reuse-new, so the deleted folder gets no
    // children.
    EXPECT_TRUE(v.parser->children(fs::EntryRef(oldDir->index)).empty());

    // The root and many/ take several clusters; wide/ is one contiguous run of several.
    const auto& boot = v.parser->boot;
    auto* last = v.find("root-file-with-a-rather-long-name-059.txt");
    ASSERT_TRUE(last);
    // The last root file's set lies at least one cluster past the start of the root's first
    // cluster, so the root spans more than one cluster.
    EXPECT_GE(last->position, boot.clusterPosition(boot.rootCluster) + boot.clusterBytes);
    // Some sets run on from one cluster of their folder into the next.
    size_t spanning = 0;
    // Entries with index 0 are left out. A set takes 32 bytes per slot, for the file entry plus
    // secondaryCount. With 4096-byte clusters, a 3-slot set at offset 4064 ends at 4160 and so
    // crosses into the next cluster.
    for (const auto& e : v.parser->entries)
        spanning +=
            e.index && e.position % boot.clusterBytes + 32 * (1 + e.secondaryCount) > boot.clusterBytes;
    EXPECT_GT(spanning, 3u);
    auto* wide = v.find("wide");
    ASSERT_TRUE(wide);
    // NoFatChain marks a contiguous allocation. A length above three clusters makes sure more than
    // one cluster is covered by it.
    EXPECT_TRUE(wide->noFatChain());
    EXPECT_GT(wide->dataLength, 3u * boot.clusterBytes);
    auto* many = v.find("many");
    ASSERT_TRUE(many);
    EXPECT_FALSE(many->noFatChain());
    EXPECT_EQ(v.parser->children(fs::EntryRef(many->index)).size(), 600u);

    // Fragmented: the live one is a FAT chain of many runs; the deleted one lost its chain and
    // is read from its first cluster over the free clusters between the other's.
    auto* fragA = v.find("frag-a.bin");
    auto* fragB = v.find("frag-b.bin");
    ASSERT_TRUE(fragA && fragB);
    EXPECT_FALSE(fragA->noFatChain());
    EXPECT_GT(v.parser->contentLayout(fs::EntryRef(fragA->index))->runs.size(), 10u);
    // A next cluster of 0 means a free FAT entry, so nothing links frag-b's clusters any more.
    EXPECT_EQ(v.parser->nextCluster(fragB->firstCluster), 0u);
    EXPECT_GT(v.parser->contentLayout(fs::EntryRef(fragB->index))->runs.size(), 10u);

    // Allocation: the boot region and a live file are in use, a deleted file's clusters not.
    EXPECT_EQ(v.parser->rangeAllocated(0, 512), std::optional<bool>(true));
    auto* big = v.find("big.bin");
    ASSERT_TRUE(big);
    EXPECT_EQ(v.parser->rangeAllocated(boot.clusterPosition(big->firstCluster), 4096),
              std::optional<bool>(true));
    auto* gone = v.find("trash/gone.bin");
    ASSERT_TRUE(gone);
    EXPECT_EQ(v.parser->rangeAllocated(boot.clusterPosition(gone->firstCluster), 4096),
              std::optional<bool>(false));
    // The bitmap lives in the cluster heap, so its position is at or after heapOffset.
    EXPECT_GT(v.parser->bitmapPosition, boot.heapOffset - 1);
}

// Checks that a file whose valid data length is shorter than its size is described with both
// lengths and saved with zeros after the valid part.
TEST(ExFatVolume, BytesPastTheValidDataLengthAreZeros) {
    VELMORA_REQUIRE_FIXTURE(dir, "exfat-files");
    // The first line of vdl.tsv gives the file's path, valid length and size, separated by
    // whitespace.
    std::ifstream vdl(dir / "vdl.tsv");
    std::string name;
    uint64_t valid = 0, size = 0;
    ASSERT_TRUE(vdl >> name >> valid >> size);
    Volume v(image(dir));
    auto* e = v.find(name);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->validDataLength, valid);
    EXPECT_EQ(e->dataLength, size);
    auto layout = v.parser->contentLayout(fs::EntryRef(e->index));
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->validBytes, valid);
    EXPECT_EQ(layout->size, size);
    // The clusters still hold the old bytes there; the saved file has zeros.
    const auto& bytes = v.reader.data;
    uint64_t at = v.parser->boot.clusterPosition(e->firstCluster);
    // The raw bytes between valid length and size are not all zero. This shows that the zeros in
    // the saved file come from the saver and not from the disk.
    EXPECT_NE(std::count(bytes.begin() + int64_t(at + valid), bytes.begin() + int64_t(at + size), 0),
              int64_t(size - valid));
    test::TempDir tmp;
    auto out = fs::OutputFolder::openRoot(tmp.path());
    std::string used;
    // The descriptor is closed right after saveFile, before the result is checked, so it cannot
    // leak when an assertion fails.
    int fd = out->createNewFile("v", &used);
    ASSERT_GE(fd, 0);
    auto r = v.parser->saveFile(fd, fs::EntryRef(e->index), {});
    ::close(fd);
    ASSERT_TRUE(r.ok);
    auto saved = test::readFile(tmp.path() / "v");
    ASSERT_EQ(saved.size(), size);
    // The valid part must equal the raw bytes read from the file's first cluster on.
    EXPECT_TRUE(std::equal(saved.begin(), saved.begin() + int64_t(valid), bytes.begin() + int64_t(at)));
    EXPECT_EQ(std::count(saved.begin() + int64_t(valid), saved.end(), 0), int64_t(size - valid));
}

// Builds an 80 MiB disk with one partition of type 83 and the exFAT image inside it, then recovers
// a subset of files by path.
TEST(ExFatVolume, VolumeInsideAPartitionTyped0x83) {
    VELMORA_REQUIRE_FIXTURE(dir, "exfat-files");
    test::TempDir tmp;
    sfs::path disk = tmp.path() / "disk.img";
    // truncate makes the sparse disk, and sfdisk writes a partition at sector 2048 of 131072
    // sectors; PATH is extended so sfdisk is found in an sbin directory. dd with bs=1M and seek=1
    // puts the image at 1 MiB, which is 2048 × 512, and 131072 × 512 is the 64 MiB view length
    // below.
    ASSERT_EQ(test::run("truncate -s 80M '" + disk.string() +
                        "' && echo 'start=2048, size=131072, type=83' | "
                        "PATH=\"$PATH:/usr/sbin:/sbin\" sfdisk -q '" +
                        disk.string() + "' && dd if='" + (dir / "volume.img").string() + "' of='" +
                        disk.string() + "' bs=1M seek=1 conv=notrunc,sparse status=none"),
              0);
    FileReadSeek reader;
    ASSERT_TRUE(reader.open(disk.string()));
    // The partition type does not decide: the volume found at sector 2048 must be named FAT64.
    FileSystemId id = identifyFileSystemAt(reader, 2048);
    EXPECT_EQ(id.name(), "FAT64");
    VolumeView view(reader, 2048 * 512, 64ull << 20);
    EXPECT_TRUE(Fat64Class::probe(view));
    Fat64Class parser(view);
    // Default request and control: no progress sink and no dialogs.
    ASSERT_TRUE(parser.scan({}, {}).read());
    std::vector<test::ManifestRow> some;
    // rfind(prefix, 0) == 0 is a starts-with test. This keeps top-level files and those under
    // trash/ and olddir/.
    for (const auto& r : test::readManifest(dir / "manifest.tsv"))
        if (r.path.find('/') == std::string::npos || r.path.rfind("trash/", 0) == 0 ||
            r.path.rfind("olddir/", 0) == 0)
            some.push_back(r);
    ASSERT_GT(some.size(), 60u);
    test::TempDir outDir;
    auto out = fs::OutputFolder::openRoot(outDir.path());
    fs::RecoverOptions opt;
    for (const auto& r : some)
        opt.paths.push_back(r.path);
    // opt.paths limits recovery to the listed paths. An empty unmatchedPaths means each one was
    // found in the tree.
    fs::RecoverSummary sum = fs::recoverTree(parser, *out, opt);
    EXPECT_EQ(sum.failures, 0u);
    EXPECT_TRUE(sum.unmatchedPaths.empty());
    auto hashes = test::hashTree(outDir.path());
    for (const auto& r : some)
        EXPECT_EQ(hashes[test::recoveredPath(r.path)], r.sha256) << r.path;
}

// Each case damages a fresh copy of the image. The outcome must then be the same entry count,
// fewer entries or not exFAT, and every layout must stay within the view.
TEST(ExFatVolume, DamagedVolumesGiveFewerEntriesAndNoCrash) {
    VELMORA_REQUIRE_FIXTURE(dir, "exfat-files");
    const auto pristine = image(dir);
    Volume good(pristine);
    ASSERT_TRUE(good.outcome.read());
    // The undamaged entry count is the baseline that every case is compared against.
    const size_t allEntries = good.parser->entries.size();
    const auto boot = good.parser->boot;
    // These read the undamaged scan and use find's result directly, so the paths must exist in the
    // good image.
    auto pos = [&](const std::string& path) { return good.find(path)->position; };
    auto cluster = [&](const std::string& path) { return good.find(path)->firstCluster; };
    auto setLe32 = [](std::vector<uint8_t>& b, uint64_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[size_t(at) + i] = uint8_t(v >> (8 * i));
    };
    // FAT entries are 4 bytes each, so cluster c's entry lies at fatOffset + 4 × c. For example,
    // cluster 5 is at fatOffset + 20.
    const uint64_t fatEntry = boot.fatOffset;
    // manyPos is many/'s file entry. Its stream extension is the next 32-byte slot, where
    // FirstCluster sits at byte 20 and DataLength at byte 24.
    const uint64_t manyPos = pos("many"), frag = cluster("frag-a.bin"), manyCluster = cluster("many");

    enum Expect { SameEntries, FewerEntries, NotExFat };
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
        Expect expect;
        uint64_t viewLength = 0;
    };
    const std::vector<Case> cases = {
        {"main boot sector zeroed: the backup stands in",
         [](auto& b) { std::fill(b.begin(), b.begin() + 512, 0); }, SameEntries},
        {"both boot sectors zeroed", [](auto& b) { std::fill(b.begin(), b.begin() + 512 * 13, 0); },
         NotExFat},
        {"sector shift 13 in both", [](auto& b) { b[0x6C] = 13, b[12 * 512 + 0x6C] = 13; }, NotExFat},
        {"heap offset past the volume in both",
         [&](auto& b) { setLe32(b, 0x58, 0x7FFFFFFF), setLe32(b, 12 * 512 + 0x58, 0x7FFFFFFF); }, NotExFat},
        {"root chain loops on its first cluster",
         [&](auto& b) { setLe32(b, fatEntry + 4 * boot.rootCluster, boot.rootCluster); }, FewerEntries},
        {"FAT zeroed",
         [&](auto& b) {
             // Zeroing everything from the FAT up to the heap start leaves every FAT entry marked
             // free.
             std::fill(b.begin() + int64_t(boot.fatOffset), b.begin() + int64_t(boot.heapOffset), 0);
         },
         FewerEntries},
        {"FAT full of loops",
         [&](auto& b) {
             // c ^ 1 pairs 2 with 3, 4 with 5 and so on, so every chain becomes a two-cluster
             // loop.
             for (uint32_t c = 2; c < boot.clusterCount + 2; ++c)
                 setLe32(b, fatEntry + 4 * c, c ^ 1);
         },
         FewerEntries},
        {"many/ points at the root", [&](auto& b) { setLe32(b, manyPos + 32 + 20, boot.rootCluster); },
         FewerEntries},
        {"many/ starts at cluster 1", [&](auto& b) { setLe32(b, manyPos + 32 + 20, 1); }, FewerEntries},
        {"many/ has a huge length",
         [&](auto& b) {
             // Eight 0x7F bytes make DataLength 0x7F7F7F7F7F7F7F7F, which is far beyond the
             // volume.
             for (int i = 0; i < 8; ++i)
                 b[size_t(manyPos) + 32 + 24 + i] = 0x7F;
         },
         SameEntries},
        // The next file entry ends the set: nothing is lost.
        {"SecondaryCount 255 on many/", [&](auto& b) { b[size_t(manyPos) + 1] = 255; }, SameEntries},
        {"SecondaryCount 0 on many/", [&](auto& b) { b[size_t(manyPos) + 1] = 0; }, FewerEntries},
        {"many/'s first cluster is noise",
         [&](auto& b) {
             // i × 131 + 7 truncated to a byte gives a fixed pattern: i = 0 gives 7, i = 1 gives
             // 138, i = 2 gives 13.
             for (uint64_t i = 0; i < boot.clusterBytes; ++i)
                 b[size_t(boot.clusterPosition(uint32_t(manyCluster)) + i)] = uint8_t(i * 131 + 7);
         },
         FewerEntries},
        {"frag-a's chain points outside the heap",
         [&](auto& b) { setLe32(b, fatEntry + 4 * frag, 0x7FFFFFF0); }, SameEntries},
        {"volume cut off at 40 MiB", [](auto&) {}, SameEntries, 40ull << 20},
    };
    // Each case copies the pristine bytes, so no damage carries over to the next case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto bytes = pristine;
        c.damage(bytes);
        Volume v(std::move(bytes), 0, c.viewLength);
        // Not-exFAT cases must give this exact message and are not walked.
        if (c.expect == NotExFat) {
            EXPECT_EQ(v.outcome.kind, fs::ScanOutcome::Kind::NotThisFs);
            EXPECT_EQ(v.outcome.message, "Selected Drive is not in exFat Format");
            continue;
        }
        ASSERT_TRUE(v.outcome.read()) << v.outcome.message;
        if (c.expect == SameEntries)
            EXPECT_EQ(v.parser->entries.size(), allEntries);
        else
            EXPECT_LT(v.parser->entries.size(), allEntries);
        // Everything listed can be described and laid out, and no run leaves the view.
        uint64_t files = 0;
        // Only items with content return a layout. Each run must end inside the view however the
        // image was damaged.
        fs::walkTree(*v.parser, [&](const fs::WalkItem& w) {
            auto layout = v.parser->contentLayout(w.ref);
            if (layout) {
                ++files;
                for (const auto& run : layout->runs)
                    EXPECT_LE(run.volumeOffset + run.length, v.view.length());
            }
            return true;
        });
        // Damage must never leave the tree without any readable file.
        EXPECT_GT(files, 0u);
    }
}

// Cuts the view 1000 bytes into big.bin's first cluster and checks that the rest is counted as
// outside. It then points the file at cluster 1 and checks that nothing is read.
TEST(ExFatVolume, CutOffVolumeCountsTheMissingBytesAsUnreadable) {
    VELMORA_REQUIRE_FIXTURE(dir, "exfat-files");
    Volume whole(image(dir));
    auto* big = whole.find("big.bin");
    ASSERT_TRUE(big);
    uint64_t start = whole.parser->boot.clusterPosition(big->firstCluster);
    Volume cut(image(dir), 0, start + 1000);
    ASSERT_TRUE(cut.outcome.read());
    auto layout = cut.parser->contentLayout(fs::EntryRef(cut.find("big.bin")->index));
    ASSERT_TRUE(layout);
    // Only the 1000 bytes inside the view form a run. The rest of dataLength is counted as
    // outside.
    ASSERT_EQ(layout->runs.size(), 1u);
    EXPECT_EQ(layout->runs[0].length, 1000u);
    EXPECT_EQ(layout->outsideBytes, big->dataLength - 1000);

    // A file whose first cluster is not a cluster of the heap is never read: all zeros,
    // all counted as unreadable.
    auto bytes = image(dir);
    // Writes FirstCluster as little-endian 1, below the first heap cluster 2.
    bytes[size_t(big->position) + 32 + 20] = 1;
    for (int i = 1; i < 4; ++i)
        bytes[size_t(big->position) + 32 + 20 + i] = 0;
    Volume bad(std::move(bytes));
    auto* e = bad.find("big.bin");
    ASSERT_TRUE(e);
    layout = bad.parser->contentLayout(fs::EntryRef(e->index));
    ASSERT_TRUE(layout);
    EXPECT_TRUE(layout->runs.empty());
    EXPECT_EQ(layout->outsideBytes, big->dataLength);
}

// Covers an all-zero image, an image shorter than a sector, and a scan stopped before it starts.
TEST(ExFatVolume, NotExFatEmptyAndStoppedScans) {
    // Zeros: not this file system, and no message (the sector could be read).
    Volume zeros(std::vector<uint8_t>(1 << 20, 0));
    EXPECT_EQ(zeros.outcome.kind, fs::ScanOutcome::Kind::NotThisFs);
    EXPECT_EQ(zeros.outcome.message, Fat64Class::kNotExFat);
    EXPECT_TRUE(zeros.parser->fillRoot().empty());
    // With no entries, layout and details of any index give nothing and an empty name.
    EXPECT_FALSE(zeros.parser->contentLayout(1));
    EXPECT_EQ(zeros.parser->entryDetails(5).name, "");
    // A volume too short for its boot sector says it cannot be read.
    MemoryReadSeek tiny(std::vector<uint8_t>(100, 0));
    VolumeView tinyView(tiny, 0);
    Fat64Class p(tinyView);
    ScriptedDialogs dialogs;
    fs::RunControl control;
    control.dialogs = &dialogs;
    EXPECT_EQ(p.scan({}, control).kind, fs::ScanOutcome::Kind::NotThisFs);
    // The read failure reaches the user only through the dialogs.
    EXPECT_EQ(dialogs.messages, std::vector<std::string>{"cant read file"});

    VELMORA_REQUIRE_FIXTURE(dir, "exfat-files");
    MemoryReadSeek reader(image(dir));
    VolumeView view(reader, 0);
    Fat64Class stopped(view);
    // Stop is requested before scanning, so the scan returns Stopped with at most one entry kept.
    stopped.requestStop();
    fs::ScanOutcome o = stopped.scan({}, {});
    EXPECT_EQ(o.kind, fs::ScanOutcome::Kind::Stopped);
    EXPECT_LE(stopped.entries.size(), 1u);
}

// Twelve rounds of random byte damage to entry sets and the FAT. Each listed file's runs must stay
// in the view and add up with the outside bytes.
TEST(ExFatVolume, RandomDamageToEntriesAndTheFatNeverCrashes) {
    VELMORA_REQUIRE_FIXTURE(dir, "exfat-files");
    const auto pristine = image(dir);
    Volume good(pristine);
    ASSERT_TRUE(good.outcome.read());
    std::vector<uint64_t> sets;
    // Collects the file-entry position of every set except the one at index 0, as targets for
    // damage.
    for (const auto& e : good.parser->entries)
        if (e.index)
            sets.push_back(e.position);
    const auto boot = good.parser->boot;
    // A fixed seed makes every run damage the same bytes. The linear congruential step's low bits
    // have short periods, so 8 are dropped.
    uint32_t state = 12345;
    auto rnd = [&] { return state = state * 1103515245u + 12345u, state >> 8; };
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        auto bytes = pristine;
        for (int k = 0; k < 300; ++k) {
            // Up to 128 bytes after a set's start covers four 32-byte slots: file entry, stream
            // extension and two name entries.
            uint64_t at = sets[rnd() % sets.size()] + rnd() % 128;
            bytes[size_t(at)] = uint8_t(rnd());
        }
        for (int k = 0; k < 300; ++k)
            bytes[size_t(boot.fatOffset + rnd() % (4 * (boot.clusterCount + 2)))] = uint8_t(rnd());
        Volume v(std::move(bytes));
        ASSERT_TRUE(v.outcome.read());
        fs::walkTree(*v.parser, [&](const fs::WalkItem& w) {
            auto layout = v.parser->contentLayout(w.ref);
            if (layout) {
                uint64_t covered = 0;
                for (const auto& run : layout->runs) {
                    EXPECT_LE(run.volumeOffset + run.length, v.view.length());
                    covered += run.length;
                }
                // Bytes past the valid length are neither read nor counted, so runs plus outside
                // bytes equal the smaller of valid length and size.
                EXPECT_EQ(covered + layout->outsideBytes, std::min(layout->validBytes, layout->size));
            }
            return true;
        });
    }
}

// Uses a fixture with 4 KiB sectors. The backup boot sector is sector 12, at byte 12 × 4096 =
// 49152, not at 12 × 512.
TEST(ExFatVolume, FourKiBSectorsAndTheBackupBootSectorAtItsSectorTwelve) {
    VELMORA_REQUIRE_FIXTURE(dir, "exfat-4k");
    auto rows = test::readManifest(dir / "manifest.tsv");
    ASSERT_GT(rows.size(), 45u);
    auto bytes = image(dir);
    for (bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "main boot sector zeroed" : "as made");
        auto copy = bytes;
        if (damaged)
            std::fill(copy.begin(), copy.begin() + 4096, 0);
        Volume v(std::move(copy));
        ASSERT_TRUE(v.outcome.read()) << v.outcome.message;
        EXPECT_EQ(v.parser->usedBackupBoot, damaged);
        EXPECT_EQ(v.parser->boot.bytesPerSectorShift, 12);
        EXPECT_EQ(v.parser->boot.clusterBytes, 32768u);
        expectRecovered(*v.parser, rows);
        // Written west of UTC: the offsets are negative and valid.
        auto* e = v.find("dated.txt");
        ASSERT_TRUE(e);
        // Bit 0x80 is OffsetValid and bit 0x40 is the sign of the 7-bit offset. For example, −8
        // steps (UTC−2) is stored as 0x80 | 120 = 0xF8, and 0xF8 & 0xC0 = 0xC0.
        EXPECT_EQ(e->modifyUtcOffset & 0xC0, 0xC0);
    }
}

// Scans the same view twice, normally and as a formatted drive, and compares what each finds.
TEST(ExFatVolume, FormattedDriveFollowsNoChain) {
    VELMORA_REQUIRE_FIXTURE(dir, "exfat-files");
    MemoryReadSeek reader(image(dir));
    VolumeView view(reader, 0);
    Fat64Class normal(view), formatted(view);
    ASSERT_TRUE(normal.scan({}, {}).read());
    fs::ScanRequest request;
    request.driveFormatted = true;
    ASSERT_TRUE(formatted.scan(request, {}).read());
    // Only the root's first cluster is read; what lies in it is still listed and read as
    // consecutive clusters from each file's first one.
    EXPECT_LT(formatted.entries.size(), normal.entries.size());
    // In the formatted scan the root's first cluster reports end of chain, so no FAT link is
    // followed.
    EXPECT_EQ(formatted.nextCluster(formatted.boot.rootCluster), fs::exfat::kEndOfChain);
    auto top = test::listing(formatted);
    ASSERT_TRUE(top.count("frag-a.bin"));
    auto layout = formatted.contentLayout(top.at("frag-a.bin").ref);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->runs.size(), 1u);
    // Content is one contiguous run from the first cluster covering the whole size, even for a
    // file that is fragmented on the volume.
    EXPECT_EQ(layout->runs[0].length, layout->size);
}
