#include "imaging/Imager.h"
#include "disk/PathText.h"
#include "imaging/Placement.h"

#include "Fixtures.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>

using namespace velmora;
using namespace velmora::imaging;

namespace {

// A disk in memory whose chosen byte ranges fail to read, some only the first few times.
class FailingDisk final : public readWriteInterface {
public:
    explicit FailingDisk(int64_t size, uint32_t seed = 1) : data(size_t(size)) {
        std::mt19937 rng(seed);
        for (size_t i = 0; i < data.size(); i += 4) {
            uint32_t v = rng();
            std::memcpy(data.data() + i, &v, std::min<size_t>(4, data.size() - i));
        }
        length = uint64_t(size);
    }
    bool open(const std::string&) override { return true; }
    bool seek(uint32_t low, int32_t high, int) override {
        pos_ = int64_t((uint64_t(uint32_t(high)) << 32) | low) + baseOffset;
        return true;
    }
    using readWriteInterface::seek;
    bool read(void* d, uint32_t n) override {
        ++reads;
        log.push_back({pos_, n});
        if (lostAfter >= 0 && reads > lostAfter) {
            lastError = ENODEV;
            return false;
        }
        if (stopAfter >= 0 && reads >= stopAfter && stop)
            stop->store(true);
        int64_t e = pos_ + n;
        bool fail = e > int64_t(data.size());
        for (const auto& [s, len] : bad)
            fail |= pos_ < s + len && s < e;
        for (auto& f : flaky) {
            // Each sector fails its own first few reads.
            for (int64_t s = std::max(f.start, pos_ / 512 * 512); s < std::min(f.start + f.size, e); s += 512) {
                int& left = f.left[s];
                if (left < f.failures) {
                    ++left;
                    fail = true;
                }
            }
        }
        if (fail) {
            lastError = EIO;
            return false;  // nothing delivered: the destination is untouched
        }
        std::memcpy(d, data.data() + pos_, n);
        return true;
    }

    struct Flaky {
        int64_t start, size;
        int failures;
        std::map<int64_t, int> left = {};  // failures so far, by sector
    };
    std::vector<uint8_t> data;
    std::vector<std::pair<int64_t, int64_t>> bad;  // start, size
    std::vector<Flaky> flaky;
    int64_t reads = 0;
    int64_t lostAfter = -1;
    int64_t stopAfter = -1;
    std::atomic<bool>* stop = nullptr;
    std::vector<std::pair<int64_t, int64_t>> log;  // position and size of every read

private:
    int64_t pos_ = 0;
};

class MemoryTarget final : public ImageTarget {
public:
    explicit MemoryTarget(size_t size) : data(size, 0xEE) {}
    bool write(int64_t offset, const void* d, size_t n) override {
        if (int64_t(written + n) > capacity) {
            lastError = ENOSPC;
            return false;
        }
        std::memcpy(data.data() + offset, d, n);
        written += n;
        return true;
    }
    bool flush() override {
        ++flushes;
        return true;
    }
    std::vector<uint8_t> data;
    size_t written = 0;
    int64_t capacity = INT64_MAX;
    int flushes = 0;
};

class MemoryKeeper final : public MapKeeper {
public:
    bool save(const Mapfile& map, std::string&) override {
        ++saves;
        text = map.format();
        return true;
    }
    int saves = 0;
    std::string text;
};

// The map every run must end with: the bad ranges bad, everything else rescued.
std::string expectedMap(int64_t size, const std::vector<std::pair<int64_t, int64_t>>& bad) {
    Mapfile m = Mapfile::nonTried(size);
    m.set(0, size, MapStatus::Finished);
    for (const auto& [s, n] : bad)
        m.set(s, std::min(n, size - s), MapStatus::Bad);
    m.currentStatus = '+';
    return m.format();
}

Mapfile finalOf(Mapfile m) {
    m.currentStatus = '+';
    m.currentPos = 0;
    return m;
}

// Image equals the source outside the bad ranges, and nothing was written inside them.
void expectCopy(const FailingDisk& disk, const MemoryTarget& target) {
    for (size_t i = 0; i < disk.data.size(); ++i) {
        bool isBad = false;
        for (const auto& [s, n] : disk.bad)
            isBad |= int64_t(i) >= s && int64_t(i) < s + n;
        if (isBad ? target.data[i] != 0xEE : target.data[i] != disk.data[i]) {
            ADD_FAILURE() << "byte " << i << (isBad ? " of a bad range was written" : " differs");
            return;
        }
    }
}

constexpr int64_t kMiB = 1 << 20;

} // namespace

