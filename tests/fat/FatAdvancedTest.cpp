// The FAT parser's advanced mode: the search for FAT copies, and the scan that finds directory
// entries anywhere on the volume. On volumes made by mkfs.fat and mtools (one of them
// quick-formatted again), and on small volumes laid out here to show one fault each.
#include "VolumeTestSupport.h"

#include "Fixtures.h"
#include "TestFiles.h"
#include "disk/MemoryReadSeek.h"
#include "disk/readWriteInterface.h"
#include "fs/common/OutputNames.h"
#include "fs/common/TreeWalk.h"
#include "fs/fat/Fat16Class.h"
#include "fs/fat/Fat32Class.h"

#include <map>
#include <set>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

using namespace velmora;
namespace sfs = std::filesystem;

namespace {

// FAT times are local: read in UTC.
class UtcZone : public test::ScopedTimeZone {
public:
    UtcZone() : test::ScopedTimeZone("UTC0") {}
};

fs::ScanRequest advanced(bool formatted, int candidate = -1, uint32_t clusterBytes = 0) {
    fs::ScanRequest r;
    r.mode = fs::RecoveryMode::Advanced;
    r.driveFormatted = formatted;
    r.candidate = candidate;
    r.clusterBytesOverride = clusterBytes;
    return r;
}

std::unique_ptr<fat::FatVolume> parserFor(const VolumeView& view, bool fat32) {
    if (fat32)
        return std::make_unique<Fat32Class>(view);
    return std::make_unique<Fat16Class>(view);
}

std::vector<std::string> labels(const std::vector<fs::ClusterChoice>& choices) {
    std::vector<std::string> out;
    for (const auto& c : choices)
        out.push_back(c.label);
    return out;
}

// What the reformatted volume shows: the root folder's entries are gone, so each folder the
// root held is named by its first cluster under the orphans' folder, and everything below it
// keeps its path.
std::string pathAfterFormat(const std::string& path, const std::map<std::string, std::string>& topClusters) {
    auto slash = path.find('/');
    if (slash == std::string::npos)
        return {};
    return "ORPHAN ENTRY/FOLDER_" + topClusters.at(path.substr(0, slash)) + path.substr(slash);
}

} // namespace

TEST(FatAdvanced, ReformattedVolumeGivesBackItsFoldersAndContiguousFiles) {
    UtcZone utc;
    VELMORA_REQUIRE_FIXTURE(dir, "fat-32-reformat");
    auto rows = test::readManifest(dir / "manifest.tsv");
    ASSERT_GT(rows.size(), 40u);
    std::map<std::string, std::string> topClusters;
    {
        std::ifstream in(dir / "folders.tsv");
        std::string line;
        while (std::getline(in, line))
            topClusters[line.substr(0, line.find('\t'))] = line.substr(line.find('\t') + 1);
    }
    ASSERT_EQ(topClusters.size(), 8u);
    FileReadSeek file;
    ASSERT_TRUE(file.open((dir / "volume.img").string()));
    VolumeView view(file);

    // The standard scan sees only the new, empty volume.
    {
        Fat32Class standard(view);
        ASSERT_TRUE(standard.scan({}, {}).read());
        EXPECT_TRUE(standard.fillRoot().empty());
    }
    // Through the options page: search, then scan the same parser with the first choices.
    Fat32Class chosen(view);
    auto found = chosen.findCandidates(3, {});
    ASSERT_TRUE(found);
    ASSERT_FALSE(found->positions.empty());
    ASSERT_TRUE(chosen.scan(advanced(true, 0, found->clusterChoices.front().clusterBytes), {}).read());
    // From the command line, with no search before and without saying the volume was
    // formatted: the new, empty FAT ends every chain, and what follows is read instead.
    Fat32Class direct(view);
    ASSERT_TRUE(direct.scan(advanced(false), {}).read());

    for (fat::FatVolume* p : {static_cast<fat::FatVolume*>(&chosen), static_cast<fat::FatVolume*>(&direct)}) {
        auto all = test::listing(*p);
        test::TempDir tmp;
        auto out = fs::OutputFolder::openRoot(tmp.path());
        ASSERT_TRUE(out);
        fs::RecoverSummary sum = fs::recoverTree(*p, *out, {});
        EXPECT_EQ(sum.failures, 0u);
        size_t seen = 0;
        std::set<std::string> expected{"ORPHAN ENTRY"};
        for (const auto& row : rows) {
            std::string shown = pathAfterFormat(row.path, topClusters);
            if (shown.empty())
                continue;  // its entry was in the root folder
            SCOPED_TRACE(shown);
            ++seen;
            for (auto slash = shown.find('/'); slash != std::string::npos; slash = shown.find('/', slash + 1))
                expected.insert(shown.substr(0, slash));
            expected.insert(shown);
            auto it = all.find(shown);
            ASSERT_NE(it, all.end()) << "not listed";
            EXPECT_FALSE(it->second.description.deleted);
            ASSERT_TRUE(it->second.description.modification);
            EXPECT_EQ(it->second.description.modification->seconds * 1000000000, row.mtimeNs);
            sfs::path got = test::recoveredFile(tmp.path(), shown);
            ASSERT_TRUE(sfs::exists(got));
            EXPECT_EQ(sfs::file_size(got), row.size);
            EXPECT_EQ(test::sha256File(got), row.sha256);
        }
        EXPECT_GT(seen, 60u);
        // Every folder holds exactly the files of its own (same-named files of two folders
        // included), and nothing is made of stray bytes.
        std::set<std::string> listed;
        for (const auto& [path, entry] : all)
            listed.insert(path);
        EXPECT_EQ(listed, expected);
        for (const auto& [path, entry] : all)
            EXPECT_EQ(entry.description.directory, !std::any_of(rows.begin(), rows.end(), [&](const auto& r) {
                return pathAfterFormat(r.path, topClusters) == path;
            })) << path;
    }
}

