// The decoders on hand-made bytes: boot sector checks, entry sets and timestamps.
#include "ExFatTestSupport.h"

#include "fs/exfat/ExFatEntry.h"

#include <cstdlib>
#include <ctime>
#include <functional>
#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::fs::exfat;
using test::makeSet;
using test::SetSpec;

namespace {

void setLe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = uint8_t(v >> (8 * i));
}
void setLe64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        b[at + i] = uint8_t(v >> (8 * i));
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

DecodedSet decode(const std::vector<uint8_t>& b, size_t offset = 0, bool more = false) {
    return decodeEntrySet(Bytes(b.data(), b.size()), offset, more);
}

// Runs `body` with the process's time zone set to `tz`.
void withTz(const char* tz, const std::function<void()>& body) {
    const char* old = std::getenv("TZ");
    std::string saved = old ? old : "";
    setenv("TZ", tz, 1);
    tzset();
    body();
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

} // namespace

TEST(ExFatBootSector, AcceptsSaneGeometryAndRejectsEveryBadField) {
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> change;
        BootCheck expected;
    };
    const std::vector<Case> cases = {
        {"as made", [](auto&) {}, BootCheck::Ok},
        {"other OEM name", [](auto& b) { b[3] = 'N'; }, BootCheck::NotExFat},
        {"sector shift 8", [](auto& b) { b[0x6C] = 8; }, BootCheck::BadGeometry},
        {"sector shift 13", [](auto& b) { b[0x6C] = 13; }, BootCheck::BadGeometry},
        {"sector and cluster shift 26", [](auto& b) { b[0x6C] = 12, b[0x6D] = 14; }, BootCheck::BadGeometry},
        {"sector and cluster shift 25", [](auto& b) { b[0x6C] = 9, b[0x6D] = 16, setLe32(b, 0x60, 2); },
         BootCheck::Ok},
        {"FAT past the volume", [](auto& b) { setLe32(b, 0x50, 131072); }, BootCheck::BadGeometry},
        {"heap past the volume", [](auto& b) { setLe32(b, 0x58, 200000); }, BootCheck::BadGeometry},
        {"no volume length", [](auto& b) { setLe64(b, 0x48, 0); }, BootCheck::BadGeometry},
        {"volume length beyond 64 bits of bytes", [](auto& b) { setLe64(b, 0x48, ~0ull); },
         BootCheck::BadGeometry},
        {"root cluster 1", [](auto& b) { setLe32(b, 0x60, 1); }, BootCheck::BadGeometry},
        {"root cluster past the heap", [](auto& b) { setLe32(b, 0x60, 15872 + 2); }, BootCheck::BadGeometry},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = test::makeBootSector();
        c.change(b);
        ExFatBootSector out;
        EXPECT_EQ(decodeBootSector(Bytes(b.data(), b.size()), out), c.expected);
    }

    auto b = test::makeBootSector();
    ExFatBootSector g;
    ASSERT_EQ(decodeBootSector(Bytes(b.data(), b.size()), g), BootCheck::Ok);
    EXPECT_EQ(g.clusterBytes, 4096u);
    EXPECT_EQ(g.fatOffset, 1u << 20);
    EXPECT_EQ(g.heapOffset, 2u << 20);
    EXPECT_EQ(g.clusterPosition(5), (2u << 20) + 3 * 4096u);
    EXPECT_TRUE(g.validCluster(15873));
    EXPECT_FALSE(g.validCluster(15874));
    // A cluster count larger than the volume holds is cut to what fits.
    setLe32(b, 0x5C, 0xFFFFFFF0u);
    ASSERT_EQ(decodeBootSector(Bytes(b.data(), b.size()), g), BootCheck::Ok);
    EXPECT_EQ(g.clusterCount, ((64u << 20) - (2u << 20)) / 4096u);
    // With two FATs and the second one active, chains are read from the second.
    b[0x6E] = 2;
    b[0x6A] = 1;
    ASSERT_EQ(decodeBootSector(Bytes(b.data(), b.size()), g), BootCheck::Ok);
    EXPECT_EQ(g.fatOffset, (1u << 20) + 128 * 512u);
}

