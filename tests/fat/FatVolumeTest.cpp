// The FAT parser on volumes made by mkfs.fat, filled through mtools and a FAT driver, with
// files deleted through both; and on copies of them damaged on purpose.
#include "VolumeTestSupport.h"

#include "CountingReader.h"
#include "Fixtures.h"
#include "TestFiles.h"
#include "disk/MemoryReadSeek.h"
#include "disk/readWriteInterface.h"
#include "fs/common/OutputNames.h"
#include "fs/common/TreeWalk.h"
#include "fs/fat/Fat16Class.h"
#include "fs/fat/Fat32Class.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <set>

using namespace velmora;
namespace sfs = std::filesystem;

namespace {

// FAT times are local: every test states the zone it reads them in (test::ScopedTimeZone).

std::vector<uint8_t> readAll(const sfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<uint8_t> bytes(size_t(sfs::file_size(p)));
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    return bytes;
}

class StatusRecorder final : public ProgressSink {
public:
    void setRange(int64_t, int64_t high) override { lastHigh = high; }
    void setPosition(int64_t p) override { lastPosition = p; }
    void setStatus(const std::string& text) override { texts.push_back(text); }
    std::vector<std::string> texts;
    int64_t lastHigh = -1, lastPosition = -1;
};

// A scanned volume from an image file, or from bytes in memory (for damaged copies).
struct Scanned {
    std::unique_ptr<readWriteInterface> reader;
    VolumeView view;
    std::unique_ptr<fat::FatVolume> parser;
    fs::ScanOutcome outcome;
    StatusRecorder status;

    Scanned(std::unique_ptr<readWriteInterface> r, bool fat32 = true, fs::ScanRequest request = {})
        : Scanned(*r, fat32, request) {
        reader = std::move(r);
    }
    // Over a reader the caller keeps.
    Scanned(readWriteInterface& r, bool fat32 = true, fs::ScanRequest request = {}) {
        view = VolumeView(r, 0);
        if (fat32)
            parser = std::make_unique<Fat32Class>(view);
        else
            parser = std::make_unique<Fat16Class>(view);
        fs::RunControl control;
        control.progress = &status;
        outcome = parser->scan(request, control);
    }
    static std::unique_ptr<readWriteInterface> file(const sfs::path& image) {
        auto r = std::make_unique<FileReadSeek>();
        EXPECT_TRUE(r->open(image.string()));
        return r;
    }
    static std::unique_ptr<readWriteInterface> memory(std::vector<uint8_t> bytes) {
        return std::make_unique<MemoryReadSeek>(std::move(bytes));
    }
};

std::vector<test::ManifestRow> rowsOf(const sfs::path& dir) {
    auto rows = test::readManifest(dir / "manifest.tsv");
    for (auto& r : test::readManifest(dir / "extra.tsv"))
        rows.push_back(r);
    return rows;
}

struct Volume {
    const char* fixture;
    fat::FatType type;
    bool many;  // has the folder of 3,000 entries
};

class FatVolume : public ::testing::TestWithParam<Volume> {};

} // namespace

TEST_P(FatVolume, RecoversEveryFileByteForByteWithItsTime) {
    test::ScopedTimeZone utc("UTC0");
    VELMORA_REQUIRE_FIXTURE(dir, GetParam().fixture);
    auto rows = rowsOf(dir);
    ASSERT_GT(rows.size(), 20u);
    // The class the results page makes for the volume's name: FAT12 and FAT16 by Fat16Class.
    Scanned s(Scanned::file(dir / "volume.img"), GetParam().type == fat::FatType::Fat32);
    ASSERT_TRUE(s.outcome.read()) << s.outcome.message;
    ASSERT_TRUE(s.parser->geometry());
    EXPECT_EQ(s.parser->geometry()->type, GetParam().type);
    test::TempDir tmp;
    auto out = fs::OutputFolder::openRoot(tmp.path());
    ASSERT_TRUE(out);
    fs::RecoverSummary sum = fs::recoverTree(*s.parser, *out, {});
    EXPECT_EQ(sum.failures, 0u);
    EXPECT_EQ(sum.unreadableBytes, 0u);
    auto all = test::listing(*s.parser);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        sfs::path got = test::recoveredFile(tmp.path(), row.path);
        ASSERT_TRUE(sfs::exists(got)) << "not recovered";
        EXPECT_EQ(sfs::file_size(got), row.size);
        EXPECT_EQ(test::sha256File(got), row.sha256);
        // The time the saver sets.
        auto& d = all.at(row.path).description;
        ASSERT_TRUE(d.modification);
        EXPECT_EQ(d.modification->seconds * 1000000000 + d.modification->nanoseconds, row.mtimeNs);
    }
    // Nothing was saved twice (a deleted duplicate would get a " (2)" name).
    uint64_t files = 0;
    for (auto& e : sfs::recursive_directory_iterator(tmp.path()))
        files += e.is_regular_file();
    EXPECT_EQ(files, sum.files);
}

