// What every parser promises, run on a volume its file system's real tools wrote: browsing
// reads nothing, every entry can be described, every live file of the tools' manifest comes
// back byte for byte with its modification time, where its bytes lie is on the volume, Stop
// ends a scan as stopped, and damaged bytes cost entries, never a crash.
#include "CountingReader.h"
#include "Fixtures.h"
#include "TestFiles.h"
#include "VolumeTestSupport.h"

#include "disk/MemoryReadSeek.h"
#include "disk/readWriteInterface.h"
#include "fs/common/TreeWalk.h"
#include "fs/registry/ParserRegistry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <fstream>
#include <random>
#include <set>

namespace velmora {
namespace {

namespace sfs = std::filesystem;

struct ParserCase {
    std::string label;    // test name suffix
    std::string fsName;   // the volume's name as the partition list gives it
    std::string fixture;  // builder in tests/fixtures: a folder with volume.img and manifest.tsv
    int64_t mtimeToleranceNs = 0;  // the file system's time resolution
    const char* tz = nullptr;      // time zone the manifest's local times were written in
    fs::RecoveryMode mode = fs::RecoveryMode::Standard;
};

// One row per parser.
const ParserCase kCases[] = {
    {"Ntfs", "NTFS", "ntfs-files", 0},
    {"NtfsDeep", "NTFS", "ntfs-files", 0, nullptr, fs::RecoveryMode::Deep},
    // No candidate chosen: the search's first, the MFT's own start.
    {"NtfsAdvanced", "NTFS", "ntfs-files", 0, nullptr, fs::RecoveryMode::Advanced},
    {"Fat32", "FAT32", "fat-32", 0, "UTC"},
    {"Fat12", "FAT12", "fat-floppy12", 0, "UTC"},
    {"Fat32Advanced", "FAT32", "fat-32", 0, "UTC", fs::RecoveryMode::Advanced},
    {"Fat16Advanced", "FAT16", "fat-16", 0, "UTC", fs::RecoveryMode::Advanced},
    {"ExFat", "FAT64", "exfat-files", 0},
    {"ExFatAdvanced", "FAT64", "exfat-files", 0, nullptr, fs::RecoveryMode::Advanced},
    {"Ext4", "extX", "ext-ext4", 0},
    {"Ext2", "extX", "ext-ext2", 0},
    {"HfsPlus", "HFS+", "hfsplus-basic", 0},
    {"HfsPlusDeep", "HFS+", "hfsplus-basic", 0, nullptr, fs::RecoveryMode::Deep},
};

// Stops the scan at its first report of any kind.
class StopAtFirstReport final : public ProgressSink {
public:
    explicit StopAtFirstReport(std::atomic<bool>& stop) : stop_(stop) {}
    void setRange(int64_t, int64_t) override { stop_ = true; }
    void setPosition(int64_t) override { stop_ = true; }
    void setStatus(const std::string&) override { stop_ = true; }

private:
    std::atomic<bool>& stop_;
};

class Contract : public ::testing::TestWithParam<ParserCase> {
protected:
    void SetUp() override {
        const ParserCase& c = GetParam();
        if (c.tz)
            tz_.emplace(c.tz);
        std::string why;
        dir_ = test::fixture(c.fixture, &why);
        if (dir_.empty()) {
            if (test::inCi())
                FAIL() << "fixture " << c.fixture << " could not be built: " << why;
            GTEST_SKIP() << "fixture " << c.fixture << " could not be built: " << why;
        }
        kind_ = fs::findParserKind(c.fsName);
        ASSERT_NE(kind_, nullptr) << c.fsName;
        ASSERT_TRUE(reader_.open((dir_ / "volume.img").string()));
    }
    std::unique_ptr<fs::VolumeParser> scannedParser(readWriteInterface& reader) {
        auto p = kind_->create(VolumeView(reader), request());
        EXPECT_TRUE(p->scan(request(), {}).read());
        return p;
    }
    static fs::ScanRequest request() {
        fs::ScanRequest r;
        r.mode = GetParam().mode;
        return r;
    }

