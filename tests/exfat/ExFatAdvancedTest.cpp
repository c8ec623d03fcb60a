// The Advanced scan: FAT copies and heap starts found anywhere on the volume, then entry sets
// found anywhere in the chosen heap, on real volumes with their FAT and root wiped and on small
// hand-made heaps.
#include "ExFatTestSupport.h"

#include "Fixtures.h"
#include "disk/MemoryReadSeek.h"
#include "disk/VolumeView.h"
#include "fs/common/OutputFiles.h"
#include "fs/common/TreeWalk.h"
#include "fs/exfat/Fat64Class.h"

#include <cstdlib>
#include <ctime>
#include <set>
#include <gtest/gtest.h>

using namespace velmora;
namespace sfs = std::filesystem;
using fs::Fat64Class;
using fs::exfat::ExFatBootSector;

namespace {

// Records the statuses and sets the stop flag when one starting with `stopAt` is shown.
class Statuses final : public ProgressSink {
  public:
    explicit Statuses(std::atomic<bool>* stop = nullptr, std::string stopAt = {})
        : stop_(stop), stopAt_(std::move(stopAt)) {}
    void setRange(int64_t, int64_t) override {}
    void setPosition(int64_t) override {}
    void setStatus(const std::string& text) override {
        texts.push_back(text);
        if (stop_ && !stopAt_.empty() && text.rfind(stopAt_, 0) == 0)
            *stop_ = true;
    }
    bool saw(const std::string& text) const { return std::find(texts.begin(), texts.end(), text) != texts.end(); }
    std::vector<std::string> texts;

  private:
    std::atomic<bool>* stop_;
    std::string stopAt_;
};

// The volume times carry UTC offsets; the local zone must not matter.
class ZoneEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        setenv("TZ", "America/Los_Angeles", 1);
        tzset();
    }
};
[[maybe_unused]] auto* const zone = ::testing::AddGlobalTestEnvironment(new ZoneEnvironment);

ExFatBootSector bootOf(const std::vector<uint8_t>& image) {
    ExFatBootSector b;
    EXPECT_EQ(fs::exfat::decodeBootSector(Bytes(image.data(), 512), b), fs::exfat::BootCheck::Ok);
    return b;
}

fs::ScanRequest advanced(int candidate = -1, int heap = -1, uint32_t clusterBytes = 0) {
    fs::ScanRequest r;
    r.mode = fs::RecoveryMode::Advanced;
    r.candidate = candidate;
    r.heap = heap;
    r.clusterBytesOverride = clusterBytes;
    return r;
}

std::string baseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Saves every entry and returns the hashes of what was written, by path below the output.
std::map<std::string, std::string> saveAll(fs::VolumeParser& parser, test::TempDir& tmp) {
    auto out = fs::OutputFolder::openRoot(tmp.path());
    EXPECT_TRUE(out);
    if (!out)
        return {};
    fs::RecoverSummary sum = fs::recoverTree(parser, *out, {});
    EXPECT_EQ(sum.failures, 0u);
    return test::hashTree(tmp.path());
}

} // namespace