TEST_P(FatVolume, ListsNamesDeletedStatesAndAttributes) {
    test::ScopedTimeZone utc("UTC0");
    VELMORA_REQUIRE_FIXTURE(dir, GetParam().fixture);
    const bool fat32 = GetParam().type == fat::FatType::Fat32;
    Scanned s(Scanned::file(dir / "volume.img"), fat32);
    ASSERT_TRUE(s.outcome.read());
    auto all = test::listing(*s.parser);
    for (const auto& row : rowsOf(dir)) {
        SCOPED_TRACE(row.path);
        auto it = all.find(row.path);
        ASSERT_NE(it, all.end());
        EXPECT_EQ(it->second.description.deleted, row.deleted);
        EXPECT_EQ(it->second.description.size, row.size);
        EXPECT_FALSE(it->second.description.directory);
        EXPECT_EQ(s.parser->fullPath(it->second.ref), row.path);
    }
    // Folders: the deleted ones red, with their deleted files inside.
    for (const char* folder : {"docs/deep/a/b", "attrs", "kern", "frag"}) {
        ASSERT_TRUE(all.count(folder)) << folder;
        EXPECT_TRUE(all.at(folder).description.directory);
        EXPECT_FALSE(all.at(folder).description.deleted);
    }
    for (const char* folder : {"old dir", "old dir/sub folder", "kern/old dir two", "kern/old dir two/sub dir"}) {
        ASSERT_TRUE(all.count(folder)) << folder;
        EXPECT_TRUE(all.at(folder).description.directory);
        EXPECT_TRUE(all.at(folder).description.deleted) << folder;
    }
    // The volume label is no file.
    EXPECT_EQ(s.parser->volumeLabel(), "VELMORA");
    EXPECT_FALSE(all.count("VELMORA"));
    // Attribute letters (mtools sets the archive bit on every file it writes).
    EXPECT_EQ(all.at("attrs/hidden.txt").description.attributeText, "-H-A");
    EXPECT_EQ(all.at("attrs/readonly.txt").description.attributeText, "-R-A");
    EXPECT_EQ(all.at("attrs/system.sys").description.attributeText, "-S-A");
    EXPECT_EQ(all.at("attrs/all three.dat").description.attributeText, "-R-H-S-A");
    EXPECT_EQ(all.at("README.TXT").description.sizeText, "400 Bytes");
    EXPECT_EQ(all.at("docs/report.bin").description.sizeText, "97.66 KB");
    EXPECT_EQ(all.at("README.TXT").description.modificationText, "01/01/2010  00:00 AM");
    // The live fragmented file's chain alternates with the deleted one's clusters.
    auto live = s.parser->contentLayout(all.at("frag/live fragmented.bin").ref);
    auto dead = s.parser->contentLayout(all.at("frag/deleted fragmented.bin").ref);
    ASSERT_TRUE(live && dead);
    EXPECT_EQ(live->runs.size(), 6u);
    EXPECT_EQ(dead->runs.size(), 6u);
    EXPECT_EQ(dead->runs[1].volumeOffset - dead->runs[0].volumeOffset,
              2 * s.parser->geometry()->clusterBytes());
    // Live clusters are allocated, a deleted file's are not.
    EXPECT_EQ(s.parser->rangeAllocated(live->runs[0].volumeOffset, 1), std::optional<bool>(true));
    EXPECT_EQ(s.parser->rangeAllocated(dead->runs[0].volumeOffset, 1), std::optional<bool>(false));
    EXPECT_EQ(s.parser->rangeAllocated(0, 512), std::optional<bool>(true));
    if (GetParam().many) {
        auto many = s.parser->children(all.at("many").ref);
        EXPECT_EQ(many.size(), 3000u);
    }
    // The scan's status texts.
    const auto& texts = s.status.texts;
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), fat32 ? "Finding Fat32 File And Directory entries recursively...."
                                   : "Finding Fat16 File And Directory entries recursively....");
    EXPECT_EQ(texts.back(), "Tree Structure Created.");
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FatVolume,
                         ::testing::Values(Volume{"fat-floppy12", fat::FatType::Fat12, false},
                                           Volume{"fat-16", fat::FatType::Fat16, true},
                                           Volume{"fat-32", fat::FatType::Fat32, true},
                                           Volume{"fat-32-s64", fat::FatType::Fat32, true}),
                         [](const ::testing::TestParamInfo<Volume>& p) {
                             std::string n = p.param.fixture;
                             for (char& c : n)
                                 if (c == '-')
                                     c = '_';
                             return n;
                         });

