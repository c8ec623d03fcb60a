// Signature records as the settings editor writes them, appending, loading and the table we ship.
#include "carve/Signature.h"
#include "Fixtures.h"

#include <fstream>
#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::carve;

namespace {

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty vector, which the
// size assertions below then catch.
std::vector<uint8_t> fileBytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Truncates first, so each fixture file holds exactly the given bytes and nothing left from
// before.
void writeFile(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A record laid out by hand from the field table, independent of the encoder.
struct Expected {
    // Starts all zero, so any byte a case does not set must also be zero in the encoded record.
    std::array<uint8_t, kRecordBytes> b{};
    // Matches what the editor writes for blank fields: bytes 34..37 all 0xFF (a size offset of -1,
    // meaning no size field) and byte 33 at 0xFF, the index byte that appending later overwrites.
    Expected() {
        set32(34, uint32_t(-1));
        b[33] = 0xFF;
    }
    // Little-endian: set32(34, 12) gives the bytes 0C 00 00 00.
    void set32(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[at + i] = uint8_t(v >> (8 * i));
    }
    void set64(size_t at, uint64_t v) {
        for (int i = 0; i < 8; ++i)
            b[at + i] = uint8_t(v >> (8 * i));
    }
    // Writes each character's byte at an even offset, leaving the odd bytes zero, and stops after
    // maxChars characters; "abcde" with 4 gives only a, b, c, d.
    void wide(size_t at, const std::string& ascii, size_t maxChars) {
        for (size_t i = 0; i < ascii.size() && i < maxChars; ++i)
            b[at + 2 * i] = uint8_t(ascii[i]);
    }
};

} // namespace

// Each case lays out the expected record by hand and compares byte for byte, then checks that
// decoding and encoding again gives back the same array.
TEST(SignatureRecord, EditorWritesTheFieldTable) {
    struct Case {
        const char* what;
        EditorInput in;
        std::function<void(Expected&)> fill;
    };
    std::string sixty(60, 'c');
    // Inputs in order: extension, start bytes, end bytes, five number fields, a flag and the
    // category.
    const Case cases[] = {
        {"png with end signature and numbers",
         {"png", "89, 50,4E,47", "0x49,0x45,0x4E,0x44,0xAE,0x42,0x60,0x82", "0", "4", "8", "2097152", "3000000", true,
          "Images"},
         [](Expected& e) {
             e.wide(0, "png", 4);
             e.b[10] = 3;
             const uint8_t s[] = {0x89, 0x50, 0x4E, 0x47};
             std::copy(std::begin(s), std::end(s), &e.b[11]);
             const uint8_t en[] = {0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
             std::copy(std::begin(en), std::end(en), &e.b[21]);
             e.b[31] = 4;
             e.b[32] = 8;
             e.set32(34, uint32_t(-1));  // 0 typed: no size field
             e.set32(38, 4);
             e.set32(42, 8);
             e.b[46] = 1;
             // The fifth typed number lands at 51 and the fourth at 59, so the record's order
             // differs from the typing order.
             e.set64(51, 3000000);
             e.set64(59, 2097152);
             e.wide(67, "Images", 50);
         }},
        {"empty pieces skipped, offset kept, 0x prefix", {"jpg", "0x89,,0x50", "", "12", "", "", "", "", false, ""},
         [](Expected& e) {
             e.wide(0, "jpg", 4);
             e.b[10] = 3;
             e.b[11] = 0x89;
             e.b[12] = 0x50;
             // "0x89,,0x50" yields two bytes, so 2 goes in byte 31; byte 32 stays 0 because no end
             // was typed.
             e.b[31] = 2;
             e.set32(34, 12);
         }},
        {"unreadable hex is 0, only the low 8 bits", {"abcd", "GG,1FF", "", "", "", "", "", "", false, ""},
         [](Expected& e) {
             e.wide(0, "abcd", 4);
             e.b[10] = 4;
             // "GG" does not parse and becomes 0x00; "1FF" keeps only its low byte, 0xFF.
             e.b[11] = 0x00;
             e.b[12] = 0xFF;
             e.b[31] = 2;
         }},
        {"five letters keep four, length 5; category cut at 50",
         {"abcde", "1,2", "", "", "", "", "", "-5", false, sixty},
         [&](Expected& e) {
             e.wide(0, "abcd", 4);
             // Byte 10 keeps the typed length 5 although only four characters are stored.
             e.b[10] = 5;
             e.b[11] = 1;
             e.b[12] = 2;
             e.b[31] = 2;
             e.set64(51, uint64_t(int64_t(-5)));  // 32-bit, sign-extended
             e.wide(67, sixty, 50);
         }},
    };
    for (const auto& c : cases) {
        std::string message;
        auto record = recordFromEditor(c.in, &message);
        ASSERT_TRUE(record) << c.what;
        // Accepted input also reports this fixed text, so success checks the message too.
        EXPECT_EQ(message, "everything initialized well.....");
        Expected e;
        c.fill(e);
        auto got = encodeRecord(*record);
        for (size_t i = 0; i < kRecordBytes; ++i)
            EXPECT_EQ(got[i], e.b[i]) << c.what << ": byte " << i;
        // Decoding gives back the same bytes.
        auto again = decodeRecord(Bytes(got.data(), got.size()));
        ASSERT_TRUE(again);
        EXPECT_EQ(encodeRecord(*again), got) << c.what;
    }
}

TEST(SignatureRecord, EditorRefusals) {
    // ",,," is refused like an empty string because empty pieces are skipped; eleven pieces exceed
    // the ten bytes a signature may hold.
    const std::pair<EditorInput, const char*> cases[] = {
        {{"", "FF,D8"}, "extention length is zero.."},
        {{"jpg", ""}, "signature length is zero.."},
        {{"jpg", ",,,"}, "signature length is zero.."},
        {{"jpg", "1,2,3,4,5,6,7,8,9,A,B"}, "signature is longer than 10 bytes.."},
    };
    for (const auto& [in, text] : cases) {
        std::string message;
        EXPECT_FALSE(recordFromEditor(in, &message)) << text;
        EXPECT_EQ(message, text);
    }
}

TEST(SignatureFile, AppendsNeverTruncateAndIndexRecords) {
    test::TempDir dir;
    auto path = dir.path() / "FileSetting.txt";
    for (const char* ext : {"aaa", "bbb", "ccc"}) {
        auto r = recordFromEditor({ext, "41,42"});
        ASSERT_TRUE(r);
        ASSERT_TRUE(appendSignatureRecord(path, *r));
    }
    auto bytes = fileBytes(path);
    // Three records in 513 bytes: each record is 171 bytes.
    ASSERT_EQ(bytes.size(), 513u);
    // Appending writes each record's position into byte 33, replacing the 0xFF the editor leaves
    // there.
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(bytes[i * kRecordBytes + 33], i);
    auto loaded = loadSignatureFile(path);
    ASSERT_TRUE(loaded.ok());
    ASSERT_EQ(loaded.types.size(), 3u);
    EXPECT_EQ(loaded.types[2].extension, "ccc");
    EXPECT_EQ(loaded.types[2].id, 2);

    // An existing file of another kind of content is kept whole: the record goes after it.
    auto other = dir.path() / "other";
    writeFile(other, std::vector<uint8_t>(200, 0x55));
    ASSERT_TRUE(appendSignatureRecord(other, *recordFromEditor({"x", "41,42"})));
    auto ob = fileBytes(other);
    // 200 + 171 = 371: the old bytes stay whole and one record follows them.
    ASSERT_EQ(ob.size(), 371u);
    EXPECT_EQ(ob[199], 0x55);
    // The index counts whole records before the new one: 200 / 171 = 1.
    EXPECT_EQ(ob[200 + 33], 1);  // one whole record's worth was there
}

TEST(SignatureFile, BadFilesAndBadRecords) {
    test::TempDir dir;
    EXPECT_EQ(loadSignatureFile(dir.path() / "missing").error, "can not open file");
    // 170 bytes is one short of a record, so this file fails with a different error from the
    // missing one.
    writeFile(dir.path() / "short", std::vector<uint8_t>(170, 0));
    EXPECT_EQ(loadSignatureFile(dir.path() / "short").error, "not a valid file..");

    auto good = encodeRecord(*recordFromEditor({"jpg", "FF,D8,FF", "FF,D9", "", "", "", "", "", false, "Images"}));
    // Starts from a valid record, alters one field, and encodes it without the editor's checks.
    auto bad = [&](auto change) {
        auto r = *recordFromEditor({"bad", "41,42"});
        change(r);
        return encodeRecord(r);
    };
    // The altered records carry a 12-byte start, an 11-byte end, a 12-byte size field, a fifth
    // extension character, or a one-byte start; each must be skipped without ending the load.
    std::vector<std::array<uint8_t, kRecordBytes>> records = {
        good,
        bad([](SignatureRecord& r) { r.startLength = 12; }),
        bad([](SignatureRecord& r) { r.endLength = 11; }),
        bad([](SignatureRecord& r) { r.sizeBytes = 12; }),
        bad([](SignatureRecord& r) { r.extension[4] = 'e'; }),
        bad([](SignatureRecord& r) { r.startLength = 1; }),
        good,
    };
    std::vector<uint8_t> file;
    for (auto& r : records)
        file.insert(file.end(), r.begin(), r.end());
    file.push_back(0);  // a stray byte after the last record
    auto loaded = loadSignatureBytes(Bytes(file.data(), file.size()));
    ASSERT_TRUE(loaded.ok());
    ASSERT_EQ(loaded.types.size(), 2u);
    // The second good record sits seventh in the bytes but gets id 1: ids count accepted records,
    // not the stored index byte.
    EXPECT_EQ(loaded.types[1].id, 1);
    EXPECT_EQ(loaded.types[1].end, (std::vector<uint8_t>{0xFF, 0xD9}));
    // Six problems: one for each of the five altered records and one for the stray trailing byte.
    EXPECT_EQ(loaded.problems.size(), 6u);

    // The count comes from the length: 300 records load although the index byte wrapped.
    std::vector<uint8_t> many;
    for (int i = 0; i < 300; ++i) {
        auto r = *recordFromEditor({"r", "41,42"});
        // From 256 on, the index byte wraps to 0, so indexes repeat; the load must still give all
        // 300 types.
        r.index = uint8_t(i);
        auto b = encodeRecord(r);
        many.insert(many.end(), b.begin(), b.end());
    }
    EXPECT_EQ(loadSignatureBytes(Bytes(many.data(), many.size())).types.size(), 300u);
}

TEST(SignatureFile, ShippedTableAndItsFile) {
    const auto& table = defaultSignatures();
    ASSERT_GE(table.size(), 20u);
    std::set<std::string> categories;
    for (const auto& t : table)
        categories.insert(t.category);
    EXPECT_EQ(categories, (std::set<std::string>{"Archives", "Audio", "Databases", "Documents", "Images", "Text", "Video"}));
    // The file the build writes beside the programs loads back into the same types, the
    // format knowledge included.
    auto built = fileBytes(test::binaryDir() / "src/cli" / kDefaultSignatureFileName);
    // The file written beside the programs must equal the bytes generated in code, so an
    // out-of-date build output fails here.
    EXPECT_EQ(built, defaultSignatureFileBytes());
    auto loaded = loadSignatureBytes(Bytes(built.data(), built.size()));
    ASSERT_TRUE(loaded.ok());
    EXPECT_TRUE(loaded.problems.empty());
    ASSERT_EQ(loaded.types.size(), table.size());
    // Comparing format as well shows that the format knowledge survives the round trip through the
    // file.
    for (size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(loaded.types[i].extension, table[i].extension);
        EXPECT_EQ(loaded.types[i].start, table[i].start);
        EXPECT_EQ(loaded.types[i].format, table[i].format) << table[i].extension;
        EXPECT_EQ(loaded.types[i].approxSize, table[i].approxSize);
    }
}