struct IntactVolume {
    const char* fixture;
    bool fat32;
    std::vector<std::string> choices;  // the cluster sizes offered, in order
    const char* firstLabel;
    const char* message;
};

class FatAdvancedIntact : public ::testing::TestWithParam<IntactVolume> {};

// The search finds every FAT copy where the boot sector puts it, and offers the boot
// sector's cluster size first.
TEST_P(FatAdvancedIntact, SearchFindsTheFatCopiesAtTheirOffsets) {
    const IntactVolume& v = GetParam();
    VELMORA_REQUIRE_FIXTURE(dir, v.fixture);
    FileReadSeek file;
    ASSERT_TRUE(file.open((dir / "volume.img").string()));
    VolumeView view(file);
    auto standard = parserFor(view, v.fat32);
    ASSERT_TRUE(standard->scan({}, {}).read());
    const fat::FatGeometry g = *standard->geometry();

    auto p = parserFor(view, v.fat32);
    auto found = p->findCandidates(8, {});
    ASSERT_TRUE(found);
    EXPECT_FALSE(found->stopped);
    ASSERT_GE(found->positions.size(), g.fatCount);
    for (uint32_t k = 0; k < g.fatCount; ++k)
        EXPECT_EQ(found->positions[k].volumeOffset, g.fatOffset(k)) << k;
    EXPECT_EQ(found->positions[0].label, v.firstLabel);
    EXPECT_EQ(labels(found->clusterChoices), v.choices);
    EXPECT_EQ(found->clusterChoices.front().clusterBytes, g.clusterBytes());
    EXPECT_EQ(found->message, v.message);

    // At most the count asked for.
    auto one = parserFor(view, v.fat32)->findCandidates(1, {});
    ASSERT_TRUE(one);
    ASSERT_EQ(one->positions.size(), 1u);
    EXPECT_EQ(one->positions[0].volumeOffset, g.fatOffset(0));
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, FatAdvancedIntact,
    ::testing::Values(
        IntactVolume{"fat-32", true, {"1", "2", "4", "16", "32", "64", "8"}, "FAT32_ENTRY:0",
                     "Number of FAT32-ENTRY found = 2 . Please select the choice from combo box and click Next "
                     "button to proceed."},
        IntactVolume{"fat-16", false, {"4", "8", "16", "2", "32", "64", "128", "1"}, "FAT_ENTRY:0",
                     "Number of FAT-ENTRY found = 2 . Please select the choice from combo box and click Next button "
                     "to proceed."},
        IntactVolume{"fat-floppy12", false, {"1", "4", "8", "16", "2", "32", "64", "128"}, "FAT_ENTRY:0",
                     "Number of FAT-ENTRY found = 2 . Please select the choice from combo box and click Next button "
                     "to proceed."}),
    [](const auto& param) {
        std::string s = param.param.fixture;
        for (char& ch : s)
            if (ch == '-')
                ch = '_';
        return s;
    });

