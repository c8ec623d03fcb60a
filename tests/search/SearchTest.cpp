/*
 * Tests name search: patterns are regular expressions matched without regard to letter case over
 * the code points of UTF-8 names, and undecodable bytes become replacement characters. The tests
 * then run searchTree over real NTFS and FAT32 images and the CLI search command. The helpers open
 * an image, look up the parser kind by file system name and scan it, then run a search from a root
 * shown as "ROOT" and collect each hit's shown path. The tree test checks the hits against the
 * full listing, so the result must agree with what a listing of the same volume holds.
 */
#include "Fixtures.h"
#include "VolumeTestSupport.h"

#include "disk/readWriteInterface.h"
#include "fs/common/OutputNames.h"
#include "fs/registry/ParserRegistry.h"
#include "scan/Search.h"

#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>

using namespace velmora;

namespace {

// The parser is built over a view of reader, so both are kept together in one heap object;
// returning it by pointer leaves the reader where the parser was built over it.
struct Volume {
    FileReadSeek reader;
    std::unique_ptr<fs::VolumeParser> parser;
};

// Null when the image cannot be opened, no parser kind has this file system name, or the scan
// fails; callers assert on the result.
std::unique_ptr<Volume> scannedVolume(const std::filesystem::path& image, const std::string& fsName) {
    auto v = std::make_unique<Volume>();
    if (!v->reader.open(image.string()))
        return nullptr;
    const fs::ParserKind* kind = fs::findParserKind(fsName);
    if (!kind)
        return nullptr;
    v->parser = kind->create(VolumeView(v->reader), {});
    if (!test::scanned(*v->parser))
        return nullptr;
    return v;
}

// Hits are collected in callback order; a pattern that fails to compile records a test failure and
// yields an empty list, and summary is filled only when given.
std::vector<std::string> searchPaths(fs::VolumeParser& parser, const std::string& pattern,
                                     scan::SearchSummary* summary = nullptr) {
    auto p = scan::NamePattern::compile(pattern);
    EXPECT_TRUE(p) << pattern;
    std::vector<std::string> out;
    if (!p)
        return out;
    auto s = scan::searchTree(parser, *p, "ROOT", [&](const scan::SearchHit& h) {
        out.push_back(h.shownPath);
        return true;
    });
    if (summary)
        *summary = s;
    return out;
}

// The unsigned char cast keeps bytes above 127 valid for tolower; in the default locale only ASCII
// letters fold, which is enough for "txt" and "bin".
std::string lower(std::string s) {
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

using Result = test::RunResult;

// Runs the built command-line tool through the shell and keeps its exit status, stdout and stderr
// apart.
Result cli(const std::string& args) { return test::runCapturing(std::string(VELMORA_CLI) + " " + args); }

} // namespace

TEST(NamePattern, RegularExpressionsOverUnicodeNames) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"jpg|png", "Holiday.JPG", true},
        {"jpg|png", "scan.Png", true},
        {"jpg|png", "notes.txt", false},
        {"a.b", "xaxby", true},          // "." is any character
        {"^rep", "report.txt", true},    // found anywhere, anchors still work
        {"^rep", "my report.txt", false},
        {"ФАЙЛ", "Ünïcödé_файл_文件.txt", true},  // letter case beyond ASCII
        {"ünïcödé", "ÜNÏCÖDÉ.doc", true},
        {"文件", "Ünïcödé_файл_文件.txt", true},
        {"^.{3}$", "файл", false},       // one character per code point, not per byte
        {"^.{4}$", "файл", true},
        {"😀", "emoji_😀_ok.txt", true},
    };
    for (const auto& c : cases) {
        auto p = scan::NamePattern::compile(c.pattern);
        ASSERT_TRUE(p) << c.pattern;
        EXPECT_EQ(p->matches(c.name), c.match) << c.pattern << " / " << c.name;
    }
    // Glob habits fail as expressions: "*" and "?" have nothing to repeat, "(" and "[a-" are
    // unclosed, and {2,1} is a reversed range; each must fail and give a reason.
    for (const char* bad : {"*.jpg", "?x", "(", "[a-", "a{2,1}"}) {
        std::string why;
        EXPECT_FALSE(scan::NamePattern::compile(bad, &why)) << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
}