// The volume's deleted folders leave long names unended; the search for the clusters that end
// them reads the clusters it tests a window at a time. A read of one slot each was over half a
// million reads of this volume, each a round trip to a disk (or to Wine's server).
TEST(FatDeletedFolder, TheSearchForUnendedNamesReadsInWindows) {
    VELMORA_REQUIRE_FIXTURE(dir, "fat-32");
    test::CountingReader counted;
    ASSERT_TRUE(counted.open((dir / "volume.img").string()));
    Scanned s(counted);
    ASSERT_TRUE(s.outcome.read()) << s.outcome.message;
    EXPECT_LT(counted.reads, 20000);
}

// A deleted folder whose second cluster was taken after large files were written into it:
// the files named there are found through the long name the first cluster left unended,
// listed under the folder and saved byte for byte; the live folder keeps only its own.
TEST(FatDeletedFolder, ASecondClusterPastTheFolderFilesIsFoundThroughTheUnendedLongName) {
    VELMORA_REQUIRE_FIXTURE(dir, "fat-splitdir");
    Scanned s(Scanned::file(dir / "volume.img"));
    ASSERT_TRUE(s.outcome.read()) << s.outcome.message;
    test::TempDir tmp;
    auto out = fs::OutputFolder::openRoot(tmp.path());
    ASSERT_TRUE(out);
    fs::RecoverSummary sum = fs::recoverTree(*s.parser, *out, {});
    EXPECT_EQ(sum.failures, 0u);
    auto all = test::listing(*s.parser);
    for (const char* folder : {"lost folder", "kept folder"}) {
        SCOPED_TRACE(folder);
        std::set<std::string> expected, listed;
        for (const auto& e : sfs::directory_iterator(dir / "files" / folder)) {
            std::string path = std::string(folder) + "/" + e.path().filename().string();
            expected.insert(path);
            EXPECT_EQ(test::sha256File(tmp.path() / path), test::sha256File(e.path())) << path;
        }
        for (const auto& [path, item] : all)
            if (path.rfind(std::string(folder) + "/", 0) == 0)
                listed.insert(path);
        EXPECT_EQ(listed, expected);
    }
    EXPECT_EQ(all.size(), 11u);  // two folders and their nine files
}

// mkfs.fat makes FAT32 volumes with fewer clusters than FAT32 is usually made with (1,984
// here), and Linux drivers fill them as FAT32: the boot sector's layout decides, not the count.
TEST(FatSmallFat32, IsReadByItsLayoutNotItsClusterCount) {
    VELMORA_REQUIRE_FIXTURE(dir, "fat-32-tiny");
    Scanned s(Scanned::file(dir / "volume.img"));
    ASSERT_TRUE(s.outcome.read()) << s.outcome.message;
    EXPECT_EQ(s.parser->geometry()->type, fat::FatType::Fat32);
    EXPECT_LT(s.parser->geometry()->clusterCount, 4085u);
    auto all = test::listing(*s.parser);
    test::TempDir tmp;
    size_t files = 0;
    for (const auto& e : sfs::recursive_directory_iterator(dir / "files")) {
        if (!e.is_regular_file())
            continue;
        std::string path = sfs::relative(e.path(), dir / "files").generic_string();
        SCOPED_TRACE(path);
        sfs::path saved = tmp.path() / std::to_string(++files);
        ASSERT_TRUE(all.count(path));
        EXPECT_EQ(all.at(path).description.deleted, path == "gone.txt");
        ASSERT_TRUE(test::saveToPath(*s.parser, saved, all.at(path).ref).ok);
        EXPECT_EQ(test::sha256File(saved), test::sha256File(e.path()));
    }
    EXPECT_EQ(files, 5u);
}

