// The parser on volumes made by mkntfs and filled (and partly deleted) through ntfs-3g.
#include "VolumeTestSupport.h"

#include "BadStretchReader.h"
#include "Fixtures.h"
#include "NtfsDamage.h"
#include "disk/MemoryReadSeek.h"
#include "disk/SeekTarget.h"
#include "disk/readWriteInterface.h"
#include "fs/common/OutputNames.h"
#include "fs/common/TreeWalk.h"
#include "fs/ntfs/ntfs.h"
#include "host/Host.h"
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>

using namespace velmora;
namespace sfs = std::filesystem;

namespace {

// Bundles a file reader, whether it opened, and an ntfs parser over it. Members are built in the
// order they are declared, so `reader.open` runs before `parser` is built. Moving `parser` above
// `opened` would build its VolumeView over a reader that has not been opened yet.
struct Scanned {
    FileReadSeek reader;
    bool opened;
    ntfs parser;
    bool ok = false;
    // `sizeBytes` is the volume's length as its partition gives it (0: the whole image).
    explicit Scanned(const sfs::path& image, uint64_t sizeBytes = 0)
        : opened(reader.open(image.string())), parser(VolumeView(reader, 0, sizeBytes)) {
        // `ok` is true only when the image opened and test::scanned accepted the parser. Because
        // `&&` short-circuits, no scan is attempted on an image that failed to open.
        ok = opened && test::scanned(parser);
    }
};

// Where a manifest file ended up: at its own path, or (its folder gone) below ORPHAN_ENTRY.
sfs::path findRecovered(const sfs::path& root, const test::ManifestRow& row) {
    // First choice: the row's own path below `root`, mapped through test::recoveredPath the way
    // the saver names files.
    sfs::path direct = root / test::recoveredPath(row.path);
    if (sfs::exists(direct))
        return direct;
    // Last path component of the row. When the path has no '/', rfind gives npos and npos + 1
    // wraps to 0, so the whole path is used: "docs/report.bin" gives "report.bin", and "hello.txt"
    // stays "hello.txt".
    std::string base = test::recoveredPath(row.path.substr(row.path.rfind('/') + 1));
    // Below ORPHAN_ENTRY a name alone need not be unique, so a file matches only if its SHA-256
    // also equals the manifest's. The first such file the recursive walk meets is returned.
    if (sfs::exists(root / "ORPHAN_ENTRY"))
        for (auto& e : sfs::recursive_directory_iterator(root / "ORPHAN_ENTRY"))
            if (e.path().filename() == base && test::sha256File(e.path()) == row.sha256)
                return e.path();
    // An empty path means neither place held the file; callers test it with empty().
    return {};
}

// Checks each manifest row against the recovered tree under `out`: the file is found, and its size
// and SHA-256 match. With `checkTimes`, its modification time must also match to the nanosecond.
// The ASSERT_FALSE ends this helper on the first missing file, so later rows go unchecked after
// that.
void expectAllRecovered(const sfs::path& out, const std::vector<test::ManifestRow>& rows, bool checkTimes) {
    for (const auto& row : rows) {
        // Puts the row's path into every failure reported during this iteration.
        SCOPED_TRACE(row.path);
        sfs::path got = findRecovered(out, row);
        ASSERT_FALSE(got.empty()) << "not recovered";
        EXPECT_EQ(sfs::file_size(got), row.size);
        EXPECT_EQ(test::sha256File(got), row.sha256);
        if (checkTimes) {
            struct stat st {};
            ASSERT_EQ(::stat(got.c_str(), &st), 0);
            // Compares nanoseconds since the epoch: seconds × 10^9 plus the nanosecond part. For
            // example, 2 s and 5 ns give 2000000005, the unit the manifest's mtimeNs uses.
            EXPECT_EQ(int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, row.mtimeNs);
        }
    }
}

} // namespace

// A full standard scan and a recovery of the whole tree, with empty options. Every file must come
// back with its bytes and times, with no failures and no unreadable bytes.
TEST(NtfsVolume, RecoversEveryFileByteForByteWithItsTimes) {
    VELMORA_REQUIRE_FIXTURE(dir, "ntfs-files");
    auto rows = test::readManifest(dir / "manifest.tsv");
    // More than 15 rows, so the fixture's variety of files is really present.
    ASSERT_GT(rows.size(), 15u);
    Scanned s(dir / "volume.img");
    ASSERT_TRUE(s.ok);
    test::TempDir tmp;
    auto out = fs::OutputFolder::openRoot(tmp.path());
    ASSERT_TRUE(out);
    fs::RecoverSummary sum = fs::recoverTree(s.parser, *out, {});
    EXPECT_EQ(sum.failures, 0u);
    EXPECT_EQ(sum.unreadableBytes, 0u);
    expectAllRecovered(tmp.path(), rows, true);
    // The huge sparse file is written with holes, not with gigabytes of zeros.
    struct stat st {};
    ASSERT_EQ(::stat((tmp.path() / "big-sparse.bin").c_str(), &st), 0);
    // st_blocks counts 512-byte units, so the allocated space must stay below 64 << 20 = 67108864
    // bytes.
    EXPECT_LT(uint64_t(st.st_blocks) * 512, 64ull << 20);
}

