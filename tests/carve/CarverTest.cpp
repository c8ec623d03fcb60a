// The carving engine on small byte images: matching, end signatures, size fields, bounds.
#include "carve/Carver.h"
#include "carve/Formats.h"
#include "carve/RawSave.h"
#include "Fixtures.h"
#include "disk/MemoryReadSeek.h"

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <zlib.h>

using namespace velmora;
using namespace velmora::carve;

namespace {

SignatureType type(std::string ext, std::vector<uint8_t> start, std::vector<uint8_t> end = {}) {
    SignatureType t;
    t.extension = ext;
    t.category = "Test";
    t.start = std::move(start);
    t.end = std::move(end);
    return t;
}

void put(std::vector<uint8_t>& image, size_t at, const std::vector<uint8_t>& bytes) {
    std::copy(bytes.begin(), bytes.end(), image.begin() + long(at));
}

struct Run {
    std::vector<CarvedFile> files;
    CarveSummary summary;
};

Run carveImage(std::vector<uint8_t> image, const std::vector<SignatureType>& types, size_t chunk = 1 << 20) {
    MemoryReadSeek reader(std::move(image));
    VolumeView view(reader);
    Carver carver(types);
    CarveOptions options;
    options.chunkBytes = chunk;
    carver.setOptions(options);
    Run r;
    r.summary = carver.carve(view, {});
    r.files = carver.results();
    return r;
}

const std::vector<uint8_t> kStart = {0xAB, 0xCD, 0xEF};
const std::vector<uint8_t> kEnd = {0x11, 0x22, 0x33, 0x44};

} // namespace

// End signatures are found at any byte, also when they straddle two reads; the length runs
// to the end signature's last byte.
TEST(Carver, EndSignatureAtAnyByteAcrossChunks) {
    struct Case {
        size_t start, end, chunk;
    };
    const Case cases[] = {
        {1024, 3001, 1 << 20},   // not sector-aligned
        {512, 4094, 4096},       // straddles the first chunk boundary
        {8192, 8192 + 4096 * 3 - 1, 4096},  // two chunks later, straddling again
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> image(64 * 1024, 0);
        put(image, c.start, kStart);
        put(image, c.end, kEnd);
        auto r = carveImage(image, {type("abc", kStart, kEnd)}, c.chunk);
        ASSERT_EQ(r.files.size(), 1u) << c.end;
        EXPECT_EQ(r.files[0].volumeOffset, c.start);
        EXPECT_EQ(r.files[0].length, c.end + kEnd.size() - c.start);
        EXPECT_FALSE(r.files[0].validated);
        EXPECT_EQ(r.files[0].name(), std::to_string(c.end) + " .abc");
    }
}

TEST(Carver, MatchingRules) {
    std::vector<uint8_t> image(64 * 1024, 0);
    // Wildcard 0x2A matches any byte; a one-byte signature never matches; starts count only
    // on sector boundaries.
    put(image, 0, {0x10, 0x77, 0x30});
    put(image, 1000, {0x10, 0x55, 0x30});
    put(image, 2048, {0x10, 0x66, 0x30});
    put(image, 4096, {0x99});
    SignatureType wild = type("wld", {0x10, 0x2A, 0x30});
    wild.approxSize = 100;
    SignatureType one = type("one", {0x99});
    one.approxSize = 100;
    auto r = carveImage(image, {wild, one});
    ASSERT_EQ(r.files.size(), 2u);
    EXPECT_EQ(r.files[0].volumeOffset, 0u);
    EXPECT_EQ(r.files[1].volumeOffset, 2048u);
    EXPECT_EQ(r.files[1].length, 100u);

    // Two starts then one end: one file from the later start. An end with nothing pending
    // is ignored. The approximate size caps a file whose end lies further away.
    std::vector<uint8_t> big(8 << 20, 0);
    put(big, 512, kStart);
    put(big, 1536, kStart);
    put(big, 3000, kEnd);
    put(big, 6000, kEnd);
    put(big, 1 << 20, kStart);
    put(big, (1 << 20) + 5 * 1000 * 1000, kEnd);
    SignatureType capped = type("cap", kStart, kEnd);
    capped.approxSize = 2097152;
    r = carveImage(big, {capped});
    ASSERT_EQ(r.files.size(), 3u);
    EXPECT_EQ(r.files[0].volumeOffset, 1536u);
    EXPECT_EQ(r.files[0].length, 3000 + 4 - 1536u);
    EXPECT_EQ(r.files[1].volumeOffset, 512u);  // the first start was still waiting
    EXPECT_EQ(r.files[1].length, 6000 + 4 - 512u);
    EXPECT_EQ(r.files[2].volumeOffset, 1u << 20);
    EXPECT_EQ(r.files[2].length, 2097152u);

    // The same types loaded twice: the later copies never win.
    r = carveImage(image, {wild, wild});
    ASSERT_EQ(r.files.size(), 2u);
    EXPECT_EQ(r.files[0].typeId, 0);
    EXPECT_EQ(r.files[1].typeId, 0);
}