// The FAT wiped, and the root's first cluster or both boot sectors: the standard scan reads
// nothing, the Advanced scan finds the sets in the heap, puts each under its folder where that
// folder's set survived and the rest under ORPHAN ENTRY, and saves the files byte for byte with
// their times, every one of them written in one piece. Files whose own sets were wiped are gone.
TEST(ExFatAdvanced, WipedFatRootOrBootStillGiveEveryContiguousFile) {
    VELMORA_REQUIRE_FIXTURE(dir, "exfat-files");
    auto rows = test::readManifest(dir / "manifest.tsv");
    const std::vector<uint8_t> original = test::readFile(dir / "volume.img");
    const ExFatBootSector b = bootOf(original);
    const uint64_t fatStart = uint64_t(b.fatOffsetSectors) << b.bytesPerSectorShift;
    const uint64_t fatBytes = uint64_t(b.fatLengthSectors) << b.bytesPerSectorShift;
    const uint64_t rootAt = b.clusterPosition(b.rootCluster);
    ASSERT_LE(fatStart + fatBytes, original.size());

    // The names whose sets a wiped root cluster takes; the sets that go on in their folder's
    // next cluster, and the files in more than one piece: where those go only the FAT knows.
    std::set<std::string> rootNames, split, fragmented;
    {
        MemoryReadSeek intact(original);
        Fat64Class standard(VolumeView(intact, 0));
        ASSERT_TRUE(standard.scan({}, {}).read());
        for (const auto& e : standard.entries)
            if (e.index != 0 && e.parent == 0 && e.position >= rootAt && e.position < rootAt + b.clusterBytes)
                rootNames.insert(e.name);
        ASSERT_TRUE(rootNames.count("docs") && rootNames.count("hello.txt") && !rootNames.count("olddir"));
        for (const auto& [path, item] : test::listing(standard)) {
            const auto& e = standard.entries[size_t(item.ref)];
            if ((e.position - b.heapOffset) % b.clusterBytes + (e.secondaryCount + 1) * 32u > b.clusterBytes)
                split.insert(path);
            auto layout = standard.contentLayout(item.ref);
            if (layout && layout->runs.size() > 1)
                fragmented.insert(path);
        }
        ASSERT_TRUE(fragmented.count("frag-a.bin"));
    }

    for (bool wipeBoot : {false, true}) {
        SCOPED_TRACE(wipeBoot ? "boot sectors wiped" : "root cluster wiped");
        std::vector<uint8_t> image = original;
        std::fill_n(image.begin() + ptrdiff_t(fatStart), fatBytes, 0);
        if (wipeBoot) {
            // The main and the backup boot sector; their regions' all-0xFF parameter sectors stay.
            std::fill_n(image.begin(), 512, 0);
            std::fill_n(image.begin() + 12 * 512, 512, 0);
        } else {
            std::fill_n(image.begin() + ptrdiff_t(rootAt), b.clusterBytes, 0);
        }
        const std::set<std::string> wiped = wipeBoot ? std::set<std::string>{} : rootNames;
        MemoryReadSeek reader(std::move(image));
        VolumeView view(reader, 0);
        {
            Fat64Class standard(view);
            fs::ScanOutcome o = standard.scan({}, {});
            EXPECT_TRUE(standard.fillRoot().empty());
            EXPECT_EQ(o.read(), !wipeBoot);
        }

        Fat64Class parser(view);
        Statuses statuses;
        fs::RunControl control;
        control.progress = &statuses;
        auto search = parser.findCandidates(3, control);
        ASSERT_TRUE(search);
        // No FAT is left to find; a good boot sector's place for it stands in, so the scan can go on.
        if (wipeBoot) {
            EXPECT_TRUE(search->positions.empty());
        } else {
            ASSERT_EQ(search->positions.size(), 1u);
            EXPECT_EQ(search->positions[0].volumeOffset, fatStart);
        }
        // Without a boot sector the heap is where the bitmap of its used first clusters lies.
        ASSERT_FALSE(search->heaps.empty());
        EXPECT_EQ(search->heaps[0].volumeOffset, b.heapOffset);

        fs::ScanOutcome outcome = parser.scan(wipeBoot ? advanced(-1, 0, b.clusterBytes) : advanced(0, 0), control);
        ASSERT_TRUE(outcome.read()) << outcome.message;
        EXPECT_TRUE(statuses.saw("found Entry 1 "));
        EXPECT_TRUE(statuses.saw(Fat64Class::kMaintaining));

        auto all = test::listing(parser);
        std::set<std::string> names;
        for (const auto& [path, item] : all)
            names.insert(baseName(path));
        test::TempDir tmp;
        auto hashes = saveAll(parser, tmp);
        size_t recovered = 0;
        for (const auto& row : rows) {
            SCOPED_TRACE(row.path);
            const size_t slash = row.path.find('/');
            const std::string top = row.path.substr(0, slash);
            if (wiped.count(top) && slash == std::string::npos) {
                EXPECT_FALSE(names.count(row.path)) << "listed without its set";
                continue;
            }
            // Below ORPHAN ENTRY the path loses the folder whose set was wiped; many/ is a FAT
            // chain, so its files past its first cluster have no folder to go under.
            std::string path = "ORPHAN ENTRY/" + (wiped.count(top) ? row.path.substr(slash + 1) : row.path);
            if (!all.count(path) && top == "many")
                path = "ORPHAN ENTRY/" + baseName(row.path);
            if (!all.count(path) && split.count(row.path))
                continue;
            ASSERT_TRUE(all.count(path)) << path;
            const fs::WalkItem& item = all.at(path);
            EXPECT_EQ(item.description.size, row.size);
            EXPECT_EQ(item.description.deleted, row.deleted);
            ASSERT_TRUE(item.description.modification);
            EXPECT_EQ(item.description.modification->seconds * 1000000000 + item.description.modification->nanoseconds,
                      row.mtimeNs);
            if (fragmented.count(row.path))
                continue;
            EXPECT_EQ(hashes[test::recoveredPath(path)], row.sha256);
            ++recovered;
        }
        EXPECT_GT(recovered, 800u);
    }
}