TEST(NtfsVolume, TreeShowsSystemFilesFirstOrphanFolderLastAndDeletedEntriesMarked) {
    VELMORA_REQUIRE_FIXTURE(dir, "ntfs-files");
    Scanned s(dir / "volume.img");
    ASSERT_TRUE(s.ok);
    auto top = s.parser.topLevelEntries();
    // Room for the four system files checked next, plus other entries and the orphan folder.
    ASSERT_GE(top.size(), 6u);
    // Record order below the root: $MFTMirr (1) … $AttrDef (4) first; $MFT (0) and the root
    // itself (5) never; the orphan folder last.
    std::vector<std::string> first;
    // The first four top-level refs, taken by record order, give the names of records 1 to 4.
    for (size_t i = 0; i < 4; ++i)
        first.push_back(s.parser.entries[size_t(top[i])].name);
    EXPECT_EQ(first, (std::vector<std::string>{"$MFTMirr", "$LogFile", "$Volume", "$AttrDef"}));
    // Strictly increasing refs: the top level is sorted by record number and holds no ref twice.
    for (size_t i = 1; i < top.size(); ++i)
        EXPECT_LT(top[i - 1], top[i]);
    // The orphan folder comes last, even though it comes after every real record.
    EXPECT_EQ(top.back(), s.parser.orphanIndex);
    for (int64_t t : top) {
        EXPECT_NE(t, 0);
        EXPECT_NE(t, s.parser.rootIndex);
    }

    // test::listing maps each full path to an item holding its ref and description. It is compared
    // with the manifest and with the parser's own fullPath.
    auto all = test::listing(s.parser);
    auto rows = test::readManifest(dir / "manifest.tsv");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        auto it = all.find(row.path);
        // A manifest path missing from the listing is accepted only for deleted files, whose
        // parent folder may be gone.
        if (it == all.end()) {
            // Only a deleted file may have lost its folder.
            ASSERT_TRUE(row.deleted);
            continue;
        }
        EXPECT_EQ(it->second.description.deleted, row.deleted);
        EXPECT_EQ(it->second.description.size, row.size);
        EXPECT_FALSE(it->second.description.directory);
        // fullPath of the listed ref must rebuild exactly the path it was listed under.
        EXPECT_EQ(s.parser.fullPath(it->second.ref), row.path);
    }
    ASSERT_TRUE(all.count("trash/gone.bin"));
    EXPECT_TRUE(all.count("docs/deep/a/b/c"));
    EXPECT_TRUE(all.at("docs/deep/a/b/c").description.directory);
    // Size text for small files is in bytes: 19 gives "19 Bytes".
    EXPECT_EQ(all.at("hello.txt").description.sizeText, "19 Bytes");
    // report.bin holds 100000 bytes (checked in UnreadableSectorsBecomeZerosInTheirPlace). 100000
    // / 1024 = 97.656, shown to two decimals as "97.66 KB".
    EXPECT_EQ(all.at("docs/report.bin").description.sizeText, "97.66 KB");
}

// With the boot sector zeroed, the parser must still find the MFT and the cluster size on its own.
// A chosen set of paths is then recovered intact.
TEST(NtfsVolume, ZeroedBootSectorIsFoundThroughTheMftSearch) {
    VELMORA_REQUIRE_FIXTURE(dir, "ntfs-files");
    test::TempDir tmp;
    sfs::path image = tmp.path() / "badboot.img";
    // Works on a sparse copy, so the fixture itself is never changed; the single quotes keep the
    // paths whole in the shell.
    ASSERT_EQ(test::run("cp --sparse=always '" + (dir / "volume.img").string() + "' '" + image.string() + "'"), 0);
    {
        // The inner block closes the stream, so the zeros are in the file before Scanned opens it.
        std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
        std::vector<char> zeros(512, 0);
        // Overwrites only the first 512 bytes, the boot sector.
        f.write(zeros.data(), 512);
    }
    // Passes the length a partition would give, 64u << 20 = 67108864 bytes, since the boot sector
    // no longer states it.
    Scanned s(image, 64u << 20);
    ASSERT_TRUE(s.ok);
    EXPECT_FALSE(s.parser.runFromFirstEntry);
    // 4096-byte clusters were found without the boot sector.
    EXPECT_EQ(s.parser.clusterBytes, 4096u);
    auto out = fs::OutputFolder::openRoot(tmp.path() / "out");
    ASSERT_TRUE(out);
    fs::RecoverOptions opt;
    // Recovers only these paths; an empty unmatchedPaths means every one of them named an entry.
    opt.paths = {"docs", "comp", "attrlist.bin", "sparse.bin"};
    fs::RecoverSummary sum = fs::recoverTree(s.parser, *out, opt);
    EXPECT_TRUE(sum.unmatchedPaths.empty());
    EXPECT_EQ(sum.failures, 0u);
    std::vector<test::ManifestRow> some;
    // rfind(prefix, 0) == 0 is a starts-with test, picking the manifest rows below the chosen
    // folders plus the two named files.
    for (const auto& r : test::readManifest(dir / "manifest.tsv"))
        if (r.path.rfind("docs/", 0) == 0 || r.path.rfind("comp/", 0) == 0 || r.path == "attrlist.bin" ||
            r.path == "sparse.bin")
            some.push_back(r);
    // Exactly eight rows, so a change in the fixture shows up here rather than as a weaker check.
    ASSERT_EQ(some.size(), 8u);
    expectAllRecovered(tmp.path() / "out", some, true);
}