TEST(Carver, SizeFields) {
    struct Case {
        const char* what;
        int width;
        uint64_t value;
        bool includesHeader;
        int headerSize;
        int64_t approx;
        uint64_t expected;  // 0: no file
    };
    const Case cases[] = {
        {"1 byte", 1, 200, true, 0, 0, 200},
        {"2 bytes, header added", 2, 40000, false, 16, 0, 40016},
        {"3 bytes", 3, 0x012345, true, 16, 0, 0x012345},
        {"4 bytes, approximate size 0 does not reject", 4, 100000, true, 0, 0, 100000},
        {"4 bytes, capped by the approximate size", 4, 100000, true, 0, 50000, 50000},
        {"8 bytes", 8, 0x0000000100000000ull >> 12, true, 0, 0, 0x0000000100000000ull >> 12},
        {"size 0", 4, 0, true, 0, 0, 0},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> image(4 << 20, 0);
        put(image, 4096, {0x5A, 0xA5, 0x5A});
        for (int i = 0; i < c.width; ++i)
            image[4096 + 6 + size_t(i)] = uint8_t(c.value >> (8 * i));
        // A second start inside the first file is not tested; one after its end is.
        put(image, 4096 + 1024, {0x5A, 0xA5, 0x5A});
        image[4096 + 1024 + 6] = 7;
        SignatureType t = type("siz", {0x5A, 0xA5, 0x5A});
        t.sizeOffset = 6;
        t.sizeBytes = c.width;
        t.sizeIncludesHeader = c.includesHeader;
        t.headerSize = c.headerSize;
        t.approxSize = c.approx;
        auto r = carveImage(image, {t});
        if (c.expected == 0) {
            ASSERT_EQ(r.files.size(), 1u) << c.what;  // only the second start
            EXPECT_EQ(r.files[0].volumeOffset, 4096u + 1024) << c.what;
            continue;
        }
        ASSERT_GE(r.files.size(), 1u) << c.what;
        EXPECT_EQ(r.files[0].volumeOffset, 4096u) << c.what;
        EXPECT_EQ(r.files[0].length, std::min<uint64_t>(c.expected, image.size() - 4096)) << c.what;
        bool innerFound = r.files.size() > 1 && r.files[1].volumeOffset == 4096u + 1024;
        EXPECT_EQ(innerFound, c.expected < 1024) << c.what;
    }
}

namespace {

// A medium whose bytes in [badFrom, badTo) cannot be read.
class FailingReader final : public readWriteInterface {
public:
    FailingReader(std::vector<uint8_t> bytes, uint64_t badFrom, uint64_t badTo)
        : data_(std::move(bytes)), badFrom_(badFrom), badTo_(badTo) {
        length = data_.size();
    }
    bool open(const std::string&) override { return true; }
    bool seek(uint32_t low, int32_t high, int origin) override {
        if (origin != 0)
            return false;
        pos_ = (uint64_t(uint32_t(high)) << 32 | low) + uint64_t(baseOffset);
        return true;
    }
    using readWriteInterface::seek;
    bool read(void* destination, uint32_t count) override {
        if (pos_ < badTo_ && pos_ + count > badFrom_)
            return false;
        if (pos_ + count > data_.size())
            return false;
        std::memcpy(destination, data_.data() + pos_, count);
        return true;
    }

private:
    std::vector<uint8_t> data_;
    uint64_t badFrom_, badTo_, pos_ = 0;
};

} // namespace