TEST(FatTimes, LocalTimesAreConvertedInTheZoneOfTheVolume) {
    VELMORA_REQUIRE_FIXTURE(dir, "fat-16");
    test::ScopedTimeZone cet("CET-1CEST,M3.5.0,M10.5.0/3");
    Scanned s(Scanned::file(dir / "volume.img"), false);
    ASSERT_TRUE(s.outcome.read());
    auto all = test::listing(*s.parser);
    // Stored as 2010-01-01 00:00 (winter, UTC+1) and 2017-07-14 02:40 (summer, UTC+2).
    auto readme = all.at("README.TXT").description;
    ASSERT_TRUE(readme.modification);
    EXPECT_EQ(readme.modification->seconds, 1262304000 - 3600);
    EXPECT_EQ(readme.modificationText, "01/01/2010  00:00 AM");  // shown as stored
    auto report = all.at("docs/report.bin").description;
    ASSERT_TRUE(report.modification);
    EXPECT_EQ(report.modification->seconds, 1500000000 - 7200);
    // The access time is a date: midnight local.
    ASSERT_TRUE(report.access);
    EXPECT_EQ((report.access->seconds + 7200) % 86400, 0);
    // The FAT16 worker ends with a full progress bar.
    EXPECT_EQ(s.status.lastHigh, 100);
    EXPECT_EQ(s.status.lastPosition, 100);
    EXPECT_EQ(s.status.texts.front(), "Finding Fat16 File And Directory entries recursively....");
}

TEST(FatDamage, NotFatIsRefusedWithTheMessageOfTheClass) {
    std::vector<uint8_t> zeros(1 << 20, 0);
    Scanned a(Scanned::memory(zeros), true);
    EXPECT_EQ(a.outcome.kind, fs::ScanOutcome::Kind::NotThisFs);
    EXPECT_EQ(a.outcome.message, "Selected Drive is not in Fat32 Format");
    Scanned b(Scanned::memory(zeros), false);
    EXPECT_EQ(b.outcome.message, "Selected Drive is not in Fat16 Format");
    EXPECT_TRUE(b.parser->fillRoot().empty());
    EXPECT_FALSE(b.parser->contentLayout(1));
    EXPECT_FALSE(fat::FatVolume::probe(b.view));
}

namespace {

// Every live file of a manifest, recovered from a damaged copy, byte for byte.
void expectLiveFilesIntact(fat::FatVolume& parser, const sfs::path& dir) {
    auto all = test::listing(parser);
    for (const auto& row : test::readManifest(dir / "manifest.tsv")) {
        if (row.deleted)
            continue;
        SCOPED_TRACE(row.path);
        auto it = all.find(row.path);
        ASSERT_NE(it, all.end());
        auto layout = parser.contentLayout(it->second.ref);
        ASSERT_TRUE(layout);
        EXPECT_EQ(layout->outsideBytes, 0u);
        std::vector<uint8_t> content(size_t(layout->size), 0);
        for (const auto& run : layout->runs)
            parser.view().read(run.volumeOffset, content.data() + run.fileOffset, size_t(run.length));
        EXPECT_EQ(test::sha256Bytes(content.data(), content.size()), row.sha256);
    }
}

std::vector<uint8_t> imageBytes(const char* fixture, sfs::path* dirOut) {
    sfs::path dir = test::fixture(fixture);
    if (dirOut)
        *dirOut = dir;
    return dir.empty() ? std::vector<uint8_t>{} : readAll(dir / "volume.img");
}

} // namespace

TEST(FatDamage, BackupBootSectorAndSecondFatStandInForDamagedOnes) {
    test::ScopedTimeZone utc("UTC0");
    VELMORA_REQUIRE_FIXTURE(dir, "fat-32");
    auto bytes = readAll(dir / "volume.img");
    Scanned clean(Scanned::memory(bytes));
    ASSERT_TRUE(clean.outcome.read());
    const auto g = *clean.parser->geometry();

    // Boot sector zeroed: FAT32 has its copy in sector 6.
    auto noBoot = bytes;
    std::fill(noBoot.begin(), noBoot.begin() + 512, 0);
    Scanned a(Scanned::memory(noBoot));
    ASSERT_TRUE(a.outcome.read());
    expectLiveFilesIntact(*a.parser, dir);

    // The first FAT overwritten: the second one is used.
    auto noFat = bytes;
    std::fill(noFat.begin() + std::ptrdiff_t(g.fatOffset(0)), noFat.begin() + std::ptrdiff_t(g.fatOffset(1)), 0xAB);
    Scanned b(Scanned::memory(noFat));
    ASSERT_TRUE(b.outcome.read());
    EXPECT_EQ(b.parser->fatCopyUsed(), 1u);
    expectLiveFilesIntact(*b.parser, dir);

    // The root-cluster field broken: the root is where mkfs.fat puts it.
    auto noRoot = bytes;
    noRoot[0x2C] = 0xFF;
    noRoot[0x2D] = 0xFF;
    noRoot[0x2E] = 0xFF;
    noRoot[0x2F] = 0x0F;
    Scanned c(Scanned::memory(noRoot));
    ASSERT_TRUE(c.outcome.read());
    EXPECT_GT(c.parser->entries().size(), 3000u);
}

