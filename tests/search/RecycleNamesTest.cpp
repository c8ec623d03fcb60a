/*
 * Tests the recovery of deleted files' former names from Recycle Bin index files, at three levels.
 * The first is the byte parser scan::formerNameFromIndex, fed hand-built version 1 and version 2
 * index buffers. The second is scan::RecycledNames wrapped around a scanned parser for real NTFS,
 * FAT32 and exFAT images. The third is the command-line list and recover commands. The helpers at
 * the top assemble index buffers byte by byte, so each case can place or omit the NUL, the count
 * and the padding.
 */
#include "Fixtures.h"
#include "VolumeTestSupport.h"

#include "disk/readWriteInterface.h"
#include "fs/registry/ParserRegistry.h"
#include "scan/RecycleNames.h"

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>

using namespace velmora;

namespace {

// Encodes each UTF-16 code unit as two bytes, low byte first. A surrogate pair therefore stays as
// two separate units, four bytes.
std::vector<uint8_t> utf16(const std::u16string& s) {
    std::vector<uint8_t> out;
    for (char16_t c : s) {
        out.push_back(uint8_t(c));
        out.push_back(uint8_t(c >> 8));
    }
    return out;
}

// Builds a 24-byte zero header whose first 8 bytes hold the version, little-endian. For version 2
// the bytes are 02 00 00 00 00 00 00 00, followed by 16 zeros.
std::vector<uint8_t> header(int64_t version) {
    std::vector<uint8_t> h(24, 0);
    for (int i = 0; i < 8; ++i)
        h[size_t(i)] = uint8_t(uint64_t(version) >> (8 * i));
    return h;
}

// Version 1: the path from byte 24 up to its NUL, padded to 520 bytes as Windows writes it.
std::vector<uint8_t> v1(const std::u16string& path, bool nul = true, size_t pad = 520) {
    auto b = header(1);
    auto p = utf16(path);
    // With nul false, nothing is added after the path and no padding is applied, so the buffer
    // ends mid-string. Passing pad 0 keeps the NUL but skips padding.
    if (nul)
        p.insert(p.end(), {0, 0});
    // Example: "plain.dat" gives 18 bytes plus 2 for the NUL, which is padded to 520. The buffer
    // is then 24 + 520 = 544 bytes.
    if (nul && p.size() < pad)
        p.resize(pad, 0);
    b.insert(b.end(), p.begin(), p.end());
    return b;
}

// Version 2: a character count (the NUL included) at byte 24, the path at 28.
std::vector<uint8_t> v2(const std::u16string& path, int64_t count = -1) {
    auto b = header(2);
    // A count of -1 stands for the correct count, the length plus one. "C:\x.txt" has 8 characters
    // and gets a count of 9. Any other count is written as given, to test wrong counts.
    uint32_t n = count < 0 ? uint32_t(path.size() + 1) : uint32_t(count);
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(n >> (8 * i)));
    auto p = utf16(path);
    b.insert(b.end(), p.begin(), p.end());
    // The NUL is always appended after the path, whatever count was written. A wrong count can
    // then be told apart from a missing terminator.
    b.insert(b.end(), {0, 0});
    return b;
}

// Wraps the call under test so that each case passes only a buffer.
std::optional<std::string> former(const std::vector<uint8_t>& b) { return scan::formerNameFromIndex(b.data(), b.size()); }

// Holds the reader with the parser, so the reader stays alive as long as the parser made from a
// view on it.
struct Volume {
    FileReadSeek reader;
    std::unique_ptr<fs::VolumeParser> parser;
};

} // namespace

// Each case pairs bytes with the name expected from them, or nullopt where no usable name can come
// out. A nullopt result covers unterminated or over-long strings, bad counts, names that are
// empty, "." or "..", and names containing a slash, a control character or a lone surrogate.
// Unknown versions and buffers too short for their header also give nullopt.
TEST(RecycleIndex, BothLayoutsAndNamesThatCannotBeUsed) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::optional<std::string> name;
    } cases[] = {
        {"v1", v1(u"C:\\Users\\ann\\Docs\\report.txt"), "report.txt"},
        {"v2", v2(u"C:\\Users\\ann\\Docs\\report.txt"), "report.txt"},
        {"v2 non-ASCII", v2(u"D:\\Фото\\отпуск.jpg"), "отпуск.jpg"},
        {"v2 surrogate pair", v2(u"C:\\a\\\U0001F600.png"), "\xF0\x9F\x98\x80.png"},
        {"no folder: the whole path", v1(u"plain.dat"), "plain.dat"},
        {"v1 up to the end with no NUL", v1(u"C:\\x\\cut.txt", false), std::nullopt},
        {"v2 count past the end", v2(u"C:\\x.txt", 5000), std::nullopt},
        {"v2 count over 32,767 characters", v2(u"C:\\x.txt", 40000), std::nullopt},
        {"v2 count of zero", v2(u"C:\\x.txt", 0), std::nullopt},
        {"empty name", v2(u"C:\\folder\\"), std::nullopt},
        {"..", v2(u"C:\\x\\.."), std::nullopt},
        {".", v1(u"C:\\x\\."), std::nullopt},
        {"slash inside", v2(u"C:\\x\\a/b.txt"), std::nullopt},
        {"control character", v1(u"C:\\x\\a\x01" u"b.txt"), std::nullopt},
        {"unpaired surrogate", v2(u"C:\\x\\a\xD800.txt"), std::nullopt},
        {"unknown version", [] { auto b = v2(u"C:\\x.txt"); b[0] = 3; return b; }(), std::nullopt},
        {"header only", header(2), std::nullopt},
        {"two bytes", {2, 0}, std::nullopt},
        {"nothing", {}, std::nullopt},
    };
    // The case label is streamed into each failure, so a failure names the failing case.
    for (const auto& c : cases)
        EXPECT_EQ(former(c.bytes), c.name) << c.what;
    // A v2 count that says the NUL comes later than the real one stops at the NUL.
    EXPECT_EQ(former(v2(u"C:\\a.txt", 9)), "a.txt");
    // The longest path allowed is read; one character more is not.
    std::u16string longest(32767, u'n');
    // Version 2 with 32767 characters writes a count of 32768, including the NUL, and the whole
    // name comes back. The UTF-8 of 32767 ASCII 'n' characters is 32767 bytes.
    EXPECT_EQ(former(v2(longest))->size(), 32767u);
    // Version 1 with 32768 characters, the NUL kept and no padding, must be rejected.
    EXPECT_EQ(former(v1(longest + u"n", true, 0)), std::nullopt);
}