// Unreadable sectors are zeros: the signature of an earlier chunk is never seen again at the
// same place of an unreadable one.
TEST(Carver, UnreadableSectorsAreZeros) {
    const size_t chunk = 64 * 1024;
    std::vector<uint8_t> image(4 * chunk, 0);
    put(image, 512, kStart);
    put(image, chunk + 512, kStart);  // in the unreadable range: never seen
    SignatureType t = type("abc", kStart);
    t.approxSize = 1000;
    FailingReader reader(image, chunk, chunk + 4096);
    VolumeView view(reader);
    Carver carver({t});
    CarveOptions options;
    options.chunkBytes = chunk;
    carver.setOptions(options);
    auto summary = carver.carve(view, {});
    ASSERT_EQ(carver.results().size(), 1u);
    EXPECT_EQ(carver.results()[0].volumeOffset, 512u);
    EXPECT_EQ(summary.unreadableBytes, 4096u);
    EXPECT_EQ(summary.bytesScanned, image.size());

    // A view shorter than the medium: nothing past its end is read or found, files end at it.
    MemoryReadSeek memory(image);
    VolumeView part(memory, 0, 700);
    Carver c2({t});
    c2.carve(part, {});
    ASSERT_EQ(c2.results().size(), 1u);
    EXPECT_EQ(c2.results()[0].length, 700u - 512);

    // An empty medium's view has no end: nothing is scanned (instead of 2^64 bytes).
    MemoryReadSeek empty;
    auto none = c2.carve(VolumeView(empty), {});
    EXPECT_EQ(none.bytesScanned, 0u);
    EXPECT_TRUE(c2.results().empty());
}

TEST(Carver, StopKeepsWhatWasFoundAndFiltersApply) {
    std::vector<uint8_t> image(1 << 20, 0);
    for (size_t at = 0; at < image.size(); at += 4096)
        put(image, at, kStart);
    SignatureType t = type("abc", kStart);
    t.approxSize = 100;
    MemoryReadSeek reader(image);
    VolumeView view(reader);
    Carver carver({t});
    carver.setFoundCallback([&](const CarvedFile&, size_t index) {
        if (index == 9)
            carver.stopRequested = true;
    });
    auto summary = carver.carve(view, {});
    EXPECT_TRUE(summary.stopped);
    EXPECT_EQ(carver.results().size(), 10u);
    EXPECT_EQ(carver.categoryCount("Test"), 10u);

    Carver filtered({t});
    CarveOptions options;
    options.minimumSize = 101;
    filtered.setOptions(options);
    filtered.carve(view, {});
    EXPECT_TRUE(filtered.results().empty());
    options.minimumSize = 0;
    options.extensions = {"ABC"};
    filtered.setOptions(options);
    filtered.carve(view, {});
    EXPECT_EQ(filtered.results().size(), 256u);
    options.extensions = {"png"};
    filtered.setOptions(options);
    filtered.carve(view, {});
    EXPECT_TRUE(filtered.results().empty());
}

// Where a PDF ends: after the last "%%EOF" that more of the document follows, and one line end.
TEST(Carver, PdfEnd) {
    const std::pair<std::string, size_t> cases[] = {
        {"%PDF-1.4\n1 0 obj\n<<>>\nendobj\n%%EOF\n\nzz", 35},
        {"%PDF-1.4\n1 0 obj\n<<>>\nendobj\n%%EOF\r\n\r\nzz", 36},
        {"%PDF-1.4\n%%EOF\n2 0 obj\n<<>>\nendobj\nxref\n%%EOF\nzz", 46},  // an update after the first end
        {"%PDF-1.4\n1 0 obj\n<<>>\nendobj\n", 0},  // no end at all
    };
    for (const auto& [text, length] : cases) {
        std::vector<uint8_t> image(4096, 0x7F);
        std::copy(text.begin(), text.end(), image.begin() + 512);
        auto r = carveImage(image, defaultSignatures());
        if (length == 0) {
            EXPECT_TRUE(r.files.empty()) << text;
            continue;
        }
        ASSERT_EQ(r.files.size(), 1u) << text;
        EXPECT_EQ(r.files[0].length, length) << text;
        EXPECT_TRUE(r.files[0].validated);
    }
}