TEST(FatDamage, LoopsAndGarbageGiveFewerEntriesAndEnd) {
    test::ScopedTimeZone utc("UTC0");
    for (const char* name : {"fat-floppy12", "fat-16", "fat-32"}) {
        SCOPED_TRACE(name);
        sfs::path dir;
        auto bytes = imageBytes(name, &dir);
        if (bytes.empty())
            GTEST_SKIP() << "fixture " << name;
        Scanned clean(Scanned::memory(bytes));
        ASSERT_TRUE(clean.outcome.read());
        const auto g = *clean.parser->geometry();
        const size_t cleanCount = clean.parser->entries().size();

        // Every FAT entry points back to cluster 2: every chain is a loop.
        auto loops = bytes;
        for (uint32_t copy = 0; copy < g.fatCount; ++copy)
            for (uint32_t c = 2; c < g.clusterCount + 2; ++c) {
                size_t at = size_t(g.fatOffset(copy));
                if (g.type == fat::FatType::Fat32) {
                    loops[at + 4 * c] = 2;
                    loops[at + 4 * c + 1] = loops[at + 4 * c + 2] = loops[at + 4 * c + 3] = 0;
                } else if (g.type == fat::FatType::Fat16) {
                    loops[at + 2 * c] = 2;
                    loops[at + 2 * c + 1] = 0;
                } else {
                    size_t off = at + c + c / 2;
                    uint16_t v = uint16_t(loops[off] | (loops[off + 1] << 8));
                    v = (c & 1) ? uint16_t((v & 0x000F) | (2 << 4)) : uint16_t((v & 0xF000) | 2);
                    loops[off] = uint8_t(v);
                    loops[off + 1] = uint8_t(v >> 8);
                }
            }
        Scanned a(Scanned::memory(loops));
        ASSERT_TRUE(a.outcome.read());
        EXPECT_LE(a.parser->entries().size(), cleanCount + 10);
        test::listing(*a.parser);
        for (const auto& e : a.parser->entries())
            if (!e.directory)
                if (auto l = a.parser->contentLayout(e.index); l) {
                    uint64_t sum = l->outsideBytes;
                    for (auto& r : l->runs)
                        sum += r.length;
                    EXPECT_EQ(sum, e.size);
                }

        // Random bytes over the metadata and the first data clusters, many times.
        std::mt19937 rnd(7);
        size_t span = size_t(std::min<uint64_t>(g.dataOffset() + 64 * g.clusterBytes(), bytes.size()));
        MemoryReadSeek broken(bytes);
        for (int round = 0; round < 40; ++round) {
            for (int k = 0; k < 400; ++k)
                broken.data[512 + rnd() % (span - 512)] = uint8_t(rnd());
            Scanned r(broken);
            ASSERT_TRUE(r.outcome.read());
            test::listing(*r.parser);
            for (size_t i = 0; i < r.parser->entries().size(); i += 7)
                r.parser->contentLayout(fs::EntryRef(i));
            std::copy(bytes.begin(), bytes.begin() + std::ptrdiff_t(span), broken.data.begin());
        }

        // Cut in half: the files past the end lose their bytes there, counted as outside.
        std::vector<uint8_t> half(bytes.begin(), bytes.begin() + std::ptrdiff_t(bytes.size() / 2));
        Scanned h(Scanned::memory(half));
        ASSERT_TRUE(h.outcome.read());
        test::listing(*h.parser);
    }
}