// Index files written through the real drivers (ntfs-3g, mtools, exfat-fuse): the "$R" files
// are listed and saved under their former names, malformed index files leave their "$R" files
// as they were, and the index files keep their own names.
TEST(RecycleNames, RealVolumesListAndSaveFormerNames) {
    // Each fixture is built by a real file-system driver. The fsName is the parser kind to create,
    // and exFAT is registered as "FAT64".
    struct Case {
        const char* fixture;
        const char* fsName;
    } cases[] = {{"ntfs-recycle", "NTFS"}, {"fat-32-recycle", "FAT32"}, {"exfat-recycle", "FAT64"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        VELMORA_REQUIRE_FIXTURE(dir, c.fixture);
        Volume v;
        ASSERT_TRUE(v.reader.open((dir / "volume.img").string()));
        // The parser gets an empty options argument and a VolumeView over the open reader, so v
        // must outlive it.
        v.parser = fs::findParserKind(c.fsName)->create(VolumeView(v.reader), {});
        ASSERT_TRUE(test::scanned(*v.parser));
        // RecycledNames wraps the scanned parser with the renames that findRecycledNames found.
        // Three $R files per fixture get a former name.
        scan::RecycledNames named(*v.parser, scan::findRecycledNames(*v.parser));
        EXPECT_EQ(named.renamedCount(), 3u);
        auto listing = test::listing(named);
        test::TempDir out;
        std::ifstream manifest(dir / "manifest.tsv");
        std::string line;
        int rows = 0;
        // Each manifest.tsv line is a path, a tab, then the SHA-256 digest, read as the 64
        // characters after that tab.
        while (std::getline(manifest, line)) {
            ++rows;
            std::string path = line.substr(0, line.find('\t'));
            std::string sha = line.substr(path.size() + 1, 64);
            SCOPED_TRACE(path);
            auto it = listing.find(path);
            ASSERT_NE(it, listing.end());
            // Each file is saved to its own numbered name, so that two manifest rows never
            // overwrite each other's output.
            auto file = out.path() / std::to_string(rows);
            EXPECT_TRUE(test::saveToPath(named, file, it->second.ref).ok);
            EXPECT_EQ(test::sha256File(file), sha);
        }
        // The manifest holds eight files, and every one must be listed by the wrapper and saved
        // with a matching hash.
        EXPECT_EQ(rows, 8);
        for (const char* index : {"$IA1B2C3.txt", "$ID4E5F6.bin", "$IBAD001.txt"})
            EXPECT_TRUE(listing.count(std::string("$Recycle.Bin/S-1-5-21-1000/") + index)) << index;
        // A $R file with a good index file is listed only under its former name.
        EXPECT_FALSE(listing.count("$Recycle.Bin/S-1-5-21-1000/$RA1B2C3.txt"));
        // The wrapped parser itself is left as it was.
        EXPECT_TRUE(test::listing(*v.parser).count("$Recycle.Bin/S-1-5-21-1000/$RA1B2C3.txt"));
    }
}

TEST(RecycleNames, CliListAndRecoverUseFormerNames) {
    VELMORA_REQUIRE_FIXTURE(dir, "ntfs-recycle");
    // The image path is put in single quotes, because the shell sees it as part of a command line.
    const std::string img = "'" + (dir / "volume.img").string() + "'";
    std::string out;
    // stderr is dropped, and the exit status of the list command must be 0.
    ASSERT_EQ(test::run(std::string(VELMORA_CLI) + " list " + img + " 2>/dev/null", &out), 0);
    // A listing line is path, tab, type, tab, and so on. The renamed file shows its former name
    // with type "f".
    EXPECT_NE(out.find("$Recycle.Bin/S-1-5-21-1000/report.txt\tf\t-\t"), std::string::npos) << out;
    // This $R file keeps its own name in the listing, as a malformed index leaves it.
    EXPECT_NE(out.find("$Recycle.Bin/S-1-5-21-1000/$RBAD003.txt\tf\t"), std::string::npos) << out;
    test::TempDir dest;
    // The file is recovered by its former name. Its output path below --out repeats the in-volume
    // path.
    ASSERT_EQ(test::run(std::string(VELMORA_CLI) + " recover " + img + " --out '" + dest.path().string() +
                        "' '$Recycle.Bin/S-1-5-21-1000/отпуск.bin' 2>/dev/null"),
              0);
    std::string sha;
    std::ifstream manifest(dir / "manifest.tsv");
    std::string line;
    // The expected digest is taken from the manifest line that mentions the file, as the second
    // tab field.
    while (std::getline(manifest, line))
        if (line.find("отпуск.bin\t") != std::string::npos)
            sha = line.substr(line.find('\t') + 1, 64);
    EXPECT_EQ(test::sha256File(dest.path() / "$Recycle.Bin/S-1-5-21-1000/отпуск.bin"), sha);
}