// A gzip member ends where its deflate stream ends, plus its trailer; a damaged stream or a
// trailer that does not match what it inflates to is no gzip file.
TEST(Carver, GzipEndsAfterItsStreamAndTrailer) {
    std::vector<uint8_t> text(20000);
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = uint8_t("gzip walks its own stream "[i % 26]);
    std::vector<uint8_t> gz(text.size() + 64);
    {
        z_stream z{};
        ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, MAX_WBITS + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
        z.next_in = text.data();
        z.avail_in = uInt(text.size());
        z.next_out = gz.data();
        z.avail_out = uInt(gz.size());
        ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
        gz.resize(z.total_out);
        deflateEnd(&z);
    }
    enum Damage { None, Stream, Length };
    for (Damage damage : {None, Stream, Length}) {
        SCOPED_TRACE(int(damage));
        std::vector<uint8_t> image(8192, 0x7F);
        std::copy(gz.begin(), gz.end(), image.begin() + 1024);
        if (damage == Stream)
            image[1024 + 12] ^= 0xFF;
        if (damage == Length)
            image[1024 + gz.size() - 1] ^= 0x01;
        auto r = carveImage(image, defaultSignatures());
        if (damage != None) {
            EXPECT_TRUE(r.files.empty());
            continue;
        }
        ASSERT_EQ(r.files.size(), 1u);
        EXPECT_EQ(r.files[0].volumeOffset, 1024u);
        EXPECT_EQ(r.files[0].length, gz.size());
        EXPECT_TRUE(r.files[0].validated);
    }
}

// Category and extension texts of user types become single safe names below the chosen
// folder, and each file is written at its found length (not rounded up to whole sectors).
TEST(RawSave, SafeNamesAndFoundLength) {
    std::vector<uint8_t> image(8192);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i * 7);
    MemoryReadSeek reader(image);
    VolumeView view(reader);
    CarvedFile f;
    f.volumeOffset = 512;
    f.length = 1000;
    f.matchOffset = 512;
    f.extension = "a/b";
    f.category = " ../../up ";
    velmora::test::TempDir out;
    auto saved = saveCarved(view, {f}, out.path(), {});
    ASSERT_EQ(saved.saved, 1u);
    auto path = saved.savedAs[0];
    EXPECT_EQ(path.parent_path().parent_path(), out.path() / kRawFolderName);
    EXPECT_EQ(path.parent_path().filename().string(), ".._.._up (1)");
    EXPECT_EQ(path.filename().string().find('/'), std::string::npos);
    EXPECT_EQ(std::filesystem::file_size(path), 1000u);
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> got(std::istreambuf_iterator<char>(in), {});
    EXPECT_TRUE(std::equal(got.begin(), got.end(), image.begin() + 512));
}

// Types not asked for are not tested at all: a file of one inside another type's skipped
// range is found only when the other is left out.
TEST(Carver, TypesNotAskedForAreNotSearched) {
    std::vector<uint8_t> image(64 * 1024, 0);
    put(image, 0, {0xAA, 0xAA});
    put(image, 1024, {0xBB, 0xBB});
    SignatureType outer = type("aaa", {0xAA, 0xAA});
    outer.approxSize = 4096;
    outer.skipSize = 8192;
    SignatureType inner = type("bbb", {0xBB, 0xBB});
    inner.approxSize = 100;
    for (const auto& [asked, expected] : std::vector<std::pair<std::vector<std::string>, std::vector<uint64_t>>>{
             {{}, {0}}, {{"BBB"}, {1024}}, {{"aaa"}, {0}}, {{"zzz"}, {}}}) {
        MemoryReadSeek reader(image);
        VolumeView view(reader);
        Carver carver({outer, inner});
        CarveOptions options;
        options.extensions = asked;
        carver.setOptions(options);
        carver.carve(view, {});
        std::vector<uint64_t> got;
        for (const auto& f : carver.results())
            got.push_back(f.volumeOffset);
        EXPECT_EQ(got, expected) << (asked.empty() ? "all" : asked[0]);
    }
}

namespace {

std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

} // namespace