TEST(NamePattern, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    EXPECT_EQ(scan::decodeUtf8("a\xC3\xA9z"), L"a\u00E9z");
    EXPECT_EQ(scan::decodeUtf8("\xF0\x9F\x98\x80"), std::wstring(1, wchar_t(0x1F600)));
    // Each byte of a rejected sequence becomes its own U+FFFD, so the overlong pair gives two and
    // the encoded surrogate three.
    EXPECT_EQ(scan::decodeUtf8("a\xFF" "b"), L"a\uFFFDb");
    EXPECT_EQ(scan::decodeUtf8("\xC0\xAF"), L"\uFFFD\uFFFD");       // overlong "/"
    EXPECT_EQ(scan::decodeUtf8("\xED\xA0\x80"), L"\uFFFD\uFFFD\uFFFD");  // a surrogate
    EXPECT_EQ(scan::decodeUtf8("x\xE2\x82"), L"x\uFFFD\uFFFD");    // cut short at the end
    // A name with such bytes can still be found by its readable part.
    EXPECT_TRUE(scan::NamePattern::compile("b$")->matches("a\xFF" "b"));
}

// Every file system is searched by the same walk: the same questions on NTFS and FAT32 volumes
// written by the real tools.
TEST(SearchTree, FindsFilesOfRealVolumesWithTheirPaths) {
    // The fixtures nest leaf.txt at different depths and keep the Unicode name in different
    // folders, so each case carries its own expected paths.
    struct Case {
        const char* fixture;
        const char* fsName;
        std::vector<std::string> unicodeHits;
        std::string deepPath;
    } cases[] = {
        {"ntfs-files", "NTFS", {"ROOT\\names\\Ünïcödé_файл_文件.txt"}, "ROOT\\docs\\deep\\a\\b\\c\\leaf.txt"},
        {"fat-32", "FAT32", {"ROOT\\Ünïcödé_файл_文件.txt"}, "ROOT\\docs\\deep\\a\\b\\leaf.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        VELMORA_REQUIRE_FIXTURE(dir, c.fixture);
        auto v = scannedVolume(dir / "volume.img", c.fsName);
        ASSERT_TRUE(v);
        fs::VolumeParser& parser = *v->parser;

        // An upper-case pattern finds the mixed-case name, showing case folding of Cyrillic and
        // accented letters on real directory entries.
        EXPECT_EQ(searchPaths(parser, "ÜNÏCÖDÉ_ФАЙЛ"), c.unicodeHits);
        auto leaf = searchPaths(parser, "^leaf\\.txt$");
        EXPECT_EQ(leaf, std::vector<std::string>{c.deepPath});

        // A folder whose name matches is a hit of its own.
        EXPECT_EQ(searchPaths(parser, "^deep$"), std::vector<std::string>{"ROOT\\docs\\deep"});

        // "txt|bin" lists exactly the files and folders the listing holds with either in their
        // name, in any letter case, live and deleted alike.
        std::multiset<std::string> expected;
        // Counts every listing row so summary.examined can be checked against it: the search must
        // examine the same number of entries the listing holds.
        uint64_t entries = 0;
        for (const auto& [path, item] : test::listing(parser)) {
            ++entries;
            std::string n = lower(item.description.name);
            if (n.find("txt") != std::string::npos || n.find("bin") != std::string::npos)
                expected.insert(scan::shownPath("ROOT", item.path));
        }
        scan::SearchSummary summary;
        auto hits = searchPaths(parser, "TXT|bin", &summary);
        // Compared as multisets because the order of hits is not asserted and the same shown path
        // may occur more than once.
        EXPECT_EQ(std::multiset<std::string>(hits.begin(), hits.end()), expected);
        EXPECT_EQ(summary.matches, hits.size());
        EXPECT_EQ(summary.examined, entries);
        EXPECT_FALSE(summary.stopped);
        // Without this, an empty listing and an empty search would agree and pass.
        EXPECT_GT(hits.size(), 5u);
    }
}

TEST(SearchTree, StopEndsTheSearchAtTheNextEntryAndSavesFoundRowsWithTheirFolders) {
    VELMORA_REQUIRE_FIXTURE(dir, "ntfs-files");
    auto v = scannedVolume(dir / "volume.img", "NTFS");
    ASSERT_TRUE(v);
    // The callback sets the shared stop flag on the first hit of ".", which matches any non-empty
    // name; ending with stopped set and exactly one match shows the flag is read before another
    // entry is reported.
    std::atomic<bool> stop{false};
    fs::RunControl control;
    control.stop = &stop;
    auto p = scan::NamePattern::compile(".");
    std::vector<std::vector<fs::FolderStep>> folders;
    auto s = scan::searchTree(*v->parser, *p, "ROOT", [&](const scan::SearchHit& h) {
        folders.push_back(h.folders);
        stop = true;
        return true;
    }, control);
    EXPECT_TRUE(s.stopped);
    EXPECT_EQ(s.matches, 1u);

    // The folder steps of a hit carry the names and entries of its folders.
    auto deep = scan::NamePattern::compile("^leaf\\.txt$");
    // This search runs without a stop flag; only one path matches, so steps ends up holding that
    // hit's folders.
    std::vector<fs::FolderStep> steps;
    scan::searchTree(*v->parser, *deep, "ROOT", [&](const scan::SearchHit& h) {
        steps = h.folders;
        return true;
    });
    std::vector<std::string> names;
    // Each step's ref must resolve to a directory entry; the steps run outermost first and leave
    // out both the root and the file itself.
    for (const auto& f : steps) {
        names.push_back(f.name);
        EXPECT_TRUE(v->parser->entryDetails(f.ref).directory) << f.name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"docs", "deep", "a", "b", "c"}));
}

