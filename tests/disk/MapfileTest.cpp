/*
 * Checks Mapfile, which holds a rescue map as contiguous areas of position, size and status, and
 * MappedReadSeek, which reads an image through such a map. Parsing takes ddrescue's text with
 * comments, a status line and rows in hex, decimal or leading-zero octal, and refuses malformed
 * text with its line number; format writes text that parses back equal. set splits and merges
 * areas and fills gaps with non-tried, while findNext and totals query ranges. The mapped reader
 * delivers only bytes in finished areas, zeroing the rest of a partial read and failing it with
 * EIO.
 */
#include "disk/Mapfile.h"
#include "disk/PathText.h"

#include "Fixtures.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

using namespace velmora;

namespace {

// Renders each area as pos+size then its status character; "0+512+ " is a finished 512-byte area
// at 0, and the cast works because MapStatus values are the map's status characters.
std::string describe(const Mapfile& m) {
    std::string s;
    for (const auto& a : m.areas())
        s += std::to_string(a.pos) + "+" + std::to_string(a.size) + char(a.status) + " ";
    return s;
}

} // namespace

TEST(Mapfile, ReadsWhatGnuDdrescueWrites) {
    const char* text = "# Mapfile. Created by GNU ddrescue version 1.27\n"
                       "# Command line: ddrescue -d /dev/sdb b.img b.map\n"
                       "# current_pos  current_status  current_pass\n"
                       "0x00120000     *               2\n"
                       "#      pos        size  status\n"
                       "0x00000000  0x00117000  +\n"
                       "0x00117000  0x00000200  -\n"
                       "0x00117200  0x00001000  /\n"
                       "0x00118200  0x00010000  *\n"
                       "0x00128200  0x7FFFFFFFFFED7DFF  ?\n";
    std::string why;
    auto m = Mapfile::parse(text, &why);
    ASSERT_TRUE(m) << why;
    EXPECT_EQ(m->currentPos, 0x120000);
    EXPECT_EQ(m->currentStatus, '*');
    EXPECT_EQ(m->currentPass, 2);
    // In decimal 0x117000 is 1142784, and the last area ends at INT64_MAX because 0x128200 +
    // 0x7FFFFFFFFFED7DFF is exactly 0x7FFFFFFFFFFFFFFF.
    EXPECT_EQ(describe(*m), "0+1142784+ 1142784+512- 1143296+4096/ 1147392+65536* 1212928+9223372036853562879? ");
    EXPECT_EQ(m->end(), INT64_MAX);
    // An area covers pos to pos+size-1: the bad sector spans 0x117000 to 0x1171FF, and 0x117200
    // already belongs to the next area.
    EXPECT_EQ(m->statusAt(0x117000), MapStatus::Bad);
    EXPECT_EQ(m->statusAt(0x1171FF), MapStatus::Bad);
    EXPECT_EQ(m->statusAt(0x117200), MapStatus::NonScraped);
    // The range [0, 0x118200) stops just before the '*' area, so only the first four rows count.
    MapTotals t = m->totals(0, 0x118200);
    EXPECT_EQ(t.of(MapStatus::Finished), 0x117000);
    EXPECT_EQ(t.of(MapStatus::Bad), 0x200);
    EXPECT_EQ(t.areasOf(MapStatus::NonScraped), 1);
    EXPECT_EQ(t.of(MapStatus::NonTrimmed), 0);

    // Our text reads back as the same map, and its rows are ddrescue's.
    std::string out = m->format({"written by a test"});
    auto again = Mapfile::parse(out, &why);
    ASSERT_TRUE(again) << why << "\n" << out;
    EXPECT_EQ(*again, *m);
    EXPECT_NE(out.find("\n0x00117000  0x00000200  -\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n0x00120000     *               2\n"), std::string::npos) << out;
    EXPECT_EQ(out.rfind("# written by a test\n", 0), 0u);
}