TEST(Imager, RescuesEveryGoodByteAndMapsExactlyTheBadOnes) {
    struct Case {
        const char* name;
        int64_t size;
        std::vector<std::pair<int64_t, int64_t>> bad;
    } cases[] = {
        {"no errors", 3 * kMiB, {}},
        {"one sector", 3 * kMiB, {{kMiB + 4096, 512}}},
        {"across a cluster boundary", 4 * kMiB, {{2 * kMiB - 1024, 3072}}},
        {"first and last sectors", 2 * kMiB, {{0, 512}, {2 * kMiB - 512, 512}}},
        {"scattered", 8 * kMiB, {{100 * 512, 8 * 512}, {3 * kMiB, 512}, {3 * kMiB + 70144, 4096}, {7 * kMiB + 512, 1024}}},
        {"a long run", 6 * kMiB, {{kMiB / 2, 3 * kMiB}}},
        {"a short last sector", 2 * kMiB + 300, {{2 * kMiB - 512, 512}}},
        {"a bad short last sector", 2 * kMiB + 300, {{2 * kMiB, 300}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FailingDisk disk(c.size);
        disk.bad = c.bad;
        MemoryTarget target(size_t(c.size));
        MemoryKeeper keeper;
        Mapfile map;
        ImageResult r = runImage(disk, c.size, target, map, &keeper, {}, {});
        EXPECT_EQ(r.end, ImageResult::End::Finished) << r.message;
        EXPECT_EQ(keeper.text, expectedMap(c.size, c.bad));
        expectCopy(disk, target);
        int64_t badBytes = 0;
        for (const auto& b : c.bad)
            badBytes += b.second;
        EXPECT_EQ(r.stats.bad, badBytes);
        EXPECT_EQ(r.stats.rescued, c.size - badBytes);
        EXPECT_EQ(r.stats.nonTried + r.stats.nonTrimmed + r.stats.nonScraped, 0);
        // Good data is read in large pieces: far fewer reads than sectors.
        if (c.bad.empty()) {
            EXPECT_EQ(disk.reads, (c.size + ImageOptions{}.clusterSize - 1) / ImageOptions{}.clusterSize);
        }
    }
}

TEST(Imager, RetryPassesRescueSectorsThatFailOnlyAtFirst) {
    for (int retries : {0, 1, 2}) {
        SCOPED_TRACE(retries);
        FailingDisk disk(4 * kMiB);
        // Read by the copy pass, the trimming and the scraping before a retry gets to it.
        disk.flaky = {{kMiB + 8192, 2048, 2}};
        MemoryTarget target(disk.data.size());
        Mapfile map;
        ImageOptions o;
        o.retries = retries;
        ImageResult r = runImage(disk, 4 * kMiB, target, map, nullptr, o, {});
        EXPECT_EQ(r.end, ImageResult::End::Finished);
        if (retries == 0) {
            EXPECT_EQ(r.stats.bad, 2048);
            EXPECT_EQ(finalOf(map).format(), expectedMap(4 * kMiB, {{kMiB + 8192, 2048}}));
        } else {
            EXPECT_EQ(r.stats.bad, 0);
            EXPECT_EQ(map.currentPass, retries);
            map.currentPass = 1;
            EXPECT_EQ(map.format(), expectedMap(4 * kMiB, {}));
            expectCopy(disk, target);
        }
    }
}

TEST(Imager, StoppedRunsContinueToTheSameResult) {
    const int64_t size = 8 * kMiB;
    std::vector<std::pair<int64_t, int64_t>> bad = {{kMiB + 512, 1024}, {5 * kMiB, 64 * 1024}, {7 * kMiB + 4096, 512}};
    FailingDisk whole(size);
    whole.bad = bad;
    MemoryTarget wholeTarget{size_t(size)};
    Mapfile wholeMap;
    ASSERT_EQ(runImage(whole, size, wholeTarget, wholeMap, nullptr, {}, {}).end, ImageResult::End::Finished);

    // Stopped in every phase in turn, each time continuing from the map the stop saved.
    for (int64_t stopEvery : {5, 40, 150}) {
        SCOPED_TRACE(stopEvery);
        FailingDisk disk(size);
        disk.bad = bad;
        MemoryTarget target{size_t(size)};
        Mapfile map;
        std::atomic<bool> stop{false};
        disk.stop = &stop;
        ImageControl control;
        control.stop = &stop;
        int runs = 0;
        ImageResult r;
        do {
            ASSERT_LT(++runs, 5000);
            stop = false;
            disk.stopAfter = disk.reads + stopEvery;
            MemoryKeeper keeper;
            r = runImage(disk, size, target, map, &keeper, {}, control);
            // What the keeper holds is what a new run starts from.
            auto saved = Mapfile::parse(keeper.text);
            ASSERT_TRUE(saved);
            ASSERT_EQ(*saved, map);
            map = *saved;
        } while (r.end == ImageResult::End::Stopped);
        EXPECT_EQ(r.end, ImageResult::End::Finished);
        EXPECT_GT(runs, 1);
        EXPECT_EQ(finalOf(map), finalOf(wholeMap));
        expectCopy(disk, target);
    }
}

TEST(Imager, ContinuesFromAMapWithoutRereadingWhatIsDone) {
    const int64_t size = 4 * kMiB;
    FailingDisk disk(size);
    disk.bad = {{3 * kMiB + 512, 512}};
    MemoryTarget target{size_t(size)};
    // As another tool left it: the first 2 MiB rescued, a piece bad, the rest not tried.
    std::string why;
    auto map = Mapfile::parse("0x00200000 ? 1\n0x0 0x200000 +\n0x200000 0x200 -\n0x200200 0x1FFE00 ?\n", &why);
    ASSERT_TRUE(map) << why;
    ImageResult r = runImage(disk, size, target, *map, nullptr, {}, {});
    EXPECT_EQ(r.end, ImageResult::End::Finished);
    for (const auto& [pos, n] : disk.log)
        EXPECT_GE(pos, 2 * kMiB) << "read " << n << " bytes at " << pos;
    // The area the map called bad stays bad without retries (the disk would have given it).
    EXPECT_EQ(map->format(), expectedMap(size, {{2 * kMiB, 512}, {3 * kMiB + 512, 512}}));
    // A map shorter than the source grows over the rest, one longer keeps its tail.
    auto shortMap = Mapfile::parse("0 + 1\n0 0x100000 +\n");
    auto longMap = Mapfile::parse("0 + 1\n0 0x400000 +\n0x400000 0x1000 -\n");
    MemoryTarget t2{size_t(size)};
    FailingDisk clean(size);
    runImage(clean, size, t2, *shortMap, nullptr, {}, {});
    runImage(clean, size, t2, *longMap, nullptr, {}, {});
    EXPECT_EQ(shortMap->format(), expectedMap(size, {}));
    EXPECT_EQ(longMap->end(), size + 0x1000);
    EXPECT_EQ(longMap->statusAt(size), MapStatus::Bad);
}

TEST(Imager, AFullImageDiskOrAVanishedSourceEndsWithTheMapSaved) {
    const int64_t size = 4 * kMiB;
    for (bool full : {true, false}) {
        SCOPED_TRACE(full ? "full disk" : "source lost");
        FailingDisk disk(size);
        disk.bad = {{512, 512}};
        MemoryTarget target{size_t(size)};
        if (full)
            target.capacity = 2 * kMiB + 4096;
        else
            disk.lostAfter = 3;
        MemoryKeeper keeper;
        Mapfile map;
        ImageResult r = runImage(disk, size, target, map, &keeper, {}, {});
        EXPECT_EQ(r.end, full ? ImageResult::End::WriteFailed : ImageResult::End::SourceLost);
        EXPECT_NE(r.message.find(full ? "No space left" : "No such device"), std::string::npos) << r.message;
        auto saved = Mapfile::parse(keeper.text);
        ASSERT_TRUE(saved);
        // Only what reached the image is rescued, and nothing is called bad for a lost source.
        EXPECT_EQ(saved->totals().of(MapStatus::Finished), int64_t(target.written));
        EXPECT_EQ(saved->totals().of(MapStatus::Bad), 0);
        EXPECT_GT(target.flushes, 0);
        // Room made, source back: the same map finishes the job.
        target.capacity = INT64_MAX;
        disk.lostAfter = -1;
        r = runImage(disk, size, target, *saved, &keeper, {}, {});
        EXPECT_EQ(r.end, ImageResult::End::Finished);
        EXPECT_EQ(keeper.text, expectedMap(size, disk.bad));
        expectCopy(disk, target);
    }
}

TEST(Imager, ReportsProgressAndJumpsAheadOverRunsOfErrors) {
    // Every cluster after the first megabyte fails: the growing jump keeps the first pass to
    // a handful of reads instead of one per cluster.
    const int64_t size = 64 * kMiB;
    FailingDisk disk(size);
    disk.bad = {{kMiB, size - kMiB}};
    MemoryTarget target{size_t(size)};
    Mapfile map;
    struct Recorder final : ProgressSink {
        void setRange(int64_t, int64_t h) override { high = h; }
        void setPosition(int64_t p) override { position = p; }
        void setStatus(const std::string& t) override { status = t; }
        int64_t high = 0, position = 0;
        std::string status;
    } progress;
    std::atomic<bool> stop{false};
    ImageControl control;
    control.progress = &progress;
    control.stop = &stop;
    int observed = 0;
    control.observer = [&](const ImageStats&, const Mapfile&) { ++observed; };
    // Stopped while scraping, before reading 63 MiB sector by sector.
    disk.stop = &stop;
    disk.stopAfter = 3000;
    ImageOptions o;
    o.maxSkip = 16 * kMiB;
    ImageResult r = runImage(disk, size, target, map, nullptr, o, control);
    EXPECT_EQ(r.end, ImageResult::End::Stopped);
    EXPECT_GT(observed, 0);
    EXPECT_EQ(r.stats.phase, '/');
    // The first pass: the good megabyte, then reads ever further apart.
    // 16 reads for the good megabyte, then failures ever further apart.
    ASSERT_GT(disk.log.size(), 40u);
    int64_t farthest = 0;
    for (size_t i = 0; i < 40; ++i)
        farthest = std::max(farthest, disk.log[i].first);
    EXPECT_GT(farthest, size / 2);
    EXPECT_EQ(progress.high, size);
    EXPECT_EQ(progress.position, r.stats.rescued + r.stats.bad);
    EXPECT_EQ(r.stats.rescued, kMiB);
    EXPECT_NE(progress.status.find("pass 1 scraping"), std::string::npos) << progress.status;
    EXPECT_NE(progress.status.find("rescued 1.00 MiB"), std::string::npos) << progress.status;
    EXPECT_EQ(byteText(512), "512 B");
    EXPECT_EQ(byteText(3 * kMiB / 2), "1.50 MiB");
}

// The blocks the imaging page draws: a bad byte makes its block bad, a byte still to do makes
// it not tried, and only a block rescued whole is good.
TEST(MapBlocks, EachBlockShowsTheWorstOfItsBytes) {
    Mapfile map = Mapfile::nonTried(4000);
    map.set(0, 2500, MapStatus::Finished);
    map.set(1200, 1, MapStatus::Bad);            // in block 1
    map.set(2500, 300, MapStatus::NonTrimmed);   // in block 2
    map.set(3999, 1, MapStatus::Finished);       // the last block stays not tried
    using B = BlockState;
    EXPECT_EQ(mapBlocks(map, 4000, 4), (std::vector<B>{B::Good, B::Bad, B::NotTried, B::NotTried}));
    // Past the map's end: not tried. More blocks than bytes: one a byte.
    EXPECT_EQ(mapBlocks(map, 5000, 5).back(), B::NotTried);
    Mapfile small;
    small.set(0, 3, MapStatus::Finished);
    EXPECT_EQ(mapBlocks(small, 3, 100), (std::vector<B>{B::Good, B::Good, B::Good}));
    EXPECT_TRUE(mapBlocks(small, 0, 10).empty());
    // The largest disks: block bounds computed without overflow.
    Mapfile huge;
    const int64_t size = INT64_MAX / 2;
    huge.set(0, size, MapStatus::Finished);
    huge.set(size - 1, 1, MapStatus::Bad);
    std::vector<B> blocks = mapBlocks(huge, size, 512);
    ASSERT_EQ(blocks.size(), 512u);
    EXPECT_EQ(blocks.front(), B::Good);
    EXPECT_EQ(blocks.back(), B::Bad);
}

// The image file: written in place at the offsets given, grown (never shrunk) to the source's
// length, and reopened without losing what it holds; a name outside the ANSI code page works.
TEST(FileTarget, WritesInPlaceGrowsAndKeepsWhatItHolds) {
    test::TempDir tmp;
    const std::filesystem::path image = tmp.path() / pathFromUtf8("образ 映像.img");
    auto contents = [&] {
        std::ifstream in(image, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    {
        FileTarget t;
        ASSERT_TRUE(t.open(image)) << std::strerror(t.lastError);
        ASSERT_TRUE(t.growTo(8192));
        ASSERT_TRUE(t.write(4096, "abcd", 4));
        ASSERT_TRUE(t.flush());
    }
    std::string first = contents();
    ASSERT_EQ(first.size(), 8192u);
    EXPECT_EQ(first.substr(4096, 4), "abcd");
    EXPECT_EQ(first.find_first_not_of('\0'), 4096u);
    {
        FileTarget t;
        ASSERT_TRUE(t.open(image));
        ASSERT_TRUE(t.growTo(1024));  // never shrinks
        ASSERT_TRUE(t.write(10, "xy", 2));
        ASSERT_TRUE(t.write(8190, "zzzz", 4));  // past the end: the file grows
        ASSERT_TRUE(t.flush());
    }
    std::string second = contents();
    ASSERT_EQ(second.size(), 8194u);
    EXPECT_EQ(second.substr(10, 2), "xy");
    EXPECT_EQ(second.substr(4096, 4), "abcd");
    EXPECT_EQ(second.substr(8190), "zzzz");

    // What the command line asks before writing: what DEST is and whether MAP is DEST.
    TargetInfo info = describeTarget(image);
    EXPECT_EQ(info.kind, TargetInfo::Kind::File);
    EXPECT_EQ(info.size, 8194u);
    EXPECT_EQ(describeTarget(tmp.path()).kind, TargetInfo::Kind::Other);
    EXPECT_EQ(describeTarget(tmp.path() / "missing").kind, TargetInfo::Kind::Missing);
    EXPECT_TRUE(sameFile(image, tmp.path() / "." / image.filename()));
    EXPECT_FALSE(sameFile(image, tmp.path() / "missing"));
    EXPECT_NE(checkPlacement(image, image, "DEST").find("is the SOURCE itself"), std::string::npos);
    EXPECT_NE(checkPlacement(image, tmp.path() / "no" / "x.img", "DEST").find("its folder does not exist"),
              std::string::npos);
    EXPECT_EQ(checkPlacement(image, tmp.path() / "copy.img", "DEST"), "");
}