TEST(CliSearch, RowsAsListShowsThemAndPatternErrors) {
    VELMORA_REQUIRE_FIXTURE(dir, "fat-32");
    // Quoted so the shell passes the image path as one argument.
    const std::string img = "'" + (dir / "volume.img").string() + "'";
    auto list = cli("list " + img);
    ASSERT_EQ(list.code, 0) << list.err;
    auto r = cli("search " + img + " 'ÜNÏCÖDÉ|^readme'");
    ASSERT_EQ(r.code, 0) << r.err;
    // Each row is the very line `list` prints for that file.
    std::istringstream rows(r.out);
    std::string line;
    int n = 0;
    while (std::getline(rows, line)) {
        ++n;
        EXPECT_NE(list.out.find(line + "\n"), std::string::npos) << line;
    }
    // Two rows: the Unicode file, and README.TXT matched by "^readme" regardless of case.
    EXPECT_EQ(n, 2) << r.out;
    EXPECT_NE(r.out.find("README.TXT\tf\t"), std::string::npos) << r.out;
    // The count goes to stderr, which keeps stdout to rows alone.
    EXPECT_NE(r.err.find(" 2 matched"), std::string::npos) << r.err;

    auto json = cli("search --json " + img + " '^hello'");
    EXPECT_EQ(json.code, 0);
    // rfind at position 0 tests that the first JSON object starts with these fields in this order.
    EXPECT_EQ(json.out.rfind("{\"path\":\"hello.txt\",\"type\":\"f\",\"deleted\":false,\"size\":19,", 0), 0u) << json.out;

    // Usage errors (bad pattern, missing pattern, missing image) exit 2 and an image that cannot
    // be opened exits 1; each prints nothing on stdout and a prefixed message on stderr.
    struct Bad {
        std::string args;
        int code;
    } bad[] = {
        {"search " + img + " '*.jpg'", 2},
        {"search " + img, 2},
        {"search", 2},
        {"search /nonexistent.img jpg", 1},
    };
    for (const auto& b : bad) {
        auto e = cli(b.args);
        EXPECT_EQ(e.code, b.code) << b.args;
        EXPECT_EQ(e.out, "") << b.args;
        EXPECT_NE(e.err.find("velmora-cli: "), std::string::npos) << b.args;
    }
}