TEST(Mapfile, StatusLineWithoutPassAndOtherNumberForms) {
    std::string why;
    // Without a pass, currentPass is 0 and format omits that column; "01000" is octal 512, the
    // only size that keeps the rows contiguous, and a trailing "# a note" is allowed.
    auto m = Mapfile::parse("0 ?\n0 512 +\n0x200 01000 -\n1024 512 -   # a note\n\n", &why);
    ASSERT_TRUE(m) << why;
    EXPECT_EQ(m->currentPass, 0);
    // Equal neighbours merge.
    EXPECT_EQ(describe(*m), "0+512+ 512+1024- ");
    auto again = Mapfile::parse(m->format());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *m);
    EXPECT_EQ(m->format().find("current_pass"), std::string::npos);
    auto empty = Mapfile::parse("# only a status line\n0x0 +\n", &why);
    ASSERT_TRUE(empty) << why;
    EXPECT_TRUE(empty->empty());
    // A map may start past 0 (a domain given to the other tool).
    auto late = Mapfile::parse("0 ? 1\n0x400 0x200 +\n", &why);
    ASSERT_TRUE(late) << why;
    EXPECT_EQ(late->start(), 0x400);
    EXPECT_FALSE(late->statusAt(0));
}

TEST(Mapfile, MalformedMapsAreRefusedWithTheirLine) {
    struct Case {
        const char* text;
        const char* why;
    } cases[] = {
        {"", "line 0: no status line"},
        {"# nothing\n\n", "no status line"},
        {"0x0\n", "line 1: bad or missing status line"},
        {"0 x 1\n", "line 1: bad or missing status line"},
        {"0 ?? 1\n", "bad or missing status line"},
        {"-5 ?\n", "bad or missing status line"},
        {"0 ? 0\n", "bad current pass"},
        {"0 ? 1 2\n", "bad or missing status line"},
        {"0 ?\n0 512\n", "line 2: bad row"},
        {"0 ?\n0 512 x\n", "line 2: bad row"},
        {"0 ?\n0 512 + extra\n", "bad row"},
        {"0 ?\n0 0x1G +\n", "bad row"},
        {"0 ?\n0 09 +\n", "bad row"},  // not octal
        {"0 ?\n0 0 +\n", "size 0"},
        {"0 ?\n0 512 +\n1024 512 -\n", "line 3: areas are not contiguous"},
        {"0 ?\n0 512 +\n256 512 -\n", "not contiguous"},
        {"0 ?\n0x7FFFFFFFFFFFFFFF 2 +\n", "past the largest position"},
        {"0 ?\n0 0x8000000000000000 +\n", "bad row"},
        {"0 ?\n0 99999999999999999999 +\n", "bad row"},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_FALSE(Mapfile::parse(c.text, &why)) << c.text;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.text << " -> " << why;
    }
}

// nonTried(4096) starts as one non-tried area; each set cuts out its range, overwrites it and
// joins neighbours of equal status.
TEST(Mapfile, SetSplitsMergesAndKeepsAreasContiguous) {
    Mapfile m = Mapfile::nonTried(4096);
    m.set(1024, 512, MapStatus::Finished);
    EXPECT_EQ(describe(m), "0+1024? 1024+512+ 1536+2560? ");
    m.set(0, 1024, MapStatus::Finished);
    EXPECT_EQ(describe(m), "0+1536+ 1536+2560? ");
    // On "0+1536+ 1536+2560?" this trims the finished area to 1000, takes 464 bytes from the
    // non-tried one, and leaves 2000 to 4096 (2096 bytes) non-tried.
    m.set(1000, 1000, MapStatus::Bad);  // across a boundary, unaligned
    EXPECT_EQ(describe(m), "0+1000+ 1000+1000- 2000+2096? ");
    m.set(2000, 2096, MapStatus::Bad);
    EXPECT_EQ(describe(m), "0+1000+ 1000+3096- ");
    m.set(0, 4096, MapStatus::Finished);
    EXPECT_EQ(describe(m), "0+4096+ ");
    // Past the end: the gap is non-tried; before the start likewise.
    m.set(8192, 512, MapStatus::Bad);
    EXPECT_EQ(describe(m), "0+4096+ 4096+4096? 8192+512- ");
    Mapfile late;
    late.set(4096, 512, MapStatus::Finished);
    late.set(0, 512, MapStatus::Bad);
    EXPECT_EQ(describe(late), "0+512- 512+3584? 4096+512+ ");
    // Nonsense is ignored.
    late.set(-1, 10, MapStatus::Bad);
    late.set(10, 0, MapStatus::Bad);
    late.set(INT64_MAX, 2, MapStatus::Bad);
    EXPECT_EQ(describe(late), "0+512- 512+3584? 4096+512+ ");

    // findNext gives the first area of that status at or after the start, clipped to the start and
    // the limit: from 100 with limit 200 that is {100, 100}; with limit 8192 the bad area
    // beginning exactly there is not found.
    auto next = m.findNext(100, MapStatus::Finished, 200);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, (MapArea{100, 100, MapStatus::Finished}));
    next = m.findNext(5000, MapStatus::Bad, INT64_MAX);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, (MapArea{8192, 512, MapStatus::Bad}));
    EXPECT_FALSE(m.findNext(5000, MapStatus::Bad, 8192));
    EXPECT_FALSE(m.findNext(0, MapStatus::NonScraped, INT64_MAX));
    // Only the overlap counts: 2048 finished bytes up to 4096, 4096 non-tried up to 8192, and 256
    // bad up to 8448.
    MapTotals t = m.totals(2048, 8448);
    EXPECT_EQ(t.of(MapStatus::Finished), 2048);
    EXPECT_EQ(t.of(MapStatus::NonTried), 4096);
    EXPECT_EQ(t.of(MapStatus::Bad), 256);
}