// A fixture of 8000 files whose MFT runs continue in extension records. It is read once through an
// intact boot sector and once through the MFT search after the boot sector is zeroed.
TEST(NtfsVolume, MftWhoseRunsContinueInExtensionRecords) {
    VELMORA_REQUIRE_FIXTURE(dir, "ntfs-mftlist");
    auto rows = test::readManifest(dir / "manifest.tsv");
    ASSERT_EQ(rows.size(), 8000u);
    test::TempDir tmp;
    sfs::path damaged = tmp.path() / "badboot.img";
    ASSERT_EQ(test::run("cp --sparse=always '" + (dir / "volume.img").string() + "' '" + damaged.string() + "'"), 0);
    {
        // Same boot-sector wipe as in the earlier test, on a sparse copy.
        std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
        std::vector<char> zeros(512, 0);
        f.write(zeros.data(), 512);
    }
    // Through the boot sector, and through the search (record 0 keeps even its name elsewhere).
    for (const sfs::path& image : {dir / "volume.img", damaged}) {
        SCOPED_TRACE(image.filename().string());
        Scanned s(image);
        ASSERT_TRUE(s.ok);
        // Each image recovers into its own folder named after its stem, so the two runs cannot
        // mix.
        auto out = fs::OutputFolder::openRoot(tmp.path() / image.stem());
        ASSERT_TRUE(out);
        fs::RecoverOptions opt;
        opt.paths = {"many"};
        fs::RecoverSummary sum = fs::recoverTree(s.parser, *out, opt);
        // All 8000 files are written in both runs.
        EXPECT_EQ(sum.files, 8000u);
        EXPECT_EQ(sum.failures, 0u);
        // Every file once, and a sample again after the search.
        std::vector<test::ManifestRow> check;
        // The intact image checks every row. The damaged one checks rows 0, 97, 194 … 7954, which
        // is 83 rows.
        for (size_t i = 0; i < rows.size(); i += image == damaged ? 97 : 1)
            check.push_back(rows[i]);
        expectAllRecovered(tmp.path() / image.stem(), check, true);
    }
}

