// Recoverability, filters and reports on volumes the real tools wrote: deleted files that new
// files were written over in part. The estimate is held against the bytes themselves, the
// report's file objects against another forensic tool's.
#include "Fixtures.h"
#include "VolumeTestSupport.h"

#include "disk/readWriteInterface.h"
#include "fs/common/Recoverability.h"
#include "fs/common/Sha256.h"
#include "fs/common/TreeWalk.h"
#include "fs/registry/ParserRegistry.h"
#include "scan/EntryFilter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace velmora {
namespace {

namespace sfs = std::filesystem;

// Reads a file whole; an unreadable file gives an empty vector.
std::vector<uint8_t> fileBytes(const sfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A fixture's volume opened and scanned by its file system's parser.
struct Opened {
    FileReadSeek reader;
    std::unique_ptr<fs::VolumeParser> parser;
};

// Fails on an unknown file system name, an image that cannot be opened, a parser that is not
// created, or a scan that test::scanned does not accept.
bool open(Opened& o, const sfs::path& image, const std::string& fsName) {
    const fs::ParserKind* kind = fs::findFileSystem(fsName);
    if (!kind || !o.reader.open(image.string()))
        return false;
    o.parser = kind->create(VolumeView(o.reader), {});
    return o.parser && test::scanned(*o.parser);
}

struct VolumeCase {
    std::string label;
    std::string fixture;
    std::string fsName;
};

// The labels name the instantiated tests; each fixture folder holds volume.img and the originals
// of its deleted files.
const VolumeCase kVolumes[] = {
    {"Ntfs", "ntfs-overwrite", "NTFS"},
    {"Fat32", "fat32-overwrite", "FAT32"},
    {"ExFat", "exfat-overwrite", "FAT64"},
    {"Ext4", "ext4-overwrite", "extX"},
};

class OverwrittenVolume : public testing::TestWithParam<VolumeCase> {};

// For each deleted file: the bytes of its runs, piece by piece of the allocation unit, against
// the bytes it had. A piece allocated now must differ (the new files are random), a free one
// must be as it was; so the estimate's allocated bytes are the bytes that changed.
TEST_P(OverwrittenVolume, EstimateEqualsByteComparison) {
    VELMORA_REQUIRE_FIXTURE(dir, GetParam().fixture);
    Opened v;
    ASSERT_TRUE(open(v, dir / "volume.img", GetParam().fsName));
    // The piece loop below steps by this unit, so a unit of 0 would never end.
    const uint64_t unit = v.parser->allocationUnit();
    ASSERT_GT(unit, 0u);
    std::set<fs::Recoverability> seen;
    int deleted = 0;
    fs::RecoverabilityCounts counts;
    // Every entry is counted, live ones included; the summary text checked below speaks only of
    // the deleted files.
    fs::walkTree(*v.parser, [&](const fs::WalkItem& w) {
        const fs::EntryDescription& d = w.description;
        fs::RecoverabilityEstimate e = fs::estimateRecoverability(*v.parser, w.ref, d);
        counts.add(e, d);
        // Only deleted files directly under "old" (path of two parts) are held against their
        // originals; each live entry must still be reported as Live.
        if (!d.deleted || d.directory || w.path.size() != 2 || w.path[0] != "old") {
            if (!d.deleted) {
                EXPECT_EQ(e.state, fs::Recoverability::Live) << fs::joinPath(w.path);
            }
            return true;
        }
        ++deleted;
        // FAT loses a deleted name's first letter.
        auto original = fileBytes(dir / "originals" / ("o" + d.name.substr(1)));
        EXPECT_EQ(original.size(), d.size) << d.name;
        auto layout = v.parser->contentLayout(w.ref);
        if (!layout) {
            ADD_FAILURE() << d.name << ": no layout";
            return true;
        }
        uint64_t changed = 0, onVolume = 0;
        std::vector<uint8_t> piece(unit);
        // Holes have no bytes on the volume, so they count neither as changed nor toward onVolume.
        for (const fs::ContentRun& r : layout->runs) {
            if (r.hole)
                continue;
            onVolume += r.length;
            for (uint64_t at = 0; at < r.length; at += unit) {
                // The last piece of a run can be short; for example a 5000-byte run with 4096-byte
                // units is read as 4096 then 904 bytes.
                const uint64_t n = std::min(unit, r.length - at);
                EXPECT_TRUE(v.parser->view().read(r.volumeOffset + at, piece.data(), size_t(n)));
                const uint64_t fileAt = r.fileOffset + at;
                // A piece that reaches past the original's end has no original bytes to compare
                // with, so it counts as changed.
                if (fileAt + n > original.size() || std::memcmp(piece.data(), original.data() + fileAt, size_t(n)) != 0)
                    changed += n;
            }
        }
        EXPECT_EQ(e.runBytes, onVolume) << d.name;
        EXPECT_EQ(e.allocatedBytes, changed) << d.name << " " << fs::recoverabilityText(e);
        // These files are small enough that every unit is asked about, with no sampling.
        EXPECT_FALSE(e.sampled);
        // Nothing changed means Intact, everything changed means Overwritten, and any share
        // between the two means PartlyOverwritten.
        const fs::Recoverability expected = changed == 0 ? fs::Recoverability::Intact
                                            : changed == onVolume ? fs::Recoverability::Overwritten
                                                                  : fs::Recoverability::PartlyOverwritten;
        EXPECT_EQ(e.state, expected) << d.name << " " << fs::recoverabilityText(e);
        seen.insert(e.state);
        return true;
    });
    EXPECT_EQ(deleted, 6);
    EXPECT_EQ(counts.summaryText(), "6 deleted files: 4 intact, 1 partly overwritten, 1 overwritten");
    // The fixture is worth its name only when the tools wrote over some files whole, some in
    // part and left others.
    EXPECT_EQ(seen, (std::set<fs::Recoverability>{fs::Recoverability::Intact, fs::Recoverability::PartlyOverwritten,
                                                  fs::Recoverability::Overwritten}));
}

INSTANTIATE_TEST_SUITE_P(Volumes, OverwrittenVolume, testing::ValuesIn(kVolumes),
                         [](const auto& param) { return param.param.label; });

// A parser stand-in whose allocation map is a bit per 512-byte unit, for the texts, runs
// without pieces on the volume and the sampling of very large files.
class MapParser final : public fs::VolumeParser {
public:
    // An empty map stands for a parser that cannot tell, and rangeAllocated then answers nullopt.
    std::vector<bool> used;                 // per unit
    std::optional<fs::ContentLayout> layout;
    fs::ScanOutcome scan(const fs::ScanRequest&, const fs::RunControl&) override { return fs::ScanOutcome::ok(); }
    std::vector<fs::EntryRecord> fillRoot() override { return {}; }
    std::vector<fs::EntryRecord> children(fs::EntryRef) override { return {}; }
    fs::EntryDescription entryDetails(fs::EntryRef) override { return {}; }
    std::optional<fs::ContentLayout> contentLayout(fs::EntryRef) override { return layout; }
    // True if any 512-byte unit the range touches is in use; for example offset 1000 with length
    // 100 asks about units 1 and 2. Units past the end of the map count as free.
    std::optional<bool> rangeAllocated(uint64_t offset, uint64_t length) override {
        // Counted before every answer, so the tests can bound how often the estimate asks.
        ++questions;
        if (used.empty())
            return std::nullopt;
        for (uint64_t u = offset / 512; u <= (offset + length - 1) / 512; ++u)
            if (u < used.size() && used[u])
                return true;
        return false;
    }
    uint64_t allocationUnit() const override { return 512; }
    const VolumeView& view() const override { return view_; }
    uint64_t questions = 0;

private:
    VolumeView view_;
};

// Each case builds a fresh parser and estimates entry 0 as a deleted file.
TEST(Recoverability, StatesTextsAndBounds) {
    fs::EntryDescription deleted;
    deleted.deleted = true;
    struct Case {
        const char* what;
        std::vector<bool> used;
        std::optional<fs::ContentLayout> layout;
        std::string text;
    };
    // 2048 bytes are four 512-byte units, so one unit in use makes 25 %.
    fs::ContentLayout fourUnits{2048, UINT64_MAX, {{0, 2048, 0, false}}, 0};
    fs::ContentLayout holeOnly{4096, UINT64_MAX, {{0, 4096, 0, true}}, 0};
    // A run that ends inside its last unit counts only its own bytes of it.
    fs::ContentLayout partLast{1100, UINT64_MAX, {{0, 1100, 0, false}}, 0};
    const Case cases[] = {
        {"free", {false, false, false, false}, fourUnits, "Intact"},
        {"one of four", {false, true, false, false}, fourUnits, "Partly overwritten (25 %)"},
        {"all", {true, true, true, true}, fourUnits, "Overwritten"},
        {"no map", {}, fourUnits, "Unknown"},
        {"no layout", {true}, std::nullopt, "Unknown"},
        {"only a hole", {true}, holeOnly, "Unknown"},
        {"last unit in part", {false, false, true}, partLast, "Partly overwritten (7 %)"},
    };
    for (const Case& c : cases) {
        MapParser p;
        p.used = c.used;
        p.layout = c.layout;
        EXPECT_EQ(fs::recoverabilityText(fs::estimateRecoverability(p, 0, deleted)), c.text) << c.what;
    }
    // Lists sort by state, partly overwritten ones by their share.
    auto rank = [](fs::Recoverability s, int percent = 0) {
        fs::RecoverabilityEstimate e;
        e.state = s;
        e.percent = percent;
        return fs::recoverabilityRank(e);
    };
    const int order[] = {rank(fs::Recoverability::Live), rank(fs::Recoverability::Intact),
                         rank(fs::Recoverability::PartlyOverwritten, 1), rank(fs::Recoverability::PartlyOverwritten, 50),
                         rank(fs::Recoverability::PartlyOverwritten, 99), rank(fs::Recoverability::Overwritten),
                         rank(fs::Recoverability::Unknown)};
    // is_sorted with less_equal fails on equal neighbours as well as on falling ones, so the keys
    // must rise strictly.
    EXPECT_TRUE(std::is_sorted(std::begin(order), std::end(order), std::less_equal<int>())) << "strictly rising";
    MapParser live;
    // A default description is not deleted, so the estimate is Live without asking the map
    // anything.
    EXPECT_EQ(fs::recoverabilityText(fs::estimateRecoverability(live, 0, fs::EntryDescription{})), "Live");
    EXPECT_EQ(live.questions, 0u);

    // 1 GiB in one run, every other unit in use: the questions stay bounded, the share right.
    MapParser big;
    // 2^30 / 512 = 2097152 units, every even one in use, so about half of the file is in use.
    const uint64_t units = (1ull << 30) / 512;
    big.used.resize(units);
    for (uint64_t u = 0; u < units; u += 2)
        big.used[u] = true;
    big.layout = fs::ContentLayout{1ull << 30, UINT64_MAX, {{0, 1ull << 30, 0, false}}, 0};
    auto e = fs::estimateRecoverability(big, 0, deleted);
    EXPECT_TRUE(e.sampled);
    // Sampling keeps the questions at the probe limit plus at most one, where asking about each
    // unit would take two million.
    EXPECT_LE(big.questions, fs::kMaxAllocationProbes + 1);
    EXPECT_EQ(e.state, fs::Recoverability::PartlyOverwritten);
}

TEST(EntryFilter, DecidesByEveryCriterion) {
    auto file = [](std::string name, uint64_t size, bool del, std::optional<int64_t> mtime) {
        fs::EntryDescription d;
        d.name = std::move(name);
        d.size = size;
        d.deleted = del;
        if (mtime)
            d.modification = fs::UnixTime{*mtime, 0};
        return d;
    };
    // 2024-03-01 at midnight UTC is 1709251200 seconds.
    const int64_t day = *scan::parseDate("2024-03-01");
    EXPECT_EQ(day, 1709251200);
    EXPECT_EQ(scan::parseDate("2024-03-01T12:30:15Z"), day + 12 * 3600 + 30 * 60 + 15);
    // Rejected: a day the month does not have, a one-digit month, a word, hour 25, and trailing
    // text.
    for (const char* bad : {"2024-02-30", "2024-3-01", "yesterday", "2024-03-01T25:00", "2024-03-01 "})
        EXPECT_FALSE(scan::parseDate(bad)) << bad;

    scan::EntryFilter none, deletedOnly, images, docsAudio, big, span, intact;
    deletedOnly.deletedOnly = true;
    images.allowCategory(scan::FileCategory::Images);
    docsAudio.allowCategory(scan::FileCategory::Documents);
    docsAudio.allowCategory(scan::FileCategory::Audio);
    big.minSize = 1000;
    span.modifiedAfter = day;
    span.modifiedBefore = day + 86400;
    intact.intactOnly();
    // The remaining fields are those of the RecoverabilityEstimate aggregate; only the state
    // decides these cases.
    const fs::RecoverabilityEstimate isIntact{fs::Recoverability::Intact, 1, 0, 0, false};
    const fs::RecoverabilityEstimate isPartly{fs::Recoverability::PartlyOverwritten, 4, 1, 25, false};
    fs::EntryDescription folder;
    folder.directory = true;
    folder.deleted = true;
    struct Case {
        const scan::EntryFilter& filter;
        fs::EntryDescription entry;
        const fs::RecoverabilityEstimate* estimate;
        bool passes;
    };
    // Category filters drop directories while deletedOnly keeps them; extensions match in any
    // letter case; the time span includes its start and excludes its end, and a file with no
    // modification time fails it; intact-only passes live files, but a deleted file passes only
    // with an Intact estimate.
    const Case cases[] = {
        {none, file("a.bin", 0, false, {}), nullptr, true},
        {deletedOnly, file("a.bin", 5, false, {}), nullptr, false},
        {deletedOnly, file("a.bin", 5, true, {}), nullptr, true},
        {deletedOnly, folder, nullptr, true},
        {images, folder, nullptr, false},
        {images, file("Photo.JPEG", 5, false, {}), nullptr, true},
        {images, file("scan.tif", 5, false, {}), nullptr, true},
        {images, file("song.mp3", 5, false, {}), nullptr, false},
        {docsAudio, file("report.docx", 5, false, {}), nullptr, true},
        {docsAudio, file("notes.txt", 5, false, {}), nullptr, true},
        {docsAudio, file("voice.m4a", 5, false, {}), nullptr, true},
        {docsAudio, file("clip.mp4", 5, false, {}), nullptr, false},
        {big, file("a.bin", 999, false, {}), nullptr, false},
        {big, file("a.bin", 1000, false, {}), nullptr, true},
        {span, file("a.bin", 1, false, day), nullptr, true},
        {span, file("a.bin", 1, false, day - 1), nullptr, false},
        {span, file("a.bin", 1, false, day + 86400), nullptr, false},
        {span, file("a.bin", 1, false, {}), nullptr, false},
        {intact, file("a.bin", 1, false, {}), nullptr, true},
        {intact, file("a.bin", 1, true, {}), &isIntact, true},
        {intact, file("a.bin", 1, true, {}), &isPartly, false},
        {intact, file("a.bin", 1, true, {}), nullptr, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.filter.matches(c.entry, c.estimate), c.passes)
            << c.entry.name << " " << (&c - cases);
    // Only the last extension counts, in any case; a name without one is Other.
    EXPECT_EQ(scan::categoryOf("archive.tar.gz"), scan::FileCategory::Archives);
    EXPECT_EQ(scan::categoryOf("noextension"), scan::FileCategory::Other);
    EXPECT_EQ(scan::categoryOf("film.MKV"), scan::FileCategory::Video);
    EXPECT_EQ(scan::categoryFromName("images"), scan::FileCategory::Images);
    // Category names are the filter's own names; an unknown name gives no category.
    EXPECT_FALSE(scan::categoryFromName("Pictures"));
}

TEST(Sha256, KnownDigests) {
    struct Case {
        std::string input;
        size_t repeat;
        const char* hex;
    };
    const Case cases[] = {
        {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"a", 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // The portable rounds and, where the processor has them, its SHA instructions.
    for (bool processor : {false, true}) {
        // Returns whether the processor instructions will be used; when they were asked for and
        // are not there, the second pass is skipped.
        const bool used = fs::Sha256::useProcessorInstructions(processor);
        if (processor && !used)
            continue;
        for (const Case& c : cases) {
            fs::Sha256 sha;
            // Fed in uneven pieces, so that the block buffer is crossed at every offset.
            std::string all;
            for (size_t i = 0; i < c.repeat; ++i)
                all += c.input;
            // Steps of 1, 2, ..., 97 and then 1 again, so that piece ends fall at every offset
            // within the 64-byte blocks.
            for (size_t at = 0, step = 1; at < all.size(); at += step, step = step % 97 + 1)
                sha.update(all.data() + at, std::min(step, all.size() - at));
            EXPECT_EQ(sha.finishHex(), c.hex) << c.input.substr(0, 10) << (processor ? " (SHA instructions)" : "");
        }
    }
    // The choice is global, so it is set back for the tests that run after this one.
    fs::Sha256::useProcessorInstructions(true);
}

TEST(ReportTimes, IsoTextsAgreeWithTheCalendar) {
    // Times before 1970, the leap day of 2000, nanoseconds as nine digits only when they are not
    // zero, and years past 9999.
    const std::pair<fs::UnixTime, const char*> cases[] = {
        {{0, 0}, "1970-01-01T00:00:00Z"},
        {{-1, 0}, "1969-12-31T23:59:59Z"},
        {{951782400, 0}, "2000-02-29T00:00:00Z"},
        {{1700000000, 500000000}, "2023-11-14T22:13:20.500000000Z"},
        {{-11644473600LL, 100}, "1601-01-01T00:00:00.000000100Z"},  // NTFS's first time
        {{253402300799LL, 0}, "9999-12-31T23:59:59Z"},
        {{253402300800LL, 0}, "10000-01-01T00:00:00Z"},
    };
    for (const auto& [t, text] : cases)
        EXPECT_EQ(fs::isoUtcText(t), text) << t.seconds;
    // Every few days over five centuries, against the C library's calendar.
    for (int64_t s = -11644473600LL; s < 4102444800LL; s += 3 * 86400 + 3671) {
        time_t tt = time_t(s);
        tm parts{};
        ASSERT_TRUE(gmtime_r(&tt, &parts));
        char buf[64];
        std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &parts);
        // The ISO text must match strftime's, which shows whole seconds only.
        ASSERT_EQ(fs::isoUtcText({s, 0}), buf) << s;
    }
}

// ---- the command line ----

using Result = test::RunResult;

// The arguments are joined into one string, so callers quote paths themselves.
Result cli(const std::string& args) { return test::runCapturing(std::string(VELMORA_CLI) + " " + args); }

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// The text before the first tab of each line; a line without a tab is kept whole, and a blank line
// gives "".
std::set<std::string> firstFields(const std::string& text) {
    std::set<std::string> out;
    for (const auto& l : lines(text))
        out.insert(l.substr(0, l.find('\t')));
    return out;
}

// One fileobject of a DFXML document: the fields the two tools share.
struct FileObject {
    uint64_t size = 0;
    bool allocated = false;
    std::vector<std::array<uint64_t, 3>> runs;  // file offset, volume offset, length (adjacent ones merged)
    std::string sha256;
    std::string nameType;
    // substr(0, 19) keeps "YYYY-MM-DDTHH:MM:SS" and drops any fraction and zone.
    std::map<std::string, std::string> times;  // mtime, ctime, atime, crtime: to the second
};

std::map<std::string, FileObject> fileObjects(const std::string& xml) {
    std::map<std::string, FileObject> out;
    // The lazy [\s\S]*? stops at the first closing tag, so each object is matched on its own.
    static const std::regex object("<fileobject>([\\s\\S]*?)</fileobject>");
    static const std::regex run("<byte_run ([^>]*)/>");
    // Text of the first element with that tag, with or without attributes; an absent tag gives "".
    auto field = [](const std::string& body, const std::string& tag) {
        std::smatch m;
        return std::regex_search(body, m, std::regex("<" + tag + "(?: [^>]*)?>([^<]*)</" + tag + ">")) ? m[1].str()
                                                                                                       : std::string();
    };
    // Attributes in single quotes only; an absent one gives UINT64_MAX.
    auto attribute = [](const std::string& text, const std::string& name) -> uint64_t {
        std::smatch m;
        return std::regex_search(text, m, std::regex(name + "='([0-9]+)'")) ? std::stoull(m[1].str()) : UINT64_MAX;
    };
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), object); it != std::sregex_iterator(); ++it) {
        const std::string body = (*it)[1].str();
        FileObject f;
        // The "0" prefix turns a missing size into 0 and keeps stoull from being given an empty
        // string.
        f.size = std::stoull("0" + field(body, "filesize"));
        f.allocated = field(body, "alloc") == "1";
        f.nameType = field(body, "name_type");
        for (const char* tag : {"mtime", "ctime", "atime", "crtime"})
            if (std::string t = field(body, tag); !t.empty())
                f.times[tag] = t.substr(0, 19);
        std::smatch h;
        if (std::regex_search(body, h, std::regex("<hashdigest type='sha256'>([0-9a-f]+)<")))
            f.sha256 = h[1].str();
        for (auto r = std::sregex_iterator(body.begin(), body.end(), run); r != std::sregex_iterator(); ++r) {
            std::array<uint64_t, 3> x{attribute((*r)[1].str(), "file_offset"), attribute((*r)[1].str(), "img_offset"),
                                      attribute((*r)[1].str(), "len")};
            // Merges a run that carries on the previous one in both the file and the image; for
            // example {0, 8192, 4096} followed by {4096, 12288, 4096} becomes {0, 8192, 8192}.
            if (!f.runs.empty() && f.runs.back()[0] + f.runs.back()[2] == x[0] &&
                f.runs.back()[1] + f.runs.back()[2] == x[1])
                f.runs.back()[2] += x[2];
            else
                f.runs.push_back(x);
        }
        // Keyed by file name, so a later object with the same name replaces an earlier one.
        out[field(body, "filename")] = f;
    }
    return out;
}

// The digest of what the runs hold, read from the image: how the other tool's runs are held
// against our digest (it gives none of this kind).
std::string digestOfRuns(const sfs::path& image, const FileObject& f) {
    std::ifstream in(image, std::ios::binary);
    // Zero-filled, so any range that no run covers hashes as zeros.
    std::vector<uint8_t> bytes(f.size, 0);
    for (const auto& r : f.runs) {
        // A run starting at or past the file size is skipped, and the last run is cut at the size.
        if (r[0] >= f.size)
            continue;
        in.seekg(std::streamoff(r[1]));
        in.read(reinterpret_cast<char*>(bytes.data() + r[0]), std::streamsize(std::min(r[2], f.size - r[0])));
    }
    return test::sha256Bytes(bytes.data(), bytes.size());
}

class ReportAgainstFiwalk : public testing::TestWithParam<VolumeCase> {};

// Needs fiwalk on the path and a zero exit from it.
TEST_P(ReportAgainstFiwalk, FileObjectsAgree) {
    VELMORA_REQUIRE_FIXTURE(dir, GetParam().fixture);
    const sfs::path image = dir / "volume.img";
    std::string theirs;
    ASSERT_EQ(test::run("fiwalk -x -z '" + image.string() + "' 2>/dev/null", &theirs), 0)
        << "fiwalk (sleuthkit) is needed";
    Result ours = cli("report '" + image.string() + "' --format dfxml --hash sha256");
    ASSERT_EQ(ours.code, 0) << ours.err;
    auto mine = fileObjects(ours.out);
    auto other = fileObjects(theirs);
    int compared = 0;
    for (const auto& [name, f] : other) {
        // Regular files by name; the other tool's system and orphan entries are its own view.
        if ((f.nameType != "r" && f.nameType != "-") || name.empty() || name[0] == '$')
            continue;
        auto it = mine.find(name);
        if (it == mine.end()) {
            ADD_FAILURE() << name << " is not in our report";
            continue;
        }
        ++compared;
        EXPECT_EQ(it->second.size, f.size) << name;
        EXPECT_EQ(it->second.allocated, f.allocated) << name;
        EXPECT_EQ(it->second.runs, f.runs) << name;
        // Our digest is held against the bytes that the other tool's runs point at in the image.
        EXPECT_EQ(it->second.sha256, digestOfRuns(image, f)) << name;
        // All four times, the metadata change time (ctime) among them.
        EXPECT_EQ(it->second.times, f.times) << name;
        EXPECT_EQ(it->second.times.size(), 4u) << name;
    }
    // Any other count means files were skipped or named differently.
    EXPECT_EQ(compared, 9);  // three live files and six deleted ones
}

INSTANTIATE_TEST_SUITE_P(Volumes, ReportAgainstFiwalk,
                         testing::Values(VolumeCase{"Ntfs", "ntfs-overwrite", "NTFS"},
                                         VolumeCase{"Ext4", "ext4-overwrite", "extX"}),
                         [](const auto& param) { return param.param.label; });

// The filters on list, search, recover and report, and recover --intact-only, on the ext4
// volume: old1 is overwritten, old2 in part, old3..old6 intact; new1, new2 and filler live.
TEST(CliFilters, SelectTheSameFilesEverywhere) {
    VELMORA_REQUIRE_FIXTURE(dir, "ext4-overwrite");
    const std::string img = "'" + (dir / "volume.img").string() + "'";
    const std::set<std::string> deletedFiles = {"old/old1.bin", "old/old2.bin", "old/old3.bin",
                                                "old/old4.bin", "old/old5.bin", "old/old6.bin"};
    struct Case {
        std::string args;
        std::set<std::string> paths;
    };
    const Case cases[] = {
        {"list " + img + " --deleted-only", deletedFiles},
        {"list " + img + " --deleted-only --min-size 30K", {"old/old2.bin", "old/old4.bin"}},
        {"list " + img + " --type Images,Audio", {}},
        {"list " + img + " --type other --min-size 1M", {"filler.bin"}},
        {"list " + img + " --modified-after 2000-01-01 --deleted-only", deletedFiles},
        {"list " + img + " --modified-before 2000-01-01", {}},
        {"search " + img + " 'new|old' --min-size 12288", {"new1.bin", "old/old1.bin", "old/old2.bin", "old/old3.bin",
                                                          "old/old4.bin", "old/old6.bin"}},
    };
    for (const Case& c : cases) {
        Result r = cli(c.args);
        EXPECT_EQ(r.code, 0) << c.args << "\n" << r.err;
        std::set<std::string> got = firstFields(r.out);
        // Drops the "" from blank lines of output.
        got.erase("");
        EXPECT_EQ(got, c.paths) << c.args;
    }
    // The state column, and the same in JSON.
    Result listed = cli("list " + img + " --deleted-only");
    std::map<std::string, std::string> state;
    for (const auto& l : lines(listed.out))
        state[l.substr(0, l.find('\t'))] = l.substr(l.rfind('\t') + 1);
    EXPECT_EQ(state["old/old1.bin"], "Overwritten");
    // rfind(..., 0) == 0 checks only that the text starts with this prefix; the share is left
    // open.
    EXPECT_EQ(state["old/old2.bin"].rfind("Partly overwritten (", 0), 0u) << state["old/old2.bin"];
    EXPECT_EQ(state["old/old3.bin"], "Intact");
    Result json = cli("list " + img + " --json --deleted-only --min-size 40K");
    EXPECT_NE(json.out.find("\"path\":\"old/old4.bin\""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"recoverability\":\"intact\",\"overwritten_percent\":0}"), std::string::npos) << json.out;

    test::TempDir out;
    // Live files and the intact deleted ones come out; old1 and old2 do not.
    Result saved = cli("recover " + img + " --intact-only --out '" + out.path().string() + "'");
    EXPECT_EQ(saved.code, 0) << saved.err;
    std::set<std::string> files;
    for (const auto& e : sfs::recursive_directory_iterator(out.path()))
        if (e.is_regular_file())
            files.insert(sfs::relative(e.path(), out.path()).string());
    EXPECT_EQ(files, (std::set<std::string>{"new1.bin", "new2.bin", "filler.bin", "old/old3.bin", "old/old4.bin",
                                            "old/old5.bin", "old/old6.bin"}));
    // The recovered file must hold exactly the original's bytes.
    EXPECT_EQ(test::sha256File(out.path() / "old/old4.bin"), test::sha256File(dir / "originals/old4.bin"));

    // Report: a CSV header and one row per entry that passes, quoted where needed.
    Result csv = cli("report " + img + " --format csv --deleted-only --hash sha256");
    ASSERT_EQ(csv.code, 0) << csv.err;
    auto rows = lines(csv.out);
    // One header and one row for each of the six deleted files.
    ASSERT_EQ(rows.size(), 7u) << csv.out;
    // Columns added later come last: the metadata change time after the digest.
    EXPECT_EQ(rows[0], "path,type,deleted,recoverability,size,created,accessed,modified,attributes,runs,sha256,changed");
    bool sawOld4 = false;
    for (const auto& row : rows)
        if (row.rfind("old/old4.bin,f,deleted,Intact,49152,", 0) == 0) {
            sawOld4 = true;
            // changed is the last column and the digest the one before it, so the two last commas
            // delimit the digest.
            const size_t changed = row.rfind(',');
            const size_t digest = row.rfind(',', changed - 1);
            EXPECT_EQ(row.substr(digest + 1, changed - digest - 1), test::sha256File(dir / "originals/old4.bin")) << row;
            // A 20xx date and time, with an optional nine-digit fraction and a Z.
            EXPECT_TRUE(std::regex_match(row.substr(changed + 1), std::regex("20[0-9-]{8}T[0-9:]{8}(\\.[0-9]{9})?Z")))
                << row;
        }
    EXPECT_TRUE(sawOld4) << csv.out;
    Result reported = cli("report " + img + " --format json --deleted-only --min-size 40K");
    ASSERT_EQ(reported.code, 0) << reported.err;
    EXPECT_TRUE(std::regex_search(reported.out, std::regex("\"modified\":\"[^\"]+\",\"changed\":\"20[0-9-]{8}T")))
        << reported.out;
    // Bad values are usage errors, known before the volume is read.
    for (const char* bad : {"--type Pictures", "--min-size lots", "--modified-after 2024-13-01"})
        EXPECT_EQ(cli("list " + img + " " + bad).code, 2) << bad;
    EXPECT_EQ(cli("report " + img + " --format xml").code, 2);
}

} // namespace
} // namespace velmora