TEST(Mapfile, ManySmallAreasRoundTrip) {
    // Every other sector bad: the worst map a run writes, and it must read back the same.
    Mapfile m = Mapfile::nonTried(512 * 20000);
    for (int64_t s = 0; s < 20000; ++s)
        m.set(s * 512, 512, s % 2 ? MapStatus::Bad : MapStatus::Finished);
    m.currentStatus = '-';
    m.currentPass = 3;
    EXPECT_EQ(m.areaCount(), 20000u);
    auto again = Mapfile::parse(m.format());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, m);
    EXPECT_EQ(again->totals().of(MapStatus::Bad), 512 * 10000);
}

// Names outside the ANSI code page (Windows) are written, read and reported whole.
TEST(Mapfile, WrittenByRenameAndReadBack) {
    test::TempDir tmp;
    auto path = tmp.path() / pathFromUtf8("диск 磁盘.map");
    Mapfile m = Mapfile::nonTried(1 << 20);
    m.set(4096, 512, MapStatus::Bad);
    std::string why;
    ASSERT_TRUE(writeMapfile(path, m, why, {"first"})) << why;
    m.set(0, 4096, MapStatus::Finished);
    // The second write replaces the first; the folder must then hold only the map, so no
    // intermediate file is left.
    ASSERT_TRUE(writeMapfile(path, m, why)) << why;
    Mapfile back;
    ASSERT_TRUE(readMapfile(path, back, why)) << why;
    EXPECT_EQ(back, m);
    // Nothing but the map is left in the folder.
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 1);

    std::ofstream(tmp.path() / pathFromUtf8("плохая.map")) << "0 ?\n0 512 +\n1024 512 -\n";
    EXPECT_FALSE(readMapfile(tmp.path() / pathFromUtf8("плохая.map"), back, why));
    EXPECT_NE(why.find("плохая.map: not a valid map, line 3"), std::string::npos) << why;
    EXPECT_FALSE(readMapfile(tmp.path() / "missing.map", back, why));
    EXPECT_NE(why.find("No such file"), std::string::npos) << why;
    EXPECT_FALSE(writeMapfile(tmp.path() / "no/such/folder.map", m, why));
    EXPECT_EQ(back, m);  // a failed read leaves the map alone
}

// ---- An image read with its map ----

#include "disk/MappedReadSeek.h"
#include "disk/MemoryReadSeek.h"
#include "disk/VolumeView.h"

namespace {

// Each byte is i*7+1 (mod 256), so its expected value follows from its position; the map is set
// before open, and the tests expect the length open reports to follow the map.
std::unique_ptr<MappedReadSeek> mappedImage(size_t size, const char* mapText) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = uint8_t(i * 7 + 1);
    auto r = std::make_unique<MappedReadSeek>(std::make_unique<MemoryReadSeek>(std::move(bytes)));
    auto map = Mapfile::parse(mapText);
    EXPECT_TRUE(map);
    r->setMap(*map);
    EXPECT_TRUE(r->open("image"));
    return r;
}

} // namespace