TEST(ExFatEntrySet, TakesExactlyItsSecondariesAndCutsTheNameAtItsLength) {
    SetSpec s;
    s.name = u"report-2024.bin"; // exactly one full name entry
    s.firstCluster = 77;
    s.dataLength = 123456;
    s.validLength = 1000;
    s.flags = 0x01;
    auto next = makeSet({});
    auto b = concat({makeSet(s), next});
    DecodedSet d = decode(b);
    ASSERT_EQ(d.result, SetResult::Entry);
    EXPECT_EQ(d.slots, 3u);
    EXPECT_EQ(d.entry.name, "report-2024.bin");
    EXPECT_EQ(d.entry.firstCluster, 77u);
    EXPECT_EQ(d.entry.dataLength, 123456u);
    EXPECT_EQ(d.entry.validDataLength, 1000u);
    EXPECT_FALSE(d.entry.noFatChain());
    EXPECT_FALSE(d.entry.deleted());
    // The next set starts right after and is decoded on its own.
    DecodedSet d2 = decode(b, 32 * d.slots);
    ASSERT_EQ(d2.result, SetResult::Entry);
    EXPECT_EQ(d2.entry.name, "file.txt");

    // Characters past NameLength (stale ones of a longer earlier name) are cut.
    s.name = u"abcdefgh";
    s.nameLength = 3;
    d = decode(makeSet(s));
    EXPECT_EQ(d.entry.name, "abc");
    // A NameLength past the name entries there are: up to the first NUL.
    s.nameLength = 200;
    d = decode(makeSet(s));
    EXPECT_EQ(d.entry.name, "abcdefgh");
    // Non-ASCII and a surrogate pair.
    s = {};
    s.name = u"Gr\u00FC\u00DFe_\U0001F600.txt";
    d = decode(makeSet(s));
    EXPECT_EQ(d.entry.name, "Grüße_😀.txt");
}

TEST(ExFatEntrySet, BrokenSetsAreCutOrDroppedNeverMixed) {
    // A set whose first secondary is not a stream extension is dropped: it must not get the
    // cluster and length of another file.
    SetSpec s;
    s.stream = false;
    DecodedSet d = decode(concat({makeSet(s), makeSet({})}));
    EXPECT_EQ(d.result, SetResult::Skip);
    EXPECT_EQ(d.slots, 1u);

    // SecondaryCount beyond the bytes given: more bytes are asked for while the folder goes
    // on; at its end the set keeps what there is.
    s = {};
    s.secondaryCount = 5;
    auto b = makeSet(s);
    b.resize(3 * 32);
    EXPECT_EQ(decode(b, 0, true).result, SetResult::NeedMore);
    d = decode(b, 0, false);
    ASSERT_EQ(d.result, SetResult::Entry);
    EXPECT_EQ(d.slots, 3u);
    EXPECT_EQ(d.entry.name, "file.txt");

    // A deleted set whose later slots a live set took over ends at the live file entry, and
    // the live set after it is whole.
    s = {};
    s.deleted = true;
    s.name = u"an-old-name-that-was-long.txt"; // two name entries
    auto old = makeSet(s);
    SetSpec live;
    live.name = u"new.txt";
    live.firstCluster = 99;
    auto liveSet = makeSet(live);
    old.resize(3 * 32 + liveSet.size());
    std::copy(liveSet.begin(), liveSet.end(), old.begin() + 3 * 32); // over the second name entry
    d = decode(old);
    ASSERT_EQ(d.result, SetResult::Entry);
    EXPECT_TRUE(d.entry.deleted());
    EXPECT_EQ(d.slots, 3u);
    EXPECT_EQ(d.entry.name, "an-old-name-tha");
    DecodedSet after = decode(old, 3 * 32);
    ASSERT_EQ(after.result, SetResult::Entry);
    EXPECT_EQ(after.entry.name, "new.txt");
    EXPECT_EQ(after.entry.firstCluster, 99u);

    // Name entries past the 17 a set can hold are not part of the name, but the set still
    // takes all its secondaries.
    s = {};
    s.name = std::u16string(20 * 15, u'x');
    s.nameLength = 0;
    d = decode(makeSet(s));
    ASSERT_EQ(d.result, SetResult::Entry);
    EXPECT_EQ(d.slots, 22u);
    EXPECT_EQ(d.entry.name.size(), 255u);

    // Vendor secondaries inside a set are stepped over.
    s = {};
    s.name = u"v.txt";
    s.secondaryCount = 3;
    b = makeSet(s);
    b.resize(4 * 32, 0);
    b[3 * 32] = 0xE0;
    d = decode(b);
    ASSERT_EQ(d.result, SetResult::Entry);
    EXPECT_EQ(d.slots, 4u);
    EXPECT_EQ(d.entry.name, "v.txt");

    // Anything else, 0x00 included, is stepped over one slot at a time.
    std::vector<uint8_t> other(64, 0);
    other[0] = 0x83;
    EXPECT_EQ(decode(other).result, SetResult::Skip);
    EXPECT_EQ(decode(other).slots, 1u);
    EXPECT_EQ(decode(other, 32).result, SetResult::Skip);
    // Offsets past the bytes never read out of bounds.
    EXPECT_EQ(decode(other, 64).result, SetResult::Skip);
    EXPECT_EQ(decode(other, 1000, true).result, SetResult::NeedMore);
}