// Checks the first-level record list against topLevelEntries, then saves single entries through
// fs::Saver and the parser's own saveFile.
TEST(NtfsVolume, FirstLevelRecordsAndTheOneSaver) {
    VELMORA_REQUIRE_FIXTURE(dir, "ntfs-files");
    FileReadSeek reader;
    ASSERT_TRUE(reader.open((dir / "volume.img").string()));
    ntfs p{VolumeView(reader)};
    // ScriptedDialogs collects the parser's messages, so the text shown for a folder can be
    // checked at the end.
    ScriptedDialogs dialogs;
    fs::RunControl control;
    control.dialogs = &dialogs;
    ASSERT_TRUE(p.scan({}, control).read());

    // fillRoot must describe the same entries, in the same order, as topLevelEntries.
    auto first = p.fillRoot();
    auto top = p.topLevelEntries();
    ASSERT_EQ(first.size(), top.size());
    for (size_t i = 0; i < first.size(); ++i) {
        const NtfsEntry& e = p.entries[size_t(top[i])];
        EXPECT_EQ(first[i].ref, top[i]);
        EXPECT_EQ(first[i].name, e.name);
        // Deleted means the record is not in use; a directory is an entry of kind 'D'.
        EXPECT_EQ(first[i].deleted, !e.inUse()) << e.name;
        EXPECT_EQ(first[i].directory, e.kind == 'D') << e.name;
    }
    EXPECT_EQ(first.back().name, "ORPHAN_ENTRY");

    // -1 marks "not found" until the loop below sets a ref.
    int64_t named = -1, folder = -1;
    for (int64_t c : p.childrenOf(p.rootIndex)) {
        if (p.entries[size_t(c)].name == "hello.txt")
            named = c;
        if (p.entries[size_t(c)].name == "names")
            folder = c;
    }
    ASSERT_GE(named, 0);
    ASSERT_GE(folder, 0);
    int64_t blanks = -1;
    for (int64_t c : p.childrenOf(folder))
        if (p.entries[size_t(c)].name == " leading and trailing  ")
            blanks = c;
    ASSERT_GE(blanks, 0);

    // The saver trims names, never replaces a file (" (2)") and sets the recorded times.
    test::TempDir tmp;
    // Makes an existing hello.txt of 43 bytes. The temporary stream closes at the end of this
    // statement, so the file exists before the folder is opened.
    std::ofstream(tmp.path() / "hello.txt") << "old content that is longer than the new one";
    auto out = fs::OutputFolder::openRoot(tmp.path());
    ASSERT_TRUE(out);
    fs::Saver saver(p, *out, {});
    saver.saveFile({}, named, p.entryDetails(named));
    saver.saveFile({}, blanks, p.entryDetails(blanks));
    EXPECT_EQ(saver.finish().files, 2u);
    // The recovered 19-byte file gets the " (2)" name, and the older file keeps its 43 bytes.
    EXPECT_EQ(sfs::file_size(tmp.path() / "hello (2).txt"), 19u);
    EXPECT_EQ(sfs::file_size(tmp.path() / "hello.txt"), 43u);
    // The name with leading and trailing spaces is saved trimmed.
    EXPECT_TRUE(sfs::exists(tmp.path() / "leading and trailing"));
    struct stat st {};
    ASSERT_EQ(::stat((tmp.path() / "hello (2).txt").c_str(), &st), 0);
    // The recovered file carries the modification second stored in the record.
    EXPECT_EQ(st.st_mtim.tv_sec, 981173106);

    // A folder is not a file: the parser says so and writes nothing.
    int fd = ::open((tmp.path() / "dir").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(p.saveFile(fd, folder, control).ok);
    ::close(fd);
    ASSERT_FALSE(dialogs.messages.empty());
    // The message text is compared as it stands, spacing and punctuation included.
    EXPECT_EQ(dialogs.messages.back(), "This is  names directory .Please specify file names ");
    EXPECT_EQ(p.entrySizeText(named), "19 Bytes");
    fs::EntryDescription d = p.entryDetails(named);
    // modification is dereferenced, so entryDetails must fill it for this file.
    EXPECT_EQ(d.attributeText, "-A");
    EXPECT_EQ(d.modification->seconds, 981173106);
}

// Records 0 to 3 of both the MFT and its mirror are zeroed, so the standard scan fails. A deep
// scan must still find the remaining records and rebuild the same tree.
TEST(NtfsVolume, DeepScanFindsRecordsWhenTheMftStartAndItsMirrorAreGone) {
    VELMORA_REQUIRE_FIXTURE(dir, "ntfs-files");
    // Records 0-3 of the MFT and of its mirror zeroed.
    test::NtfsImage img(dir / "volume.img");
    // Four 1024-byte records, records 0 to 3, at each of the two places.
    img.zero(img.mft(), 4 * 1024);
    img.zero(img.mirror(), 4 * 1024);
    const std::vector<uint8_t>& image = img.bytes;
    MemoryReadSeek reader(image);
    ntfs standard{VolumeView(reader)};
    // The standard scan needs those records and gives up.
    EXPECT_FALSE(test::scanned(standard));

    ntfs deep{VolumeView(reader)};
    fs::ScanRequest request;
    request.mode = fs::RecoveryMode::Deep;
    ASSERT_TRUE(deep.scan(request, {}).read());
    auto all = test::listing(deep);
    test::TempDir tmp;
    auto out = fs::OutputFolder::openRoot(tmp.path());
    ASSERT_TRUE(out);
    // The summary is not checked; the files written are checked below instead.
    fs::recoverTree(deep, *out, {});
    size_t checked = 0;
    for (const auto& row : test::readManifest(dir / "manifest.tsv")) {
        if (row.deleted)
            continue;
        // Every live file is found at its own path: its folders' records survive.
        ASSERT_TRUE(all.count(row.path)) << row.path;
        EXPECT_EQ(test::sha256File(tmp.path() / test::recoveredPath(row.path)), row.sha256) << row.path;
        ++checked;
    }
    EXPECT_GT(checked, 10u);

    // Deleted files come back too, with their times, where their folders' records survive.
    expectAllRecovered(tmp.path(), test::readManifest(dir / "manifest.tsv"), true);
    // Every entry of the intact volume whose record survives is where the intact MFT puts it:
    // deep-found records link to their parents by record number and sequence.
    MemoryReadSeek intact(test::NtfsImage(dir / "volume.img").bytes);
    ntfs clean{VolumeView(intact)};
    ASSERT_TRUE(test::scanned(clean));
    size_t compared = 0;
    for (const auto& [path, item] : test::listing(clean)) {
        // Refs 0 to 3 are the zeroed records, so the deep scan cannot list them.
        if (item.ref < 4)
            continue;  // $MFT … $Volume: zeroed
        SCOPED_TRACE(path);
        auto it = all.find(path);
        ASSERT_NE(it, all.end());
        EXPECT_EQ(it->second.description.deleted, item.description.deleted);
        EXPECT_EQ(it->second.description.directory, item.description.directory);
        EXPECT_EQ(it->second.description.size, item.description.size);
        ++compared;
    }
    // Well over 2000 entries must match, so the comparison covers most of the volume.
    EXPECT_GT(compared, 2000u);
}

TEST(NtfsVolume, DeepScanOfAHealthyVolumeListsEachSystemFileOnce) {
    // The mirror's copies of records 0-3 are the same files, not more files: deep mode lists
    // the system files as the standard scan does, each once.
    auto systemFiles = [](fs::VolumeParser& p) {
        std::map<std::string, int> seen;
        fs::walkTree(p, [&](const fs::WalkItem& w) {
            // rfind("$", 0) == 0 tests whether the name starts with '$'.
            if (w.path.back().rfind("$", 0) == 0)
                ++seen[fs::joinPath(w.path)];
            return true;
        });
        return seen;
    };
    for (const char* fixture : {"ntfs-files", "ntfs-mftlist"}) {
        SCOPED_TRACE(fixture);
        VELMORA_REQUIRE_FIXTURE(dir, fixture);
        Scanned standard(dir / "volume.img");
        ASSERT_TRUE(standard.ok);
        FileReadSeek reader;
        ASSERT_TRUE(reader.open((dir / "volume.img").string()));
        ntfs deep{VolumeView(reader)};
        fs::ScanRequest request;
        request.mode = fs::RecoveryMode::Deep;
        ASSERT_TRUE(deep.scan(request, {}).read());
        auto expected = systemFiles(standard.parser);
        // Guards the reference itself: the standard scan lists $MFTMirr once.
        EXPECT_EQ(expected["$MFTMirr"], 1);
        // Equal maps mean the same system paths, each with the same count.
        EXPECT_EQ(systemFiles(deep), expected);
    }
}

namespace {

// A medium of 1 TiB: the image's bytes, then zeros, as a sparse disk image would read.
class TebibyteReader final : public readWriteInterface {
public:
    // Reports a length of 2^40 bytes (1 TiB), while only the image's own bytes are stored.
    explicit TebibyteReader(std::vector<uint8_t> bytes) : data_(std::move(bytes)) { length = uint64_t(1) << 40; }
    bool open(const std::string&) override { return true; }
    bool seek(uint32_t low, int32_t high, int origin) override {
        // seekTarget works out the absolute position from the split offset, the origin and
        // baseOffset. On failure, pos_ is left unchanged and false is returned.
        auto pos = seekTarget(low, high, origin, baseOffset);
        if (pos)
            pos_ = *pos;
        return pos.has_value();
    }
    using readWriteInterface::seek;
    bool read(void* destination, uint32_t count) override {
        auto* d = static_cast<uint8_t*>(destination);
        // Zero-fills first, then copies whatever part of the request lies inside the image. With a
        // 1000-byte image, pos_ 900 and count 512, 100 bytes are copied, 412 stay zero, and pos_
        // ends at 1412. Every read reports success.
        std::memset(d, 0, count);
        if (uint64_t(pos_) < data_.size())
            std::memcpy(d, data_.data() + pos_, std::min<uint64_t>(count, data_.size() - uint64_t(pos_)));
        pos_ += count;
        return true;
    }

private:
    std::vector<uint8_t> data_;
    int64_t pos_ = 0;
};

} // namespace

// Patches the boot sector to claim 1 TiB and moves record 0's $DATA to a far VCN. The scan must
// not allocate an entry slot for every record that VCN would imply.
TEST(NtfsVolume, DamagedFirstVcnOfTheMftOnAHugeVolumeCostsNoMemory) {
    VELMORA_REQUIRE_FIXTURE(dir, "ntfs-files");
    std::ifstream in(dir / "volume.img", std::ios::binary);
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GT(image.size(), 1u << 20);
    // Reads `n` bytes at `at` as a little-endian number: bytes 00 02 give 512.
    auto get = [&](size_t at, int n) {
        uint64_t v = 0;
        for (int i = n - 1; i >= 0; --i)
            v = v << 8 | image[at + size_t(i)];
        return v;
    };
    // The boot sector claims 1 TiB; record 0's $DATA attribute starts at VCN 2^24.
    uint64_t sectors = uint64_t(1) << 31;
    // Writes the 2^31-sector total at boot-sector offset 0x28, little-endian. 2^31 × 512 = 2^40
    // bytes.
    for (int i = 0; i < 8; ++i)
        image[0x28 + size_t(i)] = uint8_t(sectors >> (8 * i));
    // Bytes per cluster: bytes per sector (0x0B) × sectors per cluster (0x0D), for example 512 × 8
    // = 4096.
    uint64_t cluster = get(0x0B, 2) * get(0x0D, 1);
    // Record 0's byte offset: the MFT's starting cluster number (0x30) × bytes per cluster.
    size_t record0 = size_t(get(0x30, 8) * cluster);
    // The two-byte field at 0x14 of a record gives the offset of its first attribute.
    size_t at = record0 + get(record0 + 0x14, 2);
    // Steps from attribute to attribute by the length at +4, stopping at type 0x80 or at the
    // 0xFFFFFFFF end marker.
    while (get(at, 4) != 0x80 && get(at, 4) != 0xFFFFFFFF)
        at += size_t(get(at + 4, 4));
    ASSERT_EQ(get(at, 4), 0x80u);
    // Sets the starting VCN of the non-resident $DATA attribute (at +0x10) to 2^24. With 4096-byte
    // clusters, that lies 2^36 bytes into the MFT.
    uint64_t vcn = uint64_t(1) << 24;
    for (int i = 0; i < 8; ++i)
        image[at + 0x10 + size_t(i)] = uint8_t(vcn >> (8 * i));

    TebibyteReader reader(std::move(image));
    ntfs p{VolumeView(reader)};
    fs::ScanOutcome outcome = p.scan({}, {});
    // The scan runs to an outcome other than Stopped.
    EXPECT_NE(outcome.kind, fs::ScanOutcome::Kind::Stopped);
    // Not tens of millions of empty slots: no more than the MFT's own runs hold.
    EXPECT_LT(p.entries.size(), 100000u);
}

using test::BadStretchReader;

TEST(NtfsVolume, UnreadableSectorsBecomeZerosInTheirPlace) {
    VELMORA_REQUIRE_FIXTURE(dir, "ntfs-files");
    std::ifstream in(dir / "volume.img", std::ios::binary);
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), {});
    // Where docs/report.bin lies, from a clean scan.
    MemoryReadSeek clean(image);
    ntfs probe{VolumeView(clean)};
    ASSERT_TRUE(test::scanned(probe));
    int64_t report = -1;
    // Finds docs/report.bin by walking from the root, on an unharmed copy of the image.
    for (int64_t c : probe.childrenOf(probe.rootIndex))
        if (probe.entries[size_t(c)].name == "docs")
            for (int64_t d : probe.childrenOf(c))
                if (probe.entries[size_t(d)].name == "report.bin")
                    report = d;
    ASSERT_GE(report, 0);
    NtfsDataStream s = probe.dataStream(report);
    // One run of at least 25 clusters, so clusters 3 and 4 of the file lie on the medium, one
    // after the other.
    ASSERT_EQ(s.runs.size(), 1u);
    ASSERT_GE(s.runs[0].count, 25u);
    // First byte of the file on the medium: its LCN × 4096, the cluster size of this fixture.
    const uint64_t first = uint64_t(s.runs[0].lcn) * 4096;
    test::TempDir tmp;
    // A reference copy to compare byte for byte.
    ASSERT_EQ(test::saveToPath(probe, tmp.path() / "good.bin", report).ok, true);

    // Clusters 3 and 4 of the file cannot be read.
    BadStretchReader bad(image, first + 3 * 4096 + 100, first + 4 * 4096 + 200);
    ntfs p{VolumeView(bad)};
    ASSERT_TRUE(test::scanned(p));
    fs::SaveOutcome r = test::saveToPath(p, tmp.path() / "holes.bin", report);
    ASSERT_TRUE(r.ok);
    // The whole 100000-byte file is still written.
    EXPECT_EQ(r.bytes, 100000u);
    // Only the sectors the bad stretch touches are lost: 24 .. 32 of the file.
    EXPECT_EQ(r.unreadableBytes, 9u * 512);
    std::ifstream g(tmp.path() / "good.bin", std::ios::binary), h(tmp.path() / "holes.bin", std::ios::binary);
    std::vector<uint8_t> good((std::istreambuf_iterator<char>(g)), {}), holes((std::istreambuf_iterator<char>(h)), {});
    ASSERT_EQ(holes.size(), good.size());
    for (size_t i = 0; i < good.size(); ++i) {
        // Bytes 12288 up to 16896 must read as zeros; all others must equal the good copy.
        bool unreadable = i >= 24 * 512 && i < 33 * 512;
        ASSERT_EQ(holes[i], unreadable ? 0 : good[i]) << "byte " << i;
    }
}