// On intact volumes the search finds the real FAT and heap and offers the boot sector's cluster
// shift first, and an Advanced scan run without a search of its own first lists every file at
// its own path and saves the live ones byte for byte.
TEST(ExFatAdvanced, IntactVolumesSearchAndScan) {
    struct Case {
        const char* fixture;
        const char* shift; // the volume's sectors-per-cluster shift
    };
    for (const Case& k : {Case{"exfat-files", "3"}, Case{"exfat-4k", "3"}}) {
        SCOPED_TRACE(k.fixture);
        VELMORA_REQUIRE_FIXTURE(dir, k.fixture);
        auto rows = test::readManifest(dir / "manifest.tsv");
        MemoryReadSeek reader(test::readFile(dir / "volume.img"));
        VolumeView view(reader, 0);
        std::vector<uint8_t> first(512);
        ASSERT_TRUE(view.read(0, first.data(), first.size()));
        const ExFatBootSector b = bootOf(first);

        Fat64Class searcher(view);
        Statuses statuses;
        fs::RunControl control;
        control.progress = &statuses;
        auto search = searcher.findCandidates(2, control);
        ASSERT_TRUE(search);
        EXPECT_FALSE(search->stopped);
        ASSERT_FALSE(search->positions.empty());
        EXPECT_EQ(search->positions[0].label, "FAT64_ENTRY:0");
        EXPECT_EQ(search->positions[0].volumeOffset, b.fatOffset);
        ASSERT_FALSE(search->heaps.empty());
        EXPECT_EQ(search->heaps[0].label, "HEAP_OFFSET_ENTRY:0");
        EXPECT_EQ(search->heaps[0].volumeOffset, b.heapOffset);
        EXPECT_LE(search->positions.size(), 2u);
        std::vector<std::string> labels;
        for (const auto& choice : search->clusterChoices) {
            labels.push_back(choice.label);
            EXPECT_EQ(choice.clusterBytes, b.bytesPerSector << std::stoi(choice.label)) << choice.label;
        }
        std::vector<std::string> expected{k.shift};
        for (int s = 0; s <= 11; ++s)
            if (std::to_string(s) != k.shift && b.bytesPerSectorShift + s <= 25)
                expected.push_back(std::to_string(s));
        EXPECT_EQ(labels, expected);
        EXPECT_NE(search->message.find("Number of FAT64-ENTRY found = " + std::to_string(search->positions.size())),
                  std::string::npos);
        EXPECT_TRUE(statuses.saw(Fat64Class::kFindingCopies));
        EXPECT_TRUE(statuses.saw("found fat entry  1 "));
        EXPECT_EQ(statuses.texts.back(), Fat64Class::kParsingDone);

        Fat64Class parser(view);
        fs::ScanOutcome outcome = parser.scan(advanced(), {});
        ASSERT_TRUE(outcome.read()) << outcome.message;
        auto all = test::listing(parser);
        test::TempDir tmp;
        auto hashes = saveAll(parser, tmp);
        for (const auto& row : rows) {
            SCOPED_TRACE(row.path);
            ASSERT_TRUE(all.count(row.path));
            EXPECT_EQ(all.at(row.path).description.deleted, row.deleted);
            if (!row.deleted) {
                EXPECT_EQ(hashes[test::recoveredPath(row.path)], row.sha256);
            }
        }
        EXPECT_FALSE(all.count("ORPHAN ENTRY/hello.txt"));
    }
}

// Stop keeps what was found: a stopped search still offers its first FAT and the boot sector's
// heap, and the scan that follows reads through them; a stopped scan leaves its sets browsable.
TEST(ExFatAdvanced, StoppedSearchAndScanKeepWhatTheyFound) {
    VELMORA_REQUIRE_FIXTURE(dir, "exfat-files");
    MemoryReadSeek reader(test::readFile(dir / "volume.img"));
    VolumeView view(reader, 0);
    Fat64Class parser(view);

    std::atomic<bool> stop{false};
    Statuses stopAtFat(&stop, "found fat entry");
    fs::RunControl control;
    control.stop = &stop;
    control.progress = &stopAtFat;
    auto search = parser.findCandidates(5, control);
    ASSERT_TRUE(search);
    EXPECT_TRUE(search->stopped);
    EXPECT_EQ(search->positions.size(), 1u);
    EXPECT_FALSE(search->heaps.empty());

    stop = false;
    Statuses stopAtEntry(&stop, "found Entry 3 ");
    control.progress = &stopAtEntry;
    fs::ScanOutcome outcome = parser.scan(advanced(0, 0), control);
    EXPECT_EQ(outcome.kind, fs::ScanOutcome::Kind::Stopped);
    EXPECT_FALSE(test::listing(parser).empty());

    // The parser's own stop flag, set to end the search, does not end the scan that follows.
    parser.requestStop();
    ASSERT_TRUE(parser.scan(advanced(0, 0), {}).read());
    EXPECT_TRUE(test::listing(parser).count("hello.txt"));
}