TEST(ExFatEntrySet, DirectoryIsBit0x10AndChecksumMatchesTheFormat) {
    for (uint16_t attr : {0x10, 0x11, 0x14, 0x30, 0x31, 0x1010}) {
        SetSpec s;
        s.attributes = attr;
        EXPECT_TRUE(decode(makeSet(s)).entry.directory()) << attr;
    }
    for (uint16_t attr : {0x00, 0x01, 0x20, 0x27}) {
        SetSpec s;
        s.attributes = attr;
        EXPECT_FALSE(decode(makeSet(s)).entry.directory()) << attr;
    }
    // The checksum leaves out its own two bytes.
    auto b = makeSet({});
    uint16_t sum = setChecksum(Bytes(b.data(), b.size()), 3);
    b[2] = 0x12;
    b[3] = 0x34;
    EXPECT_EQ(setChecksum(Bytes(b.data(), b.size()), 3), sum);
    b[40] ^= 1;
    EXPECT_NE(setChecksum(Bytes(b.data(), b.size()), 3), sum);
}

TEST(ExFatTime, UtcOffsetWhenValidElseLocalWithTenMillisecondSteps) {
    // 2024-06-11 15:30:42 as date and time words.
    const uint32_t ts = (uint32_t((2024 - 1980) << 9 | 6 << 5 | 11) << 16) | (15 << 11 | 30 << 5 | 21);
    const int64_t asUtc = 1718119842; // 2024-06-11T15:30:42Z
    withTz("EST5EDT,M3.2.0,M11.1.0", [&] {
        // Valid offset +05:30 (22 steps of 15 minutes): the zone of the reader does not matter.
        auto t = timestampToUnix(ts, 0, 0x80 | 22);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->seconds, asUtc - 5 * 3600 - 1800);
        // Valid negative offset -04:00 (-16 steps, seven-bit two's complement).
        t = timestampToUnix(ts, 0, 0x80 | (128 - 16));
        ASSERT_TRUE(t);
        EXPECT_EQ(t->seconds, asUtc + 4 * 3600);
        // No valid bit: the time is local, here New York summer time (UTC-4).
        t = timestampToUnix(ts, 0, 22);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->seconds, asUtc + 4 * 3600);
    });
    withTz("UTC0", [&] {
        auto t = timestampToUnix(ts, 0, 0);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->seconds, asUtc);
        // 10 ms steps: 150 is one and a half seconds more.
        t = timestampToUnix(ts, 150, 0x80);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->seconds, asUtc + 1);
        EXPECT_EQ(t->nanoseconds, 500'000'000u);
        // An increment past 1.99 s is not one.
        t = timestampToUnix(ts, 250, 0x80);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->seconds, asUtc);
        EXPECT_EQ(t->nanoseconds, 0u);
    });
    // Not a calendar time: no time at all.
    EXPECT_FALSE(timestampToUnix(0, 0, 0));
    EXPECT_FALSE(timestampToUnix(uint32_t(44 << 9 | 13 << 5 | 1) << 16, 0, 0x80)); // month 13
    EXPECT_FALSE(timestampToUnix((uint32_t(44 << 9 | 6 << 5 | 11) << 16) | (24 << 11), 0, 0x80));
}