namespace {

// Stops the run once its progress reaches `at`.
class StopAtPosition final : public ProgressSink {
public:
    // Keeps a reference to the caller's flag, so the flag must outlive this sink.
    StopAtPosition(std::atomic<bool>& stop, int64_t at) : stop_(stop), at_(at) {}
    void setRange(int64_t, int64_t) override {}
    void setPosition(int64_t position) override {
        // Raises the stop flag once progress reaches `at_`. With INT64_MAX it is raised only at
        // that exact position.
        if (position >= at_)
            stop_ = true;
    }
    // Every status text is kept, so the last one can be checked.
    void setStatus(const std::string& text) override { statuses.push_back(text); }
    std::vector<std::string> statuses;

private:
    std::atomic<bool>& stop_;
    int64_t at_;
};

} // namespace

// The boot sector and the start of the MFT are lost, and a copy of the MFT start is placed
// elsewhere. Advanced mode must read the volume from that copy, whether or not the search runs
// first.
TEST(NtfsAdvanced, ASecondMftCopyReadsAVolumeWhoseBootSectorAndMftStartAreGone) {
    VELMORA_REQUIRE_FIXTURE(dir, "ntfs-files");
    test::NtfsImage img(dir / "volume.img");
    ASSERT_EQ(img.cluster(), 4096u);
    const uint64_t copyAt = img.moveMftStartAway();
    // moveMftStartAway returns 0 when no free stretch holds the copy.
    ASSERT_NE(copyAt, 0u) << "no free stretch for the copy";
    MemoryReadSeek damaged(img.bytes);
    auto rows = test::readManifest(dir / "manifest.tsv");

    // With the search shown first and the user's choices, and without (the first candidate).
    for (bool searchFirst : {true, false}) {
        SCOPED_TRACE(searchFirst ? "search, then choose" : "scan alone");
        ntfs p{VolumeView(damaged)};
        fs::ScanRequest request;
        request.mode = fs::RecoveryMode::Advanced;
        if (searchFirst) {
            std::atomic<bool> stop{false};
            // INT64_MAX never triggers a stop here; the sink only gathers status texts.
            StopAtPosition progress(stop, INT64_MAX);
            fs::RunControl control;
            control.stop = &stop;
            control.progress = &progress;
            // Asks for at most three candidates; only the moved copy exists.
            auto found = p.findCandidates(3, control);
            ASSERT_TRUE(found.has_value());
            ASSERT_EQ(found->positions.size(), 1u);
            EXPECT_EQ(found->positions[0].label, "MFT_ENTRY:0");
            EXPECT_EQ(found->positions[0].volumeOffset, copyAt);
            // The copy holds a record for every file of the volume, and says so.
            const std::string& holds = found->positions[0].holds;
            ASSERT_TRUE(holds.size() > 8 && holds.substr(holds.size() - 8) == " records") << holds;
            // Keeps only the digits of the text, so "12345 records" gives 12345.
            std::string digits;
            std::copy_if(holds.begin(), holds.end(), std::back_inserter(digits), ::isdigit);
            EXPECT_GE(std::stoull(digits), rows.size()) << holds;
            EXPECT_FALSE(found->stopped);
            EXPECT_EQ(found->message, "Number of MFT-ENTRY found = 1 . Please select the choice from combo box and "
                                      "click Next button to proceed.");
            ASSERT_FALSE(progress.statuses.empty());
            EXPECT_EQ(progress.statuses.back(), "Parsing done.Click next to continue.");
            std::vector<std::string> labels;
            for (const auto& c : found->clusterChoices) {
                labels.push_back(c.label);
                // Each label is a count of 512-byte sectors: "8" gives 4096 bytes.
                EXPECT_EQ(c.clusterBytes, uint32_t(std::stoul(c.label)) * 512);
            }
            // The cluster choices come in this fixed order, 8 first.
            EXPECT_EQ(labels, (std::vector<std::string>{"8", "4", "2", "16", "32", "64", "1"}));
            // Takes the only candidate and the first cluster choice. The run without a search
            // leaves both unset.
            request.candidate = 0;
            request.clusterBytesOverride = found->clusterChoices[0].clusterBytes;
        }
        ASSERT_TRUE(p.scan(request, {}).read());
        EXPECT_TRUE(p.mftReady);
        test::TempDir tmp;
        auto out = fs::OutputFolder::openRoot(tmp.path());
        ASSERT_TRUE(out);
        fs::RecoverSummary sum = fs::recoverTree(p, *out, {});
        EXPECT_EQ(sum.failures, 0u);
        expectAllRecovered(tmp.path(), rows, true);
        // Folders keep their paths: the root's record survives.
        EXPECT_TRUE(sfs::exists(tmp.path() / "docs" / "deep" / "a" / "b" / "c" / "leaf.txt"));
    }
}