// Stop keeps what the search found so far; a search that finds no FAT says so; the scan after
// either still reads the volume.
TEST(FatAdvanced, StoppedOrEmptySearchKeepsWhatItFound) {
    VELMORA_REQUIRE_FIXTURE(dir, "fat-32");
    FileReadSeek file;
    ASSERT_TRUE(file.open((dir / "volume.img").string()));
    VolumeView view(file);
    {
        Fat32Class p(view);
        p.requestStop();
        auto found = p.findCandidates(8, {});
        ASSERT_TRUE(found);
        EXPECT_TRUE(found->stopped);
        // The first piece read holds both FATs of this volume; the search ends after it.
        EXPECT_EQ(found->positions.size(), 2u);
        EXPECT_FALSE(p.stopRequested.load());
        EXPECT_TRUE(p.scan(advanced(false), {}).read());
        EXPECT_TRUE(p.entries().size() > 100u);
    }
    {
        std::atomic<bool> stop{true};
        fs::RunControl control;
        control.stop = &stop;
        Fat32Class p(view);
        EXPECT_EQ(p.scan(advanced(false), control).kind, fs::ScanOutcome::Kind::Stopped);
    }
    // The first two entries of both FATs zeroed: nothing to choose, the boot sector's FAT is read.
    std::ifstream in(dir / "volume.img", std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Fat32Class intact(view);
    ASSERT_TRUE(intact.scan({}, {}).read());
    const fat::FatGeometry g = *intact.geometry();
    for (uint32_t k = 0; k < g.fatCount; ++k)
        std::memset(bytes.data() + g.fatOffset(k), 0, 8);
    MemoryReadSeek memory(std::move(bytes));
    VolumeView damaged(memory);
    Fat32Class p(damaged);
    auto found = p.findCandidates(3, {});
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->positions.empty());
    EXPECT_EQ(found->message, "NO FAT  FAT32-ENTRY found ..");
    ASSERT_TRUE(p.scan(advanced(false), {}).read());
    auto all = test::listing(p);
    EXPECT_TRUE(all.count("docs/deep/a/b/leaf.txt"));
}

namespace {

// A small volume without a boot sector, laid out slot by slot.
class Layout {
public:
    static constexpr uint64_t kData = 0x20000;  // cluster 2
    static constexpr uint64_t kCluster = 512;
    Layout() : bytes_(4 << 20, 0) {
        // A FAT32 FAT as formatting tools begin it.
        const uint8_t fat[] = {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F};
        std::memcpy(bytes_.data() + 0x4000, fat, sizeof fat);
    }
    static uint64_t at(uint32_t cluster, uint32_t slot) { return kData + (cluster - 2) * kCluster + slot * 32; }
    void shortSlot(uint64_t pos, const char* name11, uint8_t attr, uint32_t cluster, uint32_t size) {
        uint8_t* s = bytes_.data() + pos;
        std::memcpy(s, name11, 11);
        s[11] = attr;
        const uint16_t time = (10 << 11) | (20 << 5) | 5, date = ((2015 - 1980) << 9) | (6 << 5) | 15;
        for (size_t off : {14, 22})
            std::memcpy(s + off, &time, 2);
        for (size_t off : {16, 18, 24})
            std::memcpy(s + off, &date, 2);
        uint16_t hi = uint16_t(cluster >> 16), lo = uint16_t(cluster);
        std::memcpy(s + 20, &hi, 2);
        std::memcpy(s + 26, &lo, 2);
        std::memcpy(s + 28, &size, 4);
    }
    void folder(uint32_t cluster, uint32_t parent) {
        shortSlot(at(cluster, 0), ".          ", 0x10, cluster, 0);
        shortSlot(at(cluster, 1), "..         ", 0x10, parent, 0);
    }
    // One long-name part holding all of `name` (13 characters at most).
    void longName(uint64_t pos, const std::string& name, uint8_t checksum) {
        uint8_t* s = bytes_.data() + pos;
        std::memset(s, 0xFF, 32);
        s[0] = 0x41;
        s[11] = 0x0F;
        s[12] = 0;
        s[13] = checksum;
        s[26] = s[27] = 0;
        const size_t offs[] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        for (size_t i = 0; i <= name.size() && i < 13; ++i) {
            uint16_t u = i < name.size() ? uint8_t(name[i]) : 0;
            std::memcpy(s + offs[i], &u, 2);
        }
    }
    uint8_t* data(uint64_t pos) { return bytes_.data() + pos; }
    std::vector<uint8_t> bytes_;
};

} // namespace