// Choices the search did not offer are refused with a message, and the parser stays usable.
TEST(ExFatAdvanced, ChoicesOutsideTheSearchAreRefused) {
    VELMORA_REQUIRE_FIXTURE(dir, "exfat-files");
    MemoryReadSeek reader(test::readFile(dir / "volume.img"));
    VolumeView view(reader, 0);
    Fat64Class parser(view);
    auto search = parser.findCandidates(3, {});
    ASSERT_TRUE(search);
    struct Case {
        fs::ScanRequest request;
        const char* message;
    };
    const Case cases[] = {
        {advanced(0, int(search->heaps.size())), Fat64Class::kNoHeap},
        {advanced(0, 1 << 30), Fat64Class::kNoHeap},
        {advanced(int(search->positions.size()), 0), Fat64Class::kNoFatCopy},
        {advanced(0, 0, 3000), Fat64Class::kBadClusterSize},
        {advanced(0, 0, 256), Fat64Class::kBadClusterSize},
        {advanced(0, 0, 1u << 26), Fat64Class::kBadClusterSize},
    };
    for (const Case& k : cases) {
        fs::ScanOutcome outcome = parser.scan(k.request, {});
        EXPECT_EQ(outcome.kind, fs::ScanOutcome::Kind::Aborted);
        EXPECT_EQ(outcome.message, k.message);
        EXPECT_TRUE(parser.fillRoot().empty());
    }
    EXPECT_TRUE(parser.scan(advanced(0, 0), {}).read());
    EXPECT_FALSE(parser.fillRoot().empty());
}

namespace {

// A set as the driver writes it: its checksum over the entries with their in-use bits set.
std::vector<uint8_t> sealed(const test::SetSpec& spec) {
    std::vector<uint8_t> set = test::makeSet(spec);
    std::vector<uint8_t> live = set;
    for (size_t k = 0; k < live.size(); k += 32)
        live[k] |= 0x80;
    uint16_t sum = fs::exfat::setChecksum(Bytes(live.data(), live.size()), live.size() / 32);
    set[2] = uint8_t(sum);
    set[3] = uint8_t(sum >> 8);
    return set;
}

} // namespace