// Bytes that begin like a file of a built-in type but are not one give no file of it.
TEST(Carver, WrongStartsAreRejected) {
    std::vector<uint8_t> flacInfo = bytesOf("fLaC");
    // STREAMINFO: blocks 4096, 44.1 kHz, stereo, 16 bits; then a frame header with a bad CRC-8.
    const uint8_t info[] = {0x80, 0, 0, 34, 0x10, 0x00, 0x10, 0x00, 0, 0, 0, 0, 0, 0, 0x0A, 0xC4, 0x42, 0xF0,
                            0, 0, 0, 0, 0,    0, 0, 0, 0,    0,    0, 0, 0, 0, 0, 0,    0,    0,    0,    0};
    flacInfo.insert(flacInfo.end(), std::begin(info), std::end(info));
    for (uint8_t b : {0xFF, 0xF8, 0xC9, 0x18, 0x00, 0x77})
        flacInfo.push_back(b);
    std::vector<uint8_t> mp3 = {0xFF, 0xFB, 0x90, 0x64};  // one good frame header, then no chain
    mp3.resize(417, 0x55);
    for (uint8_t b : {0xFF, 0xFB, 0x90, 0x64})
        mp3.push_back(b);
    mp3.resize(834 + 4, 0x55);
    std::vector<uint8_t> xcf = bytesOf(std::string("gimp xcf v011\0", 14));
    // 100 x 80, RGB, 8 bits; then a property whose length runs off the volume.
    for (uint8_t b : {0, 0, 0, 100, 0, 0, 0, 80, 0, 0, 0, 0, 0, 0, 0, 150, 0, 0, 0, 17, 0x7F, 0, 0, 0})
        xcf.push_back(b);
    const std::pair<const char*, std::vector<uint8_t>> cases[] = {
        {"ppm larger than the volume", bytesOf("P6\n4000 4000\n255\n")},
        {"ppm without a height", bytesOf("P6\n120 x\n255\n")},
        {"plain pgm sample above its maximum", bytesOf("P2\n2 1\n15\n3 16\n")},
        {"pam without its end line", bytesOf("P7\nWIDTH 2\nHEIGHT 2\nDEPTH 3\nMAXVAL 255\nWHAT 1\n")},
        {"xcf property longer than the volume", xcf},
        {"mp3 frames that do not chain", mp3},
        {"flac frame header with a bad CRC", flacInfo},
        {"flac without stream info", bytesOf(std::string("fLaC\x01\x00\x00\x10", 8))},
        {"rtf that never closes", bytesOf("{\\rtf1\\ansi {\\b bold} text")},
        {"rtf holding a NUL", bytesOf(std::string("{\\rtf1 a\0b}", 11))},
        {"#! without a path", bytesOf("#!hello world\n")},
        {"#! line that never ends", std::vector<uint8_t>(300, '#')},
    };
    for (const auto& [what, bytes] : cases) {
        std::vector<uint8_t> image(64 * 1024, 0);
        put(image, 4096, bytes);
        auto r = carveImage(image, defaultSignatures(), 64 * 1024);
        EXPECT_TRUE(r.files.empty()) << what << ": " << (r.files.empty() ? "" : r.files[0].extension);
    }
}