// Folders whose entries lead back to themselves or an ancestor are walked once; long names
// are kept only when their checksum matches the short slot after them.
TEST(FatAdvanced, FolderLoopsEndAndLongNamesAreChecked) {
    Layout v;
    v.folder(10, 0);
    v.longName(Layout::at(10, 2), "loop folder b", fat::shortNameChecksum(reinterpret_cast<const uint8_t*>("LOOPFO~1   ")));
    v.shortSlot(Layout::at(10, 3), "LOOPFO~1   ", 0x10, 11, 0);
    v.shortSlot(Layout::at(10, 4), "SELF       ", 0x10, 10, 0);  // names its own folder
    v.folder(11, 10);
    v.shortSlot(Layout::at(11, 2), "BACKTOA    ", 0x10, 10, 0);  // names the folder above
    v.longName(Layout::at(11, 3), "wrong sum.txt", 0x42);
    v.shortSlot(Layout::at(11, 4), "WRONG   TXT", 0x20, 12, 100);
    v.longName(Layout::at(11, 5), "right sum.txt", fat::shortNameChecksum(reinterpret_cast<const uint8_t*>("RIGHT   TXT")));
    v.shortSlot(Layout::at(11, 6), "RIGHT   TXT", 0x20, 13, 600);
    std::memset(v.data(Layout::at(12, 0)), 'w', 100);
    std::memset(v.data(Layout::at(13, 0)), 'r', 600);

    for (bool formatted : {false, true}) {
        SCOPED_TRACE(formatted);
        MemoryReadSeek memory(v.bytes_);
        VolumeView view(memory);
        Fat32Class p(view);
        ASSERT_TRUE(p.scan(advanced(formatted, 0, 512), {}).read());
        ASSERT_TRUE(p.geometry());
        // The "." slots place cluster 2.
        EXPECT_EQ(p.geometry()->dataOffset(), Layout::kData);
        auto all = test::listing(p);
        std::vector<std::string> paths;
        for (const auto& [path, item] : all)
            paths.push_back(path);
        // Folder 10 lost its own entry: it is named by its cluster, and the entries that lead
        // back into it are shown empty.
        EXPECT_EQ(paths, (std::vector<std::string>{"ORPHAN ENTRY", "ORPHAN ENTRY/FOLDER_10", "ORPHAN ENTRY/FOLDER_10/SELF",
                                                   "ORPHAN ENTRY/FOLDER_10/loop folder b",
                                                   "ORPHAN ENTRY/FOLDER_10/loop folder b/BACKTOA",
                                                   "ORPHAN ENTRY/FOLDER_10/loop folder b/WRONG.TXT",
                                                   "ORPHAN ENTRY/FOLDER_10/loop folder b/right sum.txt"}));
        EXPECT_EQ(p.entries().size(), 8u);  // nothing made twice
        test::TempDir tmp;
        auto saved =
            test::saveToPath(p, tmp.path() / "r", all.at("ORPHAN ENTRY/FOLDER_10/loop folder b/right sum.txt").ref);
        EXPECT_TRUE(saved.ok);
        EXPECT_EQ(test::sha256File(tmp.path() / "r"), test::sha256Bytes(v.data(Layout::at(13, 0)), 600));
    }
}

namespace {

struct LostBoot {
    const char* fixture;
    bool fat32;
};

class FatAdvancedLostBoot : public ::testing::TestWithParam<LostBoot> {};

} // namespace