// A heap with no boot sector: 4 KiB clusters from 64 KiB, where the bitmap's first bytes are
// all used. Sets are found by their checksums alone; folders found inside themselves or each
// other end under ORPHAN ENTRY instead of hanging off nothing.
TEST(ExFatAdvanced, HandMadeHeapSetsChecksumsAndFolderLoops) {
    constexpr uint64_t kHeap = 64 << 10;
    constexpr uint32_t kCluster = 4096;
    std::vector<uint8_t> image(1 << 20, 0);
    std::fill_n(image.begin() + kHeap, 8, 0xFF);
    auto put = [&](uint32_t cluster, size_t slot, const std::vector<uint8_t>& set) {
        std::copy(set.begin(), set.end(), image.begin() + ptrdiff_t(kHeap + (cluster - 2) * kCluster + slot * 32));
    };
    auto folder = [](std::u16string name, uint32_t cluster) {
        test::SetSpec s;
        s.attributes = 0x10;
        s.name = std::move(name);
        s.firstCluster = cluster;
        s.dataLength = s.validLength = kCluster;
        return s;
    };
    test::SetSpec file;
    file.name = u"inside-self.txt";
    file.firstCluster = 20;
    put(3, 0, sealed(folder(u"self", 3))); // its own first cluster holds its set
    put(3, 4, sealed(file));
    put(4, 0, sealed(folder(u"b", 5))); // b holds c, c holds b
    put(5, 0, sealed(folder(u"c", 4)));
    test::SetSpec gone = file;
    gone.name = u"gone.txt";
    gone.deleted = true;
    put(6, 0, sealed(gone));
    test::SetSpec bad = file;
    bad.name = u"bad-checksum.txt";
    std::vector<uint8_t> badSet = sealed(bad);
    badSet[2] ^= 1;
    put(6, 8, badSet);
    test::SetSpec content = file;
    content.name = u"data.bin";
    content.firstCluster = 40;
    content.dataLength = content.validLength = 6000;
    put(7, 0, sealed(content));
    for (size_t i = 0; i < 6000; ++i)
        image[kHeap + 38 * kCluster + i] = uint8_t(i * 7);
    // Lengths and clusters no volume of this size has.
    test::SetSpec huge = file;
    huge.name = u"huge.bin";
    huge.firstCluster = 0xFFFFFFF0;
    huge.dataLength = huge.validLength = uint64_t(1) << 62;
    put(8, 0, sealed(huge));
    test::SetSpec wide = folder(u"wide", 9);
    wide.dataLength = wide.validLength = UINT64_MAX;
    put(8, 4, sealed(wide));

    MemoryReadSeek reader(image);
    VolumeView view(reader, 0);
    Fat64Class parser(view);
    auto search = parser.findCandidates(3, {});
    ASSERT_TRUE(search);
    EXPECT_TRUE(search->positions.empty());
    ASSERT_FALSE(search->heaps.empty());
    EXPECT_EQ(search->heaps[0].volumeOffset, kHeap);
    EXPECT_EQ(search->clusterChoices.front().label, "0"); // no boot sector: shifts from 0
    fs::ScanOutcome outcome = parser.scan(advanced(-1, 0, kCluster), {});
    ASSERT_TRUE(outcome.read()) << outcome.message;

    auto all = test::listing(parser);
    std::vector<std::string> paths;
    for (const auto& [path, item] : all)
        paths.push_back(path);
    // b and c each hold the other; the loop is cut at one of them.
    const bool cutAtC = all.count("ORPHAN ENTRY/c/b");
    EXPECT_EQ(paths, (std::vector<std::string>{
                         "ORPHAN ENTRY", cutAtC ? "ORPHAN ENTRY/c" : "ORPHAN ENTRY/b",
                         cutAtC ? "ORPHAN ENTRY/c/b" : "ORPHAN ENTRY/b/c", "ORPHAN ENTRY/data.bin",
                         "ORPHAN ENTRY/gone.txt", "ORPHAN ENTRY/huge.bin", "ORPHAN ENTRY/self",
                         "ORPHAN ENTRY/self/inside-self.txt", "ORPHAN ENTRY/wide"}));
    EXPECT_TRUE(all.at("ORPHAN ENTRY/gone.txt").description.deleted);
    auto hugeLayout = parser.contentLayout(all.at("ORPHAN ENTRY/huge.bin").ref);
    ASSERT_TRUE(hugeLayout);
    EXPECT_TRUE(hugeLayout->runs.empty());

    test::TempDir tmp;
    ASSERT_TRUE(test::saveToPath(parser, tmp.path() / "data.bin", all.at("ORPHAN ENTRY/data.bin").ref).ok);
    std::vector<uint8_t> saved = test::readFile(tmp.path() / "data.bin");
    EXPECT_TRUE(std::equal(saved.begin(), saved.end(), image.begin() + kHeap + 38 * kCluster) && saved.size() == 6000);

    // A medium that cannot say how long it is ends where it can no longer be read.
    MemoryReadSeek unsized(image);
    unsized.length = 0;
    Fat64Class onUnsized(VolumeView(unsized, 0));
    search = onUnsized.findCandidates(3, {});
    ASSERT_TRUE(search && !search->heaps.empty());
    EXPECT_EQ(search->heaps[0].volumeOffset, kHeap);
    ASSERT_TRUE(onUnsized.scan(advanced(-1, 0, kCluster), {}).read());
    EXPECT_EQ(test::listing(onUnsized).size(), all.size());
}

// Volumes too small or too empty to hold anything: the search offers no FAT and no heap, and
// the scan says so instead of reading.
TEST(ExFatAdvanced, EmptyAndTinyVolumesOfferNothing) {
    for (size_t size : {size_t(0), size_t(100), size_t(513), size_t(1) << 20}) {
        SCOPED_TRACE(size);
        MemoryReadSeek reader(std::vector<uint8_t>(size, 0));
        VolumeView view(reader, 0, size);
        Fat64Class parser(view);
        auto search = parser.findCandidates(3, {});
        ASSERT_TRUE(search);
        EXPECT_FALSE(search->stopped);
        EXPECT_TRUE(search->positions.empty());
        EXPECT_TRUE(search->heaps.empty());
        EXPECT_FALSE(search->clusterChoices.empty());
        fs::ScanOutcome outcome = parser.scan(advanced(), {});
        EXPECT_EQ(outcome.kind, fs::ScanOutcome::Kind::Aborted);
        EXPECT_EQ(outcome.message, Fat64Class::kNoHeap);
    }
}