// Text: a sector of text that no signature claims starts a file; it ends at the last text byte,
// except that a few text bytes after the last line end followed by more non-zero bytes are
// what lay after it.
TEST(Carver, TextFilesEndWithTheirText) {
    std::string body;
    for (int i = 0; body.size() < 1500; ++i)
        body += "line " + std::to_string(i) + " \xC3\xA9t\xC3\xA9\n";
    // Plain ASCII is taken sixteen bytes at a time: a line end that closes such a piece must
    // still be the last one found.
    std::string ascii;
    for (int i = 0; ascii.size() < 1500; ++i)
        ascii += "plain line " + std::to_string(i * 7) + "\n";
    ascii.insert(ascii.size() - 1, (16 - ascii.size() % 16) % 16, 'x');
    struct Case {
        const char* what;
        std::string text;
        std::vector<uint8_t> after;
        size_t expected;  // 0: no file
        const char* ext;
    };
    const Case cases[] = {
        {"line end, then zeros", body, {0, 0}, body.size(), "txt"},
        {"a last line without its end, then zeros", body + "end", {0}, body.size() + 3, "txt"},
        {"stray text bytes, then other bytes", body + "Q!", {0x90, 0x00}, body.size(), "txt"},
        {"ascii, stray text bytes, then other bytes", ascii + "Q!", {0x90, 0x00}, ascii.size(), "txt"},
        {"ascii, a short line with a tab, then other bytes", ascii + "\tab", {0x90}, ascii.size(), "txt"},
        {"an open UTF-8 sequence is not text", body + "\xC3", {0x41, 0x00}, body.size(), "txt"},
        {"xml", "<?xml version=\"1.0\"?>\n" + body, {0}, body.size() + 22, "xml"},
        {"script", "#!/usr/bin/env python3\nprint(1)\n", {0}, 32, "py"},
        {"under a sector of text", body.substr(0, 400), {0}, 0, ""},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> image(16 * 1024, 0);
        put(image, 2048, bytesOf(c.text));
        put(image, 2048 + c.text.size(), c.after);
        auto r = carveImage(image, defaultSignatures());
        if (c.expected == 0) {
            EXPECT_TRUE(r.files.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(r.files.size(), 1u) << c.what;
        EXPECT_EQ(r.files[0].volumeOffset, 2048u) << c.what;
        EXPECT_EQ(r.files[0].length, c.expected) << c.what;
        EXPECT_EQ(r.files[0].extension, c.ext) << c.what;
        EXPECT_EQ(r.files[0].category, "Text") << c.what;
    }
}

// The quick test run on every sector before the text test must never turn away a sector the
// text test takes: every byte value, alone or opening a UTF-8 sequence, where the quick test
// looks.
TEST(Carver, QuickTextTestKeepsEveryTextSector) {
    for (int value = 0; value < 256; ++value)
        for (size_t at : {size_t(0), size_t(7), size_t(15), size_t(16), size_t(31), size_t(32)}) {
            std::vector<uint8_t> sector(512, 'a');
            sector[at] = uint8_t(value);
            for (size_t k = 1; k <= 3; ++k)  // continuation bytes for a lead byte
                if (value >= 0xC2 && value <= 0xF4 && k <= size_t(value >= 0xF0 ? 3 : value >= 0xE0 ? 2 : 1))
                    sector[at + k] = 0x80;
            if (isTextSector(sector.data(), sector.size())) {
                EXPECT_TRUE(mayBeText(sector.data())) << "byte " << value << " at " << at;
            }
        }
}

// A walker's search for a marker finds its first place, also where it straddles two pieces,
// lies at the very end of what may be read, or only its first bytes are there.
TEST(Carver, WalkerSearchFindsTheFirstPlace) {
    std::vector<uint8_t> image(3 * 4096);
    uint32_t x = 7;
    for (auto& b : image) {
        x = x * 1103515245 + 12345;
        b = uint8_t('A' + (x >> 16) % 3);  // "AB" occurs often, "ABCAB" seldom
    }
    std::memcpy(image.data() + image.size() - 5, "%%EOF", 5);
    std::memcpy(image.data() + 2043, "ACBACBACBAC", 11);
    std::memcpy(image.data() + 3700, "%%EOF", 5);
    std::memcpy(image.data() + 3983, "ACBACBACBAC", 11);
    MemoryReadSeek reader(image);
    VolumeView view(reader);
    PieceCache cache(view, 1024);
    const std::string patterns[] = {"AB", "ABC", "BCA", "CCCC", "%%EOF", "ABCABCAB", "ACBACBACBAC"};
    for (uint64_t start : {uint64_t(0), uint64_t(1000), uint64_t(1021)}) {
        std::vector<uint64_t> limits = {image.size() - start};
        for (uint64_t l = 2984; l <= 3004; ++l)  // the marker at 3983 ends past some, at the end of others
            limits.push_back(l);
        for (uint64_t limit : limits)
            for (const auto& pattern : patterns)
                for (uint64_t from : {uint64_t(0), uint64_t(5), uint64_t(1023), uint64_t(2040), uint64_t(2500)}) {
                    WalkSource s(cache, start, limit);
                    std::optional<uint64_t> want;
                    for (uint64_t k = from; k + pattern.size() <= limit; ++k)
                        if (std::memcmp(image.data() + start + k, pattern.data(), pattern.size()) == 0) {
                            want = k;
                            break;
                        }
                    EXPECT_EQ(s.find(from, limit, pattern.data(), pattern.size()), want)
                        << pattern << " from " << from << " in " << start << "+" << limit;
                }
    }
}