// With the boot sector (and FAT32's copy of it) zeroed, the search still finds the FATs, the
// folders' "." slots place the data area, the fixed root is placed after the FATs, and every
// file comes back under its own path, the live ones byte for byte.
TEST_P(FatAdvancedLostBoot, FilesKeepTheirPathsWithoutABootSector) {
    UtcZone utc;
    const LostBoot& v = GetParam();
    VELMORA_REQUIRE_FIXTURE(dir, v.fixture);
    std::ifstream in(dir / "volume.img", std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fat::FatGeometry real;
    {
        MemoryReadSeek intact(bytes);
        VolumeView view(intact);
        auto p = parserFor(view, v.fat32);
        ASSERT_TRUE(p->scan({}, {}).read());
        real = *p->geometry();
    }
    std::memset(bytes.data(), 0, 512);
    std::memset(bytes.data() + 6 * 512, 0, 512);
    MemoryReadSeek memory(std::move(bytes));
    VolumeView view(memory);
    ASSERT_FALSE(parserFor(view, v.fat32)->scan({}, {}).read());

    auto p = parserFor(view, v.fat32);
    auto found = p->findCandidates(4, {});
    ASSERT_TRUE(found);
    ASSERT_GE(found->positions.size(), 2u);
    EXPECT_EQ(found->positions[0].volumeOffset, real.fatOffset(0));
    EXPECT_EQ(found->positions[1].volumeOffset, real.fatOffset(1));
    ASSERT_TRUE(p->scan(advanced(false, 0, uint32_t(real.clusterBytes())), {}).read());
    ASSERT_TRUE(p->geometry());
    EXPECT_EQ(p->geometry()->type, real.type);
    EXPECT_EQ(p->geometry()->dataOffset(), real.dataOffset());
    EXPECT_EQ(p->geometry()->rootOffset(), real.rootOffset());

    auto all = test::listing(*p);
    test::TempDir tmp;
    auto out = fs::OutputFolder::openRoot(tmp.path());
    ASSERT_TRUE(out);
    fs::recoverTree(*p, *out, {});
    auto rows = test::readManifest(dir / "manifest.tsv");
    ASSERT_FALSE(rows.empty());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        ASSERT_TRUE(all.count(row.path)) << "not listed";
        EXPECT_EQ(all.at(row.path).description.deleted, row.deleted);
        if (row.deleted)
            continue;
        EXPECT_EQ(test::sha256File(test::recoveredFile(tmp.path(), row.path)), row.sha256);
    }
    EXPECT_FALSE(all.count("ORPHAN ENTRY"));
}

INSTANTIATE_TEST_SUITE_P(Volumes, FatAdvancedLostBoot,
                         ::testing::Values(LostBoot{"fat-32", true}, LostBoot{"fat-16", false},
                                           LostBoot{"fat-floppy12", false}),
                         [](const auto& param) {
                             std::string s = param.param.fixture;
                             for (char& ch : s)
                                 if (ch == '-')
                                     ch = '_';
                             return s;
                         });

// No folder to place the data area by: the volume label, which is the root's first slot, does,
// rounded down to its sector when it lies off a sector's start.
TEST(FatAdvanced, LabelOffASectorStartPlacesTheRootOnItsSector) {
    Layout v;
    v.shortSlot(Layout::at(2, 2), "OLDLABEL   ", 0x08, 0, 0);
    v.shortSlot(Layout::at(2, 3), "ROOTFILETXT", 0x20, 3, 700);
    for (size_t i = 0; i < 700; ++i)
        *v.data(Layout::at(3, 0) + i) = uint8_t(i * 7);
    MemoryReadSeek memory(v.bytes_);
    VolumeView view(memory);
    Fat32Class p(view);
    ASSERT_TRUE(p.scan(advanced(true, 0, 512), {}).read());
    ASSERT_TRUE(p.geometry());
    EXPECT_EQ(p.geometry()->dataOffset(), Layout::kData);
    auto all = test::listing(p);
    ASSERT_EQ(all.size(), 1u);
    ASSERT_TRUE(all.count("ROOTFILE.TXT"));
    test::TempDir tmp;
    ASSERT_TRUE(test::saveToPath(p, tmp.path() / "f", all.at("ROOTFILE.TXT").ref).ok);
    EXPECT_EQ(test::sha256File(tmp.path() / "f"), test::sha256Bytes(v.data(Layout::at(3, 0)), 700));
}