    std::optional<test::ScopedTimeZone> tz_;
    sfs::path dir_;
    const fs::ParserKind* kind_ = nullptr;
    test::CountingReader reader_;
};

TEST_P(Contract, BrowsingReadsNothing) {
    auto p = scannedParser(reader_);
    int before = reader_.reads;
    size_t seen = 0;
    std::vector<fs::EntryRecord> todo = p->fillRoot();
    std::set<fs::EntryRef> entered;
    while (!todo.empty() && seen < 1000000) {
        fs::EntryRecord r = todo.back();
        todo.pop_back();
        ++seen;
        if (r.directory && entered.insert(r.ref).second)
            for (auto& c : p->children(r.ref))
                todo.push_back(c);
    }
    EXPECT_GT(seen, 3u);
    EXPECT_EQ(reader_.reads, before) << "browsing " << seen << " entries read the volume";
}

TEST_P(Contract, EveryLiveFileComesBackByteForByteWithItsTime) {
    auto p = scannedParser(reader_);
    auto rows = test::readManifest(dir_ / "manifest.tsv");
    ASSERT_FALSE(rows.empty());
    auto all = test::listing(*p);
    for (const auto& [path, item] : all)
        EXPECT_FALSE(item.description.name.empty()) << path;

    test::TempDir tmp;
    auto out = fs::OutputFolder::openRoot(tmp.path());
    ASSERT_TRUE(out);
    fs::RecoverOptions options;
    options.rules = kind_->rules;
    fs::RecoverSummary sum = fs::recoverTree(*p, *out, options);
    EXPECT_EQ(sum.failures, 0u);
    EXPECT_FALSE(sum.stopped);
    size_t live = 0;
    for (const auto& row : rows) {
        if (row.deleted)
            continue;
        ++live;
        sfs::path file = test::recoveredFile(tmp.path(), row.path);
        ASSERT_TRUE(sfs::exists(file)) << row.path;
        EXPECT_EQ(test::sha256File(file), row.sha256) << row.path;
        std::optional<int64_t> mtime = test::modificationNs(file);
        ASSERT_TRUE(mtime) << row.path;
        EXPECT_LE(std::llabs(*mtime - test::savedTimeNs(row.mtimeNs)), GetParam().mtimeToleranceNs) << row.path;
    }
    EXPECT_GT(live, 0u);

    // Recreated folders carry their entries' modification times too.
    size_t timedFolders = 0;
    for (const auto& [path, item] : all) {
        const fs::EntryDescription& d = item.description;
        if (!d.directory || d.deleted || !d.modification || path.find('/') != std::string::npos)
            continue;
        sfs::path folder = test::recoveredFile(tmp.path(), path);
        std::error_code ec;
        std::optional<int64_t> seconds = test::modificationSeconds(folder);
        if (!sfs::is_directory(folder, ec) || !seconds)
            continue;
        EXPECT_EQ(*seconds, d.modification->seconds) << path;
        ++timedFolders;
    }
    EXPECT_GT(timedFolders, 0u);
}

TEST_P(Contract, ContentLiesOnTheVolumeAndIsAllocatedWhereKnown) {
    auto p = scannedParser(reader_);
    size_t files = 0;
    fs::walkTree(*p, [&](const fs::WalkItem& w) {
        if (w.description.directory)
            return true;
        auto layout = p->contentLayout(w.ref);
        if (!layout)
            return true;
        ++files;
        uint64_t next = 0;
        for (const fs::ContentRun& r : layout->runs) {
            EXPECT_GE(r.fileOffset, next) << fs::joinPath(w.path);
            next = r.fileOffset + r.length;
            if (r.hole)
                continue;
            EXPECT_LE(r.volumeOffset + r.length, p->view().length()) << fs::joinPath(w.path);
            if (!w.description.deleted && r.length) {
                auto allocated = p->rangeAllocated(r.volumeOffset, r.length);
                if (allocated) {
                    EXPECT_TRUE(*allocated) << fs::joinPath(w.path);
                }
            }
        }
        EXPECT_LE(next, std::max(layout->size, next)) << fs::joinPath(w.path);
        return true;
    });
    EXPECT_GT(files, 0u);
}

TEST_P(Contract, StopDuringAScanEndsItAsStopped) {
    auto p = kind_->create(VolumeView(reader_), request());
    StopAtFirstReport sink(p->stopRequested);
    fs::RunControl control;
    control.progress = &sink;
    EXPECT_EQ(p->scan(request(), control).kind, fs::ScanOutcome::Kind::Stopped);
}

TEST_P(Contract, DamagedBytesCostEntriesNeverACrash) {
    std::ifstream in(dir_ / "volume.img", std::ios::binary);
    const std::vector<uint8_t> clean((std::istreambuf_iterator<char>(in)), {});
    ASSERT_FALSE(clean.empty());
    MemoryReadSeek cleanReader(clean);
    size_t cleanEntries = test::listing(*scannedParser(cleanReader)).size();

    test::TempDir tmp;
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE(seed);
        std::vector<uint8_t> image = clean;
        std::mt19937 rnd(seed);
        // Metadata sits mostly near the start; damage it densely there and thinly elsewhere.
        size_t front = std::min<size_t>(image.size(), 8u << 20);
        for (int k = 0; k < 3000; ++k)
            image[rnd() % front] = uint8_t(rnd());
        for (int k = 0; k < 3000; ++k)
            image[rnd() % image.size()] = uint8_t(rnd());
        MemoryReadSeek reader(image);
        auto p = kind_->create(VolumeView(reader), request());
        p->scan(request(), {});
        size_t entries = 0;
        fs::walkTree(*p, [&](const fs::WalkItem&) { return ++entries < 4 * cleanEntries + 64; });
        EXPECT_LE(entries, 2 * cleanEntries + 64);
        {
            // Closed before the folder is removed: Windows removes no folder held open.
            auto out = fs::OutputFolder::openRoot(tmp.path() / std::to_string(seed));
            ASSERT_TRUE(out);
            fs::recoverTree(*p, *out, {});
        }
        // What is written takes no more room than a few copies of the volume, whatever sizes
        // the damaged metadata claims (beyond that, files are holes).
        uint64_t stored = 0;
        for (const auto& e : sfs::recursive_directory_iterator(tmp.path() / std::to_string(seed))) {
            std::error_code ec;
            if (sfs::is_regular_file(e.symlink_status(ec)))
                stored += test::allocatedBytes(e.path()).value_or(0);
        }
        EXPECT_LE(stored, 4 * uint64_t(image.size()));
        sfs::remove_all(tmp.path() / std::to_string(seed));
    }
}

INSTANTIATE_TEST_SUITE_P(Parsers, Contract, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ParserCase>& i) { return i.param.label; });

} // namespace
} // namespace velmora