TEST(MappedReadSeek, OnlyRescuedBytesRead) {
    // 0..2047 rescued, 2048..2559 bad, 2560..3071 not tried, 3072..4095 rescued, then a
    // non-trimmed and a non-scraped sector; the image is longer than the map.
    auto image = mappedImage(8192, "0 + 1\n0 0x800 +\n0x800 0x200 -\n0xA00 0x200 ?\n0xC00 0x400 +\n"
                                         "0x1000 0x200 *\n0x1200 0x200 /\n");
    MappedReadSeek& r = *image;
    // The length is the map's end, 0x1400, not the image's 8192 bytes.
    EXPECT_EQ(r.length, 0x1400u);
    // A goodFrom of -1 means the buffer must stay 0xAA; otherwise bytes in [goodFrom, goodTo) hold
    // image data and all others are zeros.
    struct Case {
        int64_t at;
        uint32_t count;
        bool ok;
        int64_t goodFrom, goodTo;  // the bytes delivered from the image; the rest must be zeros
    } cases[] = {
        {0, 2048, true, 0, 2048},
        {1000, 100, true, 1000, 1100},
        {1024, 2048, false, 1024, 2048},    // runs into the bad sector
        {2048, 512, false, -1, -1},         // all bad: untouched
        {2048, 1024, false, -1, -1},        // bad then not tried: untouched
        {2560, 1024, false, 3072, 3584},    // not tried, then rescued: what is rescued is given
        {3584, 1024, false, 3584, 4096},    // rescued, then non-trimmed
        {0x1200, 512, false, -1, -1},       // non-scraped
        {0x1400, 512, false, -1, -1},       // past the map (the image has bytes there)
        {0x13FF, 2, false, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        std::vector<uint8_t> buf(c.count, 0xAA);
        EXPECT_EQ(r.readAt(c.at, buf.data(), c.count), c.ok);
        if (!c.ok) {
            EXPECT_EQ(r.lastError, EIO);
        }
        for (uint32_t i = 0; i < c.count; ++i) {
            int64_t pos = c.at + i;
            uint8_t want = c.goodFrom < 0 ? 0xAA : pos >= c.goodFrom && pos < c.goodTo ? uint8_t(pos * 7 + 1) : 0;
            if (buf[i] != want) {
                ADD_FAILURE() << "byte " << pos << " is " << int(buf[i]) << ", not " << int(want);
                break;
            }
        }
    }
    // Through a volume view, as the parsers read: bad bytes are zeros and the read fails.
    VolumeView view(r, 1024, 2048);
    std::vector<uint8_t> buf(2048, 0xAA);
    EXPECT_FALSE(view.read(0, buf.data(), buf.size()));
    EXPECT_EQ(buf[1023], uint8_t(2047 * 7 + 1));
    EXPECT_EQ(buf[1024], 0);
    EXPECT_EQ(buf[2047], 0);
    EXPECT_TRUE(view.read(0, buf.data(), 1024));
}

TEST(MappedReadSeek, WithoutAMapEverythingPassesThrough) {
    std::vector<uint8_t> bytes(4096, 0x5A);
    MappedReadSeek r(std::make_unique<MemoryReadSeek>(bytes));
    ASSERT_TRUE(r.open("image"));
    EXPECT_EQ(r.length, 4096u);
    std::vector<uint8_t> buf(1024);
    // baseOffset is added to every position: readAt(2048) reads image bytes 3072 to 4095, while
    // readAt(3000) would need 4024 to 5047, past the 4096-byte image.
    r.baseOffset = 1024;
    EXPECT_TRUE(r.readAt(2048, buf.data(), 1024));
    EXPECT_EQ(buf[0], 0x5A);
    EXPECT_FALSE(r.readAt(3000, buf.data(), 1024));  // past the end
    // The image is shorter than the map says: the missing rescued bytes fail too.
    auto shortImage = mappedImage(1000, "0 + 1\n0 0x800 +\n");
    EXPECT_EQ(shortImage->length, 2048u);
    EXPECT_FALSE(shortImage->readAt(512, buf.data(), 1024));
    EXPECT_EQ(buf[0], uint8_t(512 * 7 + 1));
    EXPECT_EQ(buf[1000 - 512], 0);
}