TEST(NtfsAdvanced, CandidatesAreMftRecordsWithBootSevenRecordsOn) {
    VELMORA_REQUIRE_FIXTURE(dir, "ntfs-files");
    const test::NtfsImage img(dir / "volume.img");
    // Runs of the intact volume's MFT records laid out on an empty 24 MiB medium.
    struct Placement {
        uint64_t at;
        std::vector<size_t> records;
    };
    struct Case {
        const char* what;
        std::vector<Placement> placed;
        uint32_t maxCount;
        std::vector<uint64_t> expected;
    };
    // Records 0 to 8 in order, as at the start of a real MFT.
    const std::vector<size_t> mftStart = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    const Case cases[] = {
        {"an MFT start", {{3u << 20, mftStart}}, 3, {3u << 20}},
        {"the mirror's record eight before $Boot", {{3u << 20, {1, 1, 2, 3, 4, 5, 6, 7}}}, 3, {}},
        {"$Boot six records on", {{3u << 20, {0, 2, 3, 4, 5, 6, 7}}}, 3, {}},
        // The chunk in which the count is reached is searched to its end.
        {"two in one chunk, one asked for", {{1u << 20, mftStart}, {5u << 20, mftStart}}, 1, {1u << 20, 5u << 20}},
        {"two chunks apart, one asked for", {{1u << 20, mftStart}, {21u << 20, mftStart}}, 1, {1u << 20}},
        // A record that would end past the medium is not read as one.
        {"the last slot", {{(24u << 20) - 7 * 1024 - 512, {0, 1, 2, 3, 4, 5, 6, 7}}}, 3, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> medium(24u << 20, 0);
        // Every case starts from an empty 24 MiB medium, so only its own placements can match.
        for (const Placement& pl : c.placed)
            for (size_t i = 0; i < pl.records.size(); ++i) {
                auto rec = img.records(pl.records[i], 1);
                // Cuts a record short where it would run past the medium. In "the last slot", slot
                // 7 starts 512 bytes before the end, so only 512 of its 1024 bytes are written.
                size_t room = std::min<size_t>(rec.size(), medium.size() - size_t(pl.at) - i * 1024);
                std::copy(rec.begin(), rec.begin() + long(room), medium.begin() + long(pl.at + i * 1024));
            }
        MemoryReadSeek reader(medium);
        ntfs p{VolumeView(reader)};
        // maxCount caps the candidates asked for. The fourth case shows that more can be returned
        // when they share a chunk.
        auto found = p.findCandidates(c.maxCount, {});
        ASSERT_TRUE(found.has_value());
        std::vector<uint64_t> offsets;
        for (const auto& f : found->positions)
            offsets.push_back(f.volumeOffset);
        EXPECT_EQ(offsets, c.expected);
    }
}

// Copies of records 0 to 8 sit at 1 MiB and 25 MiB. A stop raised early keeps the first copy, and
// a later full search on the same parser finds both.
TEST(NtfsAdvanced, StopEndsTheSearchAndKeepsWhatItFound) {
    VELMORA_REQUIRE_FIXTURE(dir, "ntfs-files");
    const test::NtfsImage img(dir / "volume.img");
    std::vector<uint8_t> medium(32u << 20, 0);
    auto start = img.records(0, 9);
    for (uint64_t at : {uint64_t(1) << 20, uint64_t(25) << 20})
        std::copy(start.begin(), start.end(), medium.begin() + long(at));
    MemoryReadSeek reader(medium);
    ntfs p{VolumeView(reader)};
    std::atomic<bool> stop{false};
    // Stops once progress reports position 1 or more.
    StopAtPosition progress(stop, 1);  // stopped as the second chunk begins
    fs::RunControl control;
    control.stop = &stop;
    control.progress = &progress;
    auto found = p.findCandidates(5, control);
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(found->stopped);
    ASSERT_EQ(found->positions.size(), 1u);
    EXPECT_EQ(found->positions[0].volumeOffset, 1u << 20);
    EXPECT_EQ(found->message, "Number of MFT-ENTRY found = 1 . Please select the choice from combo box and click "
                              "Next button to proceed.");
    // Searched again to its end, both are found.
    auto again = p.findCandidates(5, {});
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->stopped);
    EXPECT_EQ(again->positions.size(), 2u);
}