TEST(FatDamage, LiveFolderWinsOverADeletedOneAndALoopEndsOnlyItsOwnWalk) {
    test::ScopedTimeZone utc("UTC0");
    sfs::path dir;
    auto bytes = imageBytes("fat-floppy12", &dir);
    if (bytes.empty())
        GTEST_SKIP() << "fixture";
    Scanned clean(Scanned::memory(bytes));
    ASSERT_TRUE(clean.outcome.read());
    const auto& entries = clean.parser->entries();
    auto find = [&](const std::string& path) -> const fat::FatEntry& {
        for (const auto& e : entries)
            if (clean.parser->fullPath(e.index) == path)
                return e;
        ADD_FAILURE() << path;
        return entries[0];
    };
    const auto& docs = find("docs");
    const auto& deep = find("docs/deep");
    // The first free root slot (the fixed root ends with unused slots).
    const auto g = *clean.parser->geometry();
    uint64_t free = g.rootOffset();
    while (bytes[size_t(free)] != 0)
        free += 32;
    ASSERT_LT(free + 32, g.rootOffset() + g.rootBytes());

    auto patched = bytes;
    // A deleted root entry naming the cluster of the live "docs".
    std::copy_n(bytes.begin() + std::ptrdiff_t(docs.slotOffset), 32, patched.begin() + std::ptrdiff_t(free));
    patched[size_t(free)] = 0xE5;
    // A folder inside docs/deep that names docs's own cluster: a loop back to an ancestor.
    uint64_t inDeep = g.clusterOffset(deep.clusterLow);
    while (patched[size_t(inDeep)] != 0)
        inDeep += 32;
    std::copy_n(bytes.begin() + std::ptrdiff_t(docs.slotOffset), 32, patched.begin() + std::ptrdiff_t(inDeep));
    std::copy_n("LOOP       ", 11, patched.begin() + std::ptrdiff_t(inDeep));

    Scanned s(Scanned::memory(patched));
    ASSERT_TRUE(s.outcome.read());
    auto all = test::listing(*s.parser);
    EXPECT_FALSE(all.count("_ocs"));                        // the deleted copy is left out
    EXPECT_FALSE(all.at("docs").description.deleted);
    EXPECT_TRUE(all.count("docs/deep/loop"));               // listed, not walked
    EXPECT_TRUE(s.parser->children(all.at("docs/deep/loop").ref).empty());
    EXPECT_TRUE(all.count("docs/deep/a/b/leaf.txt"));       // the enclosing walks went on
    EXPECT_TRUE(all.count("docs/report.bin"));
    EXPECT_EQ(all.size(), test::listing(*clean.parser).size() + 1);
}

TEST(FatScan, StopEndsTheWalkAndKeepsWhatWasFound) {
    VELMORA_REQUIRE_FIXTURE(dir, "fat-16");
    std::atomic<bool> stop{true};
    fs::RunControl control;
    control.stop = &stop;
    FileReadSeek reader;
    ASSERT_TRUE(reader.open((dir / "volume.img").string()));
    VolumeView view(reader, 0);
    Fat16Class parser(view);
    EXPECT_EQ(parser.scan({}, control).kind, fs::ScanOutcome::Kind::Stopped);
    // Its own flag serves when the caller gave none.
    parser.requestStop();
    EXPECT_EQ(parser.scan({}, {}).kind, fs::ScanOutcome::Kind::Stopped);
    parser.stopRequested = false;
    EXPECT_TRUE(parser.scan({}, {}).read());
    EXPECT_EQ(fat::FatVolume::probe(view), std::optional<fat::FatType>(fat::FatType::Fat16));
}

TEST(FatScan, AFormattedDriveIsReadWithoutTheFat) {
    // Told the volume was formatted, the parser trusts no chain: content is the run of
    // clusters from each file's first one. A contiguous file still comes back whole.
    test::ScopedTimeZone utc("UTC0");
    VELMORA_REQUIRE_FIXTURE(dir, "fat-16");
    fs::ScanRequest request;
    request.driveFormatted = true;
    Scanned s(Scanned::file(dir / "volume.img"), false, request);
    ASSERT_TRUE(s.outcome.read());
    auto all = test::listing(*s.parser);
    auto report = s.parser->contentLayout(all.at("docs/report.bin").ref);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->runs.size(), 1u);
    auto live = s.parser->contentLayout(all.at("frag/live fragmented.bin").ref);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->runs.size(), 1u);  // consecutive clusters, not the chain
    EXPECT_TRUE(all.count("docs/deep/a/b/leaf.txt"));
}
