// The preview's reading (bounded, in memory) and its choice between text and hex.
#include "scan/Preview.h"
#include "disk/MemoryReadSeek.h"
#include "fs/common/OutputFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <string>

using namespace velmora;
using namespace velmora::scan;

namespace {

// Each char becomes one byte, so a char with its high bit set keeps its byte value as a uint8_t.
std::vector<uint8_t> bytesOf(const std::string& s) {
    return {s.begin(), s.end()};
}

// A parser with one file, whose save writes `writes` bytes of a pattern (whatever the file's
// size says) and ignores failed writes, as a careless parser might.
class OneFileParser final : public fs::VolumeParser {
  public:
    // saveFile writes this many bytes whatever size the preview asked for, in pieces of 1000 with
    // a shorter last piece: 2500 gives pieces at 0 and 1000 and 500 bytes at 2000.
    uint64_t writes = 0;
    // This sets only the outcome saveFile reports, not what it wrote; false adds an error text.
    bool saveOk = true;
    VolumeView volume;

    fs::ScanOutcome scan(const fs::ScanRequest&, const fs::RunControl&) override {
        return fs::ScanOutcome::ok();
    }
    std::vector<fs::EntryRecord> fillRoot() override { return {}; }
    std::vector<fs::EntryRecord> children(fs::EntryRef) override { return {}; }
    fs::EntryDescription entryDetails(fs::EntryRef) override { return {}; }
    std::optional<fs::ContentLayout> contentLayout(fs::EntryRef) override { return std::nullopt; }
    fs::SaveOutcome saveFile(int fd, fs::EntryRef, const fs::RunControl&) override {
        std::vector<uint8_t> piece(1000);
        for (uint64_t at = 0; at < writes; at += piece.size()) {
            for (size_t k = 0; k < piece.size(); ++k)
                piece[k] = uint8_t((at + k) * 7);
            // The byte at file offset i is uint8_t(i * 7), the pattern EntryBoundedByItsLimit
            // checks. Write failures are ignored.
            fs::writeAllAt(fd, piece.data(), size_t(std::min<uint64_t>(piece.size(), writes - at)), at);
        }
        fs::SaveOutcome r;
        r.ok = saveOk;
        r.error = saveOk ? "" : "broken runs";
        return r;
    }
    const VolumeView& view() const override { return volume; }
};

} // namespace