// A stretch of unreadable bytes hides only the copies it touches; other copies are still found.
TEST(NtfsAdvanced, AnUnreadableStretchCostsTheSearchOnlyTheRecordsInIt) {
    VELMORA_REQUIRE_FIXTURE(dir, "ntfs-files");
    const test::NtfsImage img(dir / "volume.img");
    std::vector<uint8_t> medium(32u << 20, 0);
    auto start = img.records(0, 9);
    for (uint64_t at : {uint64_t(1) << 20, uint64_t(12) << 20})
        std::copy(start.begin(), start.end(), medium.begin() + long(at));
    struct Case {
        const char* what;
        uint64_t badFrom, badTo;
        std::vector<uint64_t> expected;
    };
    const Case cases[] = {
        {"beside the copies", 5u << 20, (5u << 20) + 512, {1u << 20, 12u << 20}},
        {"in the first copy's record 2", (1u << 20) + 2048, (1u << 20) + 2560, {12u << 20}},
        {"a whole chunk", 0, 10u << 20, {12u << 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BadStretchReader reader(medium, c.badFrom, c.badTo);
        ntfs p{VolumeView(reader)};
        auto found = p.findCandidates(5, {});
        ASSERT_TRUE(found.has_value());
        std::vector<uint64_t> offsets;
        for (const auto& f : found->positions)
            offsets.push_back(f.volumeOffset);
        EXPECT_EQ(offsets, c.expected);
    }
}

namespace {

// The medium's bytes, with the highest byte any read asked for.
class WatchedReader final : public readWriteInterface {
public:
    // `length` is the true size of the bytes, unlike TebibyteReader.
    explicit WatchedReader(std::vector<uint8_t> bytes) : data_(std::move(bytes)) { length = data_.size(); }
    bool open(const std::string&) override { return true; }
    bool seek(uint32_t low, int32_t high, int origin) override {
        // Only absolute seeks (origin 0) are accepted.
        if (origin != 0)
            return false;
        // Joins high and low into one offset, then adds baseOffset: high 1 and low 0 give 2^32 +
        // baseOffset.
        pos_ = (uint64_t(uint32_t(high)) << 32 | low) + uint64_t(baseOffset);
        return true;
    }
    using readWriteInterface::seek;
    bool read(void* destination, uint32_t count) override {
        ++reads;
        // Records the end of each request, even one past the medium, so a bound check sees every
        // read that was tried.
        highest = std::max(highest, pos_ + count);
        std::memset(destination, 0, count);
        if (pos_ >= data_.size())
            return false;
        uint64_t n = std::min<uint64_t>(count, data_.size() - pos_);
        std::memcpy(destination, data_.data() + pos_, n);
        pos_ += n;
        // Zero-fills, then reports failure for a read that starts past the end or comes back
        // short.
        return n == count;
    }
    uint64_t highest = 0;
    uint64_t reads = 0;

private:
    std::vector<uint8_t> data_;
    uint64_t pos_ = 0;
};

} // namespace

TEST(NtfsAdvanced, ABootSectorClaimingAHugeVolumeBoundsNoSearch) {
    VELMORA_REQUIRE_FIXTURE(dir, "ntfs-files");
    test::NtfsImage img(dir / "volume.img");
    // 2^40 sectors × 512 bytes = 2^49 bytes.
    const uint64_t sectors = uint64_t(1) << 40;  // 512 TiB
    for (int i = 0; i < 8; ++i)
        img.bytes[0x28 + size_t(i)] = uint8_t(sectors >> (8 * i));
    const uint64_t size = img.bytes.size();
    // Runs both the Advanced and the Deep modes against the inflated claim.
    for (fs::RecoveryMode mode : {fs::RecoveryMode::Advanced, fs::RecoveryMode::Deep}) {
        SCOPED_TRACE(int(mode));
        WatchedReader reader(img.bytes);
        ntfs p{VolumeView(reader)};
        if (mode == fs::RecoveryMode::Advanced) {
            auto found = p.findCandidates(3, {});
            ASSERT_TRUE(found.has_value());
            EXPECT_EQ(found->positions.size(), 1u);
        }
        fs::ScanRequest request;
        request.mode = mode;
        EXPECT_TRUE(p.scan(request, {}).read());
        // No read may reach past the bytes that really exist.
        EXPECT_LE(reader.highest, size);
        // Whole chunks, not sector after sector past the end.
        EXPECT_LT(reader.reads, 2000u);
        // The scan still lists docs/report.bin despite the false size.
        EXPECT_TRUE(test::listing(p).count("docs/report.bin"));
    }
}