TEST(PreviewText, EncodingsAndBinary) {
    // Builds UTF-16 forms of "Hello\r\n" by pairing each char with a zero byte: little-endian
    // after an FF FE mark, big-endian after FE FF, and little-endian with no mark.
    std::string utf16le = std::string("\xff\xfe", 2), utf16be = std::string("\xfe\xff", 2), bare16;
    for (char c : std::string("Hello\r\n")) {
        utf16le += std::string{c, '\0'};
        utf16be += std::string{'\0', c};
        bare16 += std::string{c, '\0'};
    }
    std::string random;
    // Unsigned multiplication wraps and the shift keeps middle bits, giving 4096 varied bytes that
    // must not pass for text.
    for (int i = 0; i < 4096; ++i)
        random += char((i * 2654435761u) >> 13);
    struct Case {
        const char* label;
        std::string bytes;
        TextEncoding encoding;
        size_t bom;
    } cases[] = {
        {"empty", "", TextEncoding::Utf8, 0},
        {"ASCII", "plain text\n\twith a tab\r\n", TextEncoding::Utf8, 0},
        {"UTF-8",
         "Gr\xc3\xbc\xc3\x9f"
         "e \xe2\x80\x94 \xf0\x9f\x99\x82\n",
         TextEncoding::Utf8, 0},
        {"UTF-8 cut in a character", "abc \xe2\x80", TextEncoding::Utf8, 0},
        {"UTF-8 mark", "\xef\xbb\xbfmarked", TextEncoding::Utf8, 3},
        {"UTF-16LE mark", utf16le, TextEncoding::Utf16LE, 2},
        {"UTF-16BE mark", utf16be, TextEncoding::Utf16BE, 2},
        {"UTF-16LE without a mark", bare16, TextEncoding::Utf16LE, 0},
        {"Latin-1",
         "Gr\xfc\xdf"
         "e, \xe7"
         "a va? \xa9 2026\n",
         TextEncoding::Latin1, 0},
        {"a NUL", std::string("text\0more", 9), TextEncoding::NotText, 0},
        {"controls", std::string(50, '\x01') + std::string(50, 'a'), TextEncoding::NotText, 0},
        {"random bytes", random, TextEncoding::NotText, 0},
        {"overlong UTF-8 and a NUL", std::string("\xc0\xaf\0", 3), TextEncoding::NotText, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The guess reports the encoding and how many leading mark bytes to skip; an empty input
        // counts as UTF-8 with no mark.
        TextGuess g = guessText(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
        EXPECT_EQ(g.encoding, c.encoding);
        EXPECT_EQ(g.bomBytes, c.bom);
    }
}

TEST(PreviewText, HexDumpLines) {
    std::vector<uint8_t> d = bytesOf("Hello, hex view!\x01\xff");
    // Each line holds an eight-digit hex offset, up to 16 bytes with an extra gap after the
    // eighth, and a column with '.' for unprintable bytes. The 18-byte input fills one line and
    // leaves 2 bytes at offset 0x10, padded so the column lines up.
    EXPECT_EQ(hexDump(d.data(), d.size()),
              "00000000  48 65 6c 6c 6f 2c 20 68  65 78 20 76 69 65 77 21  |Hello, hex view!|\n"
              "00000010  01 ff                                             |..|\n");
    EXPECT_EQ(hexDump(d.data(), 0), "");
}

// Whatever the parser writes, the preview holds at most its limit, and its first bytes.
TEST(PreviewRead, EntryBoundedByItsLimit) {
    OneFileParser parser;
    fs::RunControl control;
    // The longer case has a failed save yet expects no error, because the preview stops at its
    // limit. The failed-save case expects the full size with an error.
    struct Case {
        const char* label;
        uint64_t size, writes, limit;
        bool saveOk;
        size_t expected;
        bool error;
    } cases[] = {
        {"shorter than the limit", 3000, 3000, 65536, true, 3000, false},
        {"longer: cut at the limit", 300000, 300000, 65536, false, 65536, false},
        {"a parser writing past the size", 3000, 300000, 65536, true, 3000, false},
        {"a failed save", 3000, 1000, 65536, false, 3000, true},
        {"empty", 0, 0, 65536, true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        parser.writes = c.writes;
        parser.saveOk = c.saveOk;
        // In every case the data length is the smaller of size and limit. With size 3000 and
        // 300000 bytes written, the preview holds 3000 bytes.
        PreviewBytes p = readEntryPreview(parser, 1, c.size, c.limit, control);
        ASSERT_EQ(p.data.size(), c.expected);
        EXPECT_EQ(p.fileSize, c.size);
        EXPECT_EQ(!p.error.empty(), c.error) << p.error;
        // Only bytes the parser actually wrote follow the pattern. In the failed-save case bytes
        // 1000 to 2999 are not checked.
        for (size_t i = 0; i < std::min<size_t>(p.data.size(), c.writes); ++i)
            ASSERT_EQ(p.data[i], uint8_t(i * 7)) << i;
    }
}

TEST(PreviewRead, RangeBoundedUnreadableCountedAndStoppable) {
    std::vector<uint8_t> disk(3 << 20);
    // iota on uint8_t wraps, so the byte at offset k is k mod 256; offset 1000 holds
    // uint8_t(1000).
    std::iota(disk.begin(), disk.end(), uint8_t(0));
    MemoryReadSeek reader(disk);
    VolumeView view(reader);
    fs::RunControl control;
    // Data is cut to kPreviewTextBytes, but fileSize still reports the whole 2 MiB range.
    PreviewBytes p = readRangePreview(view, 1000, 2 << 20, kPreviewTextBytes, control);
    ASSERT_EQ(p.data.size(), kPreviewTextBytes);
    EXPECT_EQ(p.data[0], uint8_t(1000));
    EXPECT_EQ(p.fileSize, uint64_t(2 << 20));
    // The medium ends early: what lies past it is zeros, counted.
    reader.limit = 2048;
    p = readRangePreview(view, 1024, 4096, kPreviewTextBytes, control);
    ASSERT_EQ(p.data.size(), 4096u);
    EXPECT_EQ(p.unreadableBytes, 3072u);
    EXPECT_EQ(p.data[1023], uint8_t(2047));
    EXPECT_EQ(p.data[1024], 0);
    // Past the volume's end: nothing.
    EXPECT_TRUE(readRangePreview(view, 5 << 20, 100, 100, control).data.empty());
    // A stopped read says so.
    std::atomic<bool> stop{true};
    // The flag is already set when reading starts, so the read must report that it was stopped.
    control.stop = &stop;
    EXPECT_TRUE(readRangePreview(view, 0, 100, 100, control).stopped);
}
