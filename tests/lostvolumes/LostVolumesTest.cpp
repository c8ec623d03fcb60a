// Volumes whose partition table is lost, found again by searching the sectors, on a disk made
// by the real tools whose tables were then zeroed.
#include "disk/readWriteInterface.h"
#include "host/Host.h"
#include "partition/Partition.h"

#include "Fixtures.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

using namespace velmora;
namespace fs = std::filesystem;

namespace {

// One row of a fixture's expected.tsv: the file-system name the search should report, the volume's
// first sector, and the size in bytes of the partition that holds it.
struct Expected {
    std::string name;
    int64_t start;
    uint64_t partitionBytes;
};

// Rows come back in file order, and the tests compare them index by index with the scanner's rows.
// Row 0 is NTFS and row 1 FAT16, as the status list in the first test shows. A missing file reads
// as an empty vector, which the size asserts then catch.
std::vector<Expected> expectedVolumes(const fs::path& dir) {
    std::vector<Expected> rows;
    std::ifstream in(dir / "expected.tsv");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        Expected e;
        f >> e.name >> e.start >> e.partitionBytes;
        rows.push_back(e);
    }
    return rows;
}

// NTFS records one sector less than its partition: the last one holds the backup boot sector.
uint64_t expectedSize(const Expected& e) {
    return e.name == "NTFS" ? e.partitionBytes - 512 : e.partitionBytes;
}

// Default options search the whole disk with the skip over found volumes.
std::vector<VolumeInfo> scan(readWriteInterface& reader, Partition::AdvanceOptions options = {}) {
    return Partition::advanceVolumes(reader, options);
}

// One line per row, streamed after failed expectations so that a wrong count shows what was
// actually found.
std::string describe(const std::vector<VolumeInfo>& volumes) {
    std::string s;
    for (const auto& v : volumes)
        s += v.volumeId + " " + v.fsName + " @" + std::to_string(v.startSector) + " " +
             std::to_string(v.sizeBytes) + "\n";
    return s;
}

// Returns the first row starting exactly at that sector, or nullptr if there is none. The pointer
// points into the vector, so it is valid only while the vector is left unchanged.
const VolumeInfo* at(const std::vector<VolumeInfo>& volumes, int64_t start) {
    for (const auto& v : volumes)
        if (v.startSector == start)
            return &v;
    return nullptr;
}

// Fails every read that touches sectors [badFirst, badEnd), as a disk with a bad area does.
class BadAreaReader final : public readWriteInterface {
  public:
    // The length is copied from the wrapped reader so the scanner sees the same disk size through
    // this wrapper.
    BadAreaReader(readWriteInterface& inner, int64_t badFirst, int64_t badEnd)
        : inner_(inner), badFirst_(badFirst), badEnd_(badEnd) {
        length = inner.length;
    }
    bool open(const std::string&) override { return true; }
    bool seek(uint32_t low, int32_t high, int origin) override {
        // Joins the two 32-bit halves into one byte offset and adds baseOffset; for example, high
        // 1 and low 0 give 4294967296. Only origin 0 reports success.
        position_ = int64_t((uint64_t(uint32_t(high)) << 32) | low) + baseOffset;
        return origin == 0;
    }
    bool read(void* destination, uint32_t count) override {
        // The sector span of the read, with the end rounded up. Position 1024 with count 512 gives
        // sectors [2, 3); count 513 gives [2, 4). A read that touches even one byte of a bad
        // sector therefore fails.
        int64_t first = position_ / 512, end = (position_ + count + 511) / 512;
        // Half-open overlap test between [first, end) and [badFirst_, badEnd_).
        if (first < badEnd_ && end > badFirst_) {
            // The scanner later reports EIO as firstReadError, which the unreadable-megabyte test
            // checks.
            lastError = EIO;
            return false;
        }
        ++goodReads;
        // position_ already includes baseOffset, so the wrapped reader is asked for the absolute
        // offset.
        return inner_.readAt(position_, destination, count);
    }
    int goodReads = 0;

  private:
    readWriteInterface& inner_;
    int64_t badFirst_, badEnd_;
    int64_t position_ = 0;
};

// Keeps every status and progress position in call order so the tests can compare whole sequences.
// When stopAfterFat16 is set, it raises that flag on the FAT16 status, so a stop lands at a known
// point in the search.
class RecordingSink final : public ProgressSink {
  public:
    std::vector<std::string> statuses;
    std::vector<int64_t> positions;
    std::atomic<bool>* stopAfterFat16 = nullptr;
    void setRange(int64_t low, int64_t high) override { range = {low, high}; }
    void setPosition(int64_t p) override { positions.push_back(p); }
    void setStatus(const std::string& text) override {
        statuses.push_back(text);
        // The text must match the scanner's status exactly, or the flag is never raised.
        if (stopAfterFat16 && text == "found FAT 16...")
            stopAfterFat16->store(true);
    }
    // Stays {-1, -1} until setRange is called, so the range check shows whether the scanner called
    // it at all.
    std::pair<int64_t, int64_t> range{-1, -1};
};

// Reads the whole file as raw bytes; a missing file gives an empty string.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

TEST(LostVolumes, EveryVolumeIsFoundAtItsStartWithItsNameAndSizeAndNothingElse) {
    VELMORA_REQUIRE_FIXTURE(dir, "lost-disk");
    FileReadSeek reader;
    ASSERT_TRUE(reader.open((dir / "disk.img").string()));
    // The tables really are gone.
    EXPECT_TRUE(Partition::listVolumes(reader, true).empty() ||
                Partition::listVolumes(reader, false).empty());

    // One sink serves as both the status sink and the progress sink.
    RecordingSink sink;
    Partition scanner;
    std::vector<VolumeInfo> volumes, live;
    // Rows land in volumes through ownerVolumes and also go to onVolumeFound one at a time.
    // Comparing the two lists afterwards shows that each row was handed over unchanged.
    scanner.ownerVolumes = &volumes;
    scanner.statusSink = &sink;
    scanner.progressSink = &sink;
    scanner.onVolumeFound = [&](const VolumeInfo& v) { live.push_back(v); };
    // The scanner returns 1 here, and also when it is stopped or meets an unreadable megabyte, as
    // the tests below expect.
    EXPECT_EQ(scanner.scanSectors(reader), 1);

    std::vector<Expected> expected = expectedVolumes(dir);
    ASSERT_EQ(expected.size(), 6u);
    ASSERT_EQ(volumes.size(), expected.size()) << describe(volumes);
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(volumes[i].fsName, expected[i].name);
        EXPECT_EQ(volumes[i].startSector, expected[i].start);
        EXPECT_EQ(volumes[i].sizeBytes, expectedSize(expected[i]));
        // Volume ids are the row's index in the order found, starting at "0".
        EXPECT_EQ(volumes[i].volumeId, std::to_string(i));
        // The size text is the byte size shifted right by 20, followed by two spaces, or three for
        // NTFS. The NTFS partition runs from sector 2048 to 34816, which is 32768 sectors or 16
        // MiB. Subtracting 512 gives 16776704 bytes, and shifting that right by 20 gives 15, so
        // the text is "15   MB".
        EXPECT_EQ(volumes[i].sizeText, std::to_string(expectedSize(expected[i]) >> 20) +
                                           (expected[i].name == "NTFS" ? "   MB" : "  MB"));
    }
    EXPECT_EQ(live, volumes); // each row handed over as it was found
    // Progress runs on a fixed 0 to 1000 scale whatever the disk size. The last position of 1000
    // shows the search reached the end, and the sorted check shows it never moved backwards.
    EXPECT_EQ(sink.range, std::make_pair(int64_t(0), int64_t(1000)));
    ASSERT_FALSE(sink.positions.empty());
    EXPECT_EQ(sink.positions.back(), 1000);
    EXPECT_TRUE(std::is_sorted(sink.positions.begin(), sink.positions.end()));
    // The scanning line comes first, then one status per volume in disk order. Status names differ
    // from fsName, for example "FAT 64" against "FAT64".
    EXPECT_EQ(sink.statuses, (std::vector<std::string>{"Scanning partition.....", "found NTFS 1...",
                                                       "found FAT 16...", "found FAT 32...",
                                                       "found FAT 64...", "found extX...", "found HFS+..."}));
    EXPECT_FALSE(scanner.stoppedEarly);
    EXPECT_EQ(scanner.unreadableMegabytes, 0u);
}

TEST(LostVolumes, KeepingVolumeSizeAlsoShowsBackupBootSectorsAndARangeLimitsTheSearch) {
    VELMORA_REQUIRE_FIXTURE(dir, "lost-disk");
    FileReadSeek reader;
    ASSERT_TRUE(reader.open((dir / "disk.img").string()));
    std::vector<Expected> expected = expectedVolumes(dir);
    ASSERT_EQ(expected.size(), 6u);

    // With keepVolumeSize the search does not jump over found volumes, so backup boot sectors
    // inside them appear as rows of their own.
    Partition::AdvanceOptions keep;
    keep.keepVolumeSize = true;
    std::vector<VolumeInfo> all = scan(reader, keep);
    for (const auto& e : expected)
        EXPECT_TRUE(at(all, e.start) && at(all, e.start)->fsName == e.name) << e.name << "\n"
                                                                            << describe(all);
    // The NTFS backup closes its volume; FAT32 and exFAT keep theirs at sectors 6 and 12.
    const VolumeInfo* ntfsBackup = at(all, expected[0].start + int64_t(expected[0].partitionBytes / 512) - 1);
    ASSERT_TRUE(ntfsBackup) << describe(all);
    EXPECT_EQ(ntfsBackup->fsName, "NTFS");
    // The FAT32 row starts at 100352, so its backup row is at 100358; the exFAT backup is at
    // 182272 + 12.
    ASSERT_TRUE(at(all, expected[2].start + 6));
    EXPECT_EQ(at(all, expected[2].start + 6)->fsName, "FAT32");
    ASSERT_TRUE(at(all, expected[3].start + 12));
    EXPECT_EQ(at(all, expected[3].start + 12)->fsName, "FAT64");

    // From the FAT16 volume's first sector to the FAT32 volume's first sector, inclusive.
    Partition::AdvanceOptions range;
    // The FAT32 row shows that a volume starting on endSector itself is still reported. NTFS,
    // which starts before startSector, is not.
    range.startSector = expected[1].start;
    range.endSector = expected[2].start;
    std::vector<VolumeInfo> some = scan(reader, range);
    ASSERT_EQ(some.size(), 2u) << describe(some);
    EXPECT_EQ(some[0].fsName, "FAT16");
    EXPECT_EQ(some[1].fsName, "FAT32");

    // A start past the disk's end with an end before it yields no rows rather than an error.
    range.startSector = reader.totalSectors();
    range.endSector = 0;
    EXPECT_TRUE(scan(reader, range).empty());
}

// Boot sectors (and their backups) whose fields contradict each other are not volumes.
TEST(LostVolumes, DamagedBootSectorsAreNotListed) {
    VELMORA_REQUIRE_FIXTURE(dir, "lost-disk");
    std::vector<Expected> expected = expectedVolumes(dir);
    ASSERT_EQ(expected.size(), 6u);
    // Absolute byte offset of one byte inside a sector of a volume. For example, volume 1 (FAT16
    // at 34816), sector 0, offset 0x16 gives 34816 * 512 + 22 = 17825814.
    auto byteAt = [&](size_t volume, int64_t sector, size_t offset) {
        return uint64_t(expected[volume].start + sector) * 512 + offset;
    };
    // Index within the NTFS volume of its last sector, where its backup boot sector lies: 32768 -
    // 1 = 32767.
    const int64_t ntfsLast = int64_t(expected[0].partitionBytes / 512) - 1;
    const int64_t hfsAlternate = int64_t(expected[5].partitionBytes / 512) - 2;
    // One damage case: the volume that must vanish and the byte patches that produce it.
    struct Damage {
        const char* what;
        size_t volume;
        std::vector<std::pair<uint64_t, std::vector<uint8_t>>> writes;
    };
    // Where a volume has a backup, both the primary and the backup are patched identically.
    // Otherwise the search could still list the volume through its backup, as the backup test
    // shows it does.
    const std::vector<Damage> cases = {
        {"NTFS with zero sectors per cluster",
         0,
         {{byteAt(0, 0, 0x0D), {0}}, {byteAt(0, ntfsLast, 0x0D), {0}}}},
        {"NTFS reaching past the end of the disk",
         0,
         {{byteAt(0, 0, 0x2E), {0x10}}, {byteAt(0, ntfsLast, 0x2E), {0x10}}}},
        {"FAT16 whose FAT is larger than the volume", 1, {{byteAt(1, 0, 0x16), {0xFF, 0xFF}}}},
        {"FAT16 with zero sectors per cluster", 1, {{byteAt(1, 0, 0x0D), {0}}}},
        {"FAT32 reaching past the end of the disk",
         2,
         {{byteAt(2, 0, 0x20), {0, 0, 0, 0x10}}, {byteAt(2, 6, 0x20), {0, 0, 0, 0x10}}}},
        {"exFAT reaching past the end of the disk",
         3,
         {{byteAt(3, 0, 0x4B), {0x01}}, {byteAt(3, 12, 0x4B), {0x01}}}},
        {"ext with no blocks per group", 4, {{byteAt(4, 2, 0x20), {0, 0, 0, 0}}}},
        {"HFS+ with a zero block size",
         5,
         {{byteAt(5, 2, 0x28), {0, 0, 0, 0}}, {byteAt(5, hfsAlternate, 0x28), {0, 0, 0, 0}}}},
    };
    test::TempDir tmp;
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.what);
        // A fresh sparse copy is made for each case so that one case's patches never carry into
        // the next.
        fs::path copy = tmp.path() / "damaged.img";
        ASSERT_EQ(
            test::run("cp --sparse=always '" + (dir / "disk.img").string() + "' '" + copy.string() + "'"), 0);
        {
            // Opening with in and out together leaves the file untruncated, so the patches
            // overwrite bytes in place. The inner block closes the stream before the scanner opens
            // the file.
            std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
            for (const auto& [offset, bytes] : d.writes) {
                f.seekp(std::streamoff(offset));
                f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
            }
        }
        FileReadSeek reader;
        ASSERT_TRUE(reader.open(copy.string()));
        std::vector<VolumeInfo> volumes = scan(reader);
        // Exactly one row fewer shows that the damaged volume is dropped and nothing spurious
        // takes its place.
        EXPECT_EQ(volumes.size(), expected.size() - 1) << describe(volumes);
        for (size_t i = 0; i < expected.size(); ++i) {
            const VolumeInfo* v = at(volumes, expected[i].start);
            if (i == d.volume)
                EXPECT_FALSE(v) << describe(volumes);
            else
                EXPECT_TRUE(v && v->fsName == expected[i].name) << expected[i].name << "\n"
                                                                << describe(volumes);
        }
        fs::remove(copy);
    }
}

TEST(LostVolumes, AnUnreadableMegabyteIsCountedAndTheSearchGoesOn) {
    VELMORA_REQUIRE_FIXTURE(dir, "lost-disk");
    FileReadSeek file;
    ASSERT_TRUE(file.open((dir / "disk.img").string()));
    std::vector<Expected> expected = expectedVolumes(dir);
    ASSERT_EQ(expected.size(), 6u);
    // A whole megabyte inside the FAT32 volume, aligned as the search reads.
    BadAreaReader reader(file, 59 * 2048 + 100, 59 * 2048 + 101);
    Partition scanner;
    std::vector<VolumeInfo> volumes;
    scanner.ownerVolumes = &volumes;
    scanner.skipVolumeSize = false; // so the search really reads inside the volume
    EXPECT_EQ(scanner.scanSectors(reader), 1);
    EXPECT_EQ(scanner.unreadableMegabytes, 1u);
    // This is the errno that BadAreaReader set in lastError.
    EXPECT_EQ(scanner.firstReadError, EIO);
    // All six volumes are still found: the failed megabyte is counted and the search moves past
    // it.
    for (const auto& e : expected)
        EXPECT_TRUE(at(volumes, e.start)) << e.name << "\n" << describe(volumes);
}

TEST(LostVolumes, StopEndsTheSearchAndKeepsTheRowsFoundSoFar) {
    VELMORA_REQUIRE_FIXTURE(dir, "lost-disk");
    FileReadSeek reader;
    ASSERT_TRUE(reader.open((dir / "disk.img").string()));
    std::atomic<bool> stop{false};
    RecordingSink sink;
    // When the FAT16 status arrives, the sink raises the same flag the scanner polls through
    // externalStop.
    sink.stopAfterFat16 = &stop;
    Partition scanner;
    std::vector<VolumeInfo> volumes;
    scanner.ownerVolumes = &volumes;
    scanner.statusSink = &sink;
    scanner.externalStop = &stop;
    EXPECT_EQ(scanner.scanSectors(reader), 1);
    EXPECT_TRUE(scanner.stoppedEarly);
    // Only the rows found before the stop are kept: NTFS and then FAT16.
    ASSERT_EQ(volumes.size(), 2u) << describe(volumes);
    EXPECT_EQ(volumes[0].fsName, "NTFS");
    EXPECT_EQ(volumes[1].fsName, "FAT16");
    // Even a stopped run ends with the "Scanned Partitions" status.
    EXPECT_EQ(sink.statuses.back(), "Scanned Partitions");

    // The page's own Stop flag does the same.
    Partition again;
    std::vector<VolumeInfo> none;
    again.ownerVolumes = &none;
    // Setting the flag before the call means nothing is searched, yet the run still reports
    // stoppedEarly.
    again.stopRequested = true;
    again.scanSectors(reader);
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(again.stoppedEarly);
}

// An ext4 volume made for 139 MiB in a 40 MiB partition, an exFAT and an NTFS volume right
// behind it: the skip over the ext4 volume's claim still tests the places volumes start.
TEST(LostVolumes, AVolumeClaimingMoreThanItsPartitionDoesNotHideTheVolumesBehindIt) {
    // Here expected.tsv has a fourth column, the size the volume claims, so it is parsed by its
    // own loop.
    VELMORA_REQUIRE_FIXTURE(dir, "lost-hidden");
    FileReadSeek reader;
    ASSERT_TRUE(reader.open((dir / "disk.img").string()));
    std::ifstream in(dir / "expected.tsv");
    std::vector<std::tuple<std::string, int64_t, uint64_t, uint64_t>> expected;
    // The loop ends when reading a name fails, which happens at end of file.
    for (std::string name; in >> name;) {
        int64_t start;
        uint64_t partition, claimed;
        in >> start >> partition >> claimed;
        expected.emplace_back(name, start, partition, claimed);
    }
    ASSERT_EQ(expected.size(), 3u);

    Partition scanner;
    std::vector<VolumeInfo> volumes, cut;
    scanner.ownerVolumes = &volumes;
    // Receives each row whose size was cut back to where the next volume begins.
    scanner.onVolumeCut = [&](const VolumeInfo& v) { cut.push_back(v); };
    scanner.scanSectors(reader);
    ASSERT_EQ(volumes.size(), 3u) << describe(volumes);
    for (size_t i = 0; i < 3; ++i) {
        auto [name, start, partition, claimed] = expected[i];
        SCOPED_TRACE(name);
        EXPECT_EQ(volumes[i].fsName, name);
        EXPECT_EQ(volumes[i].startSector, start);
        // The first volume ends where the next begins; the others are as they claim.
        EXPECT_EQ(volumes[i].sizeBytes, i == 0 ? partition : claimed);
        EXPECT_EQ(volumes[i].claimedBytes, i == 0 ? claimed : 0u);
    }
    // 41943040 shifted right by 20 is 40.
    EXPECT_EQ(volumes[0].sizeText, "40  MB");
    ASSERT_EQ(cut.size(), 1u);
    // The single cut row passed to onVolumeCut equals the final first row.
    EXPECT_EQ(cut[0], volumes[0]);

    // Without the skip every sector is tested and all three are found too.
    Partition::AdvanceOptions keep;
    keep.keepVolumeSize = true;
    std::vector<VolumeInfo> all = scan(reader, keep);
    for (const auto& [name, start, partition, claimed] : expected)
        EXPECT_TRUE(at(all, start) && at(all, start)->fsName == name) << name << "\n" << describe(all);
}

// Copies of a volume's first sectors left inside another volume's data are no volumes of
// their own, also where the skip tests the places volumes start.
TEST(LostVolumes, StaleBootSectorsInsideAFoundVolumeAreNotListed) {
    // One stale-copy case. The copy is 64 sectors taken from `from` and written at `to`; the
    // volume count must stay as it is on the intact disk.
    struct Stale {
        const char* what;
        const char* fixture;
        int64_t from;     // first sector of the copied volume
        int64_t to;       // where the copy is left, an aligned sector inside another volume
        size_t expected;  // volumes listed
    };
    // In lost-disk the NTFS volume spans 2048 to 34816, so 6144 lies inside it. In lost-hidden the
    // ext4 volume spans 2048 to 83968, so 6144 and 8192 lie inside it. Both offsets fall on whole
    // megabytes.
    const std::vector<Stale> cases = {
        // NTFS still ends with its backup boot sector.
        {"FAT16 inside NTFS", "lost-disk", 34816, 2048 + 4096, 6},
        // ext4 still has the superblock copy of its group 1 after the copy.
        {"exFAT inside ext4", "lost-hidden", 83968, 2048 + 4096, 3},
        {"NTFS inside ext4", "lost-hidden", 133120, 2048 + 6144, 3},
    };
    test::TempDir tmp;
    for (const Stale& c : cases) {
        SCOPED_TRACE(c.what);
        VELMORA_REQUIRE_FIXTURE(dir, c.fixture);
        fs::path copy = tmp.path() / "stale.img";
        // dd reads and writes the same image in 512-byte blocks, and conv=notrunc keeps the rest
        // of the file intact.
        ASSERT_EQ(test::run("cp --sparse=always '" + (dir / "disk.img").string() + "' '" + copy.string() +
                            "' && dd if='" + copy.string() + "' of='" + copy.string() + "' bs=512 skip=" +
                            std::to_string(c.from) + " seek=" + std::to_string(c.to) +
                            " count=64 conv=notrunc status=none"),
                  0);
        FileReadSeek reader;
        ASSERT_TRUE(reader.open(copy.string()));
        std::vector<VolumeInfo> volumes = scan(reader);
        EXPECT_EQ(volumes.size(), c.expected) << describe(volumes);
        // No row may start where the copy was left.
        EXPECT_FALSE(at(volumes, c.to)) << describe(volumes);
        fs::remove(copy);
    }
}

// NTFS and FAT32 volumes whose first sector was zeroed are listed at their real starts
// through their backup boot sectors, by the table scan and by the search in both modes.
TEST(LostVolumes, AVolumeWithADamagedFirstSectorIsFoundThroughItsBackupBootSector) {
    VELMORA_REQUIRE_FIXTURE(dir, "lost-backup");
    std::vector<Expected> expected = expectedVolumes(dir);
    ASSERT_EQ(expected.size(), 2u);
    // With exact set, exactly two rows are required. The run without the skip may list more rows,
    // such as the backup sectors themselves, so only the real starts are checked.
    auto check = [&](const std::vector<VolumeInfo>& volumes, bool exact) {
        if (exact) {
            EXPECT_EQ(volumes.size(), 2u) << describe(volumes);
        }
        for (const Expected& e : expected) {
            const VolumeInfo* v = at(volumes, e.start);
            ASSERT_TRUE(v) << e.name << "\n" << describe(volumes);
            EXPECT_EQ(v->fsName, e.name + " (backup boot sector)");
            // bootBackupSector counts from the volume's start. The NTFS partition spans 2048 to
            // 51200, which is 49152 sectors, so its backup is at 49151; the FAT32 backup is at 6.
            EXPECT_EQ(v->bootBackupSector, e.name == "NTFS" ? int64_t(e.partitionBytes / 512) - 1 : 6);
            EXPECT_EQ(v->sizeBytes, expectedSize(e));
        }
    };
    // disk.img keeps its partition table, while lost.img is read only by the sector search.
    FileReadSeek table;
    ASSERT_TRUE(table.open((dir / "disk.img").string()));
    {
        SCOPED_TRACE("table");
        check(Partition::listVolumes(table, true), true);
    }
    FileReadSeek lost;
    ASSERT_TRUE(lost.open((dir / "lost.img").string()));
    {
        SCOPED_TRACE("search");
        check(scan(lost), true);
    }
    Partition::AdvanceOptions keep;
    keep.keepVolumeSize = true;
    {
        SCOPED_TRACE("search without the skip");
        check(scan(lost, keep), false);
    }
}

// The command line lists the rows as the page does and reads found volumes like any other.
TEST(LostVolumesCli, PartitionsAdvanceListsAndFoundVolumesAreListedAndRecovered) {
    VELMORA_REQUIRE_FIXTURE(dir, "lost-disk");
    // Path of the built command-line tool, given at compile time.
    const std::string cli = VELMORA_CLI;
    const std::string disk = "'" + (dir / "disk.img").string() + "'";
    std::string out;
    out.clear();
    // Rows print newest first, so the highest volume id and the highest start come first. Stderr
    // is discarded so that only the table is compared.
    ASSERT_EQ(test::run(cli + " partitions " + disk + " --advance 2>/dev/null", &out), 0);
    EXPECT_EQ(out, "VOLUME\tFILE_SYSTEM\tVOLUME_SIZE\tSTART_SECTOR\n"
                   "5\tHFS+\t24  MB\t215040\n"
                   "4\textX\t8  MB\t198656\n"
                   "3\tFAT64\t8  MB\t182272\n"
                   "2\tFAT32\t40  MB\t100352\n"
                   "1\tFAT16\t32  MB\t34816\n"
                   "0\tNTFS\t15   MB\t2048\n");
    out.clear();
    // With the range narrowed to FAT16 alone, volume numbering starts again at 0. Its 33554432
    // bytes are sectors 34816 to 100352, which is 32 MiB.
    ASSERT_EQ(test::run(cli + " partitions " + disk +
                            " --advance --json --start-sector 34816 --end-sector 34816 2>/dev/null",
                        &out),
              0);
    EXPECT_EQ(out, "{\"volume\":0,\"fileSystem\":\"FAT16\",\"size\":\"32  "
                   "MB\",\"startSector\":34816,\"sizeBytes\":33554432}\n");
    // This command, with --keep-volume-size but no --advance, ends with exit code 2.
    EXPECT_EQ(test::run(cli + " partitions " + disk + " --keep-volume-size >/dev/null 2>&1"), 2);

    out.clear();
    // --volume picks a row by the same id that the partitions listing prints; id 9 matches no row
    // and gives exit code 2.
    ASSERT_EQ(test::run(cli + " list " + disk + " --advance --volume 1 2>/dev/null", &out), 0);
    EXPECT_NE(out.find("random.bin\tf"), std::string::npos) << out;
    out.clear();
    ASSERT_EQ(test::run(cli + " list " + disk + " --advance --volume 4 2>/dev/null", &out), 0);
    EXPECT_NE(out.find("docs/note.txt\tf"), std::string::npos) << out;
    out.clear();
    ASSERT_EQ(test::run(cli + " list " + disk + " --advance --volume 0 2>/dev/null", &out), 0);
    EXPECT_NE(out.find("$MFTMirr"), std::string::npos) << out;
    out.clear();
    ASSERT_EQ(test::run(cli + " list " + disk + " --advance --volume 5 2>/dev/null", &out), 0);
    EXPECT_NE(out.find("docs/readme.md"), std::string::npos) << out;
    EXPECT_EQ(test::run(cli + " list " + disk + " --advance --volume 9 >/dev/null 2>&1"), 2);

    test::TempDir tmp;
    // FAT16 (id 1) holds the files at its root, while extX (id 4) holds them under docs. Both are
    // compared byte for byte with the fixture's source files.
    for (const char* id : {"1", "4"}) {
        fs::path to = tmp.path() / id;
        ASSERT_EQ(test::run(cli + " recover " + disk + " --advance --volume " + id + " --out '" +
                            to.string() + "' >/dev/null 2>&1"),
                  0);
        fs::path base = std::string(id) == "4" ? to / "docs" : to;
        for (const char* name : {"random.bin", "note.txt"})
            EXPECT_EQ(readFile(base / name), readFile(dir / "files" / name)) << id << " " << name;
    }
}

// Every volume behind the one that claims too much lists and saves its files byte for byte,
// and the cut one reads nothing of the volume after it.
TEST(LostVolumesCli, VolumesBehindAnOverlongVolumeAreListedAndRecovered) {
    VELMORA_REQUIRE_FIXTURE(dir, "lost-hidden");
    const std::string cli = VELMORA_CLI;
    const std::string disk = "'" + (dir / "disk.img").string() + "'";
    std::string out;
    ASSERT_EQ(test::run(cli + " partitions " + disk + " --advance 2>/dev/null", &out), 0);
    // The ext row shows its cut size of 40 MB, not its claim.
    EXPECT_EQ(out, "VOLUME\tFILE_SYSTEM\tVOLUME_SIZE\tSTART_SECTOR\n"
                   "2\tNTFS\t23   MB\t133120\n"
                   "1\tFAT64\t24  MB\t83968\n"
                   "0\textX\t40  MB\t2048\n");
    out.clear();
    ASSERT_EQ(test::run(cli + " partitions " + disk + " --advance --json 2>/dev/null", &out), 0);
    EXPECT_NE(out.find("{\"volume\":0,\"fileSystem\":\"extX\",\"size\":\"40  MB\",\"startSector\":2048,"
                       "\"sizeBytes\":41943040,\"claimedBytes\":145752064}"),
              std::string::npos)
        << out;
    // Rows that were not cut give no claimed size.
    EXPECT_EQ(out.find("claimedBytes"), out.rfind("claimedBytes")) << out;

    test::TempDir tmp;
    // Each CLI volume id is paired with the fixture folder that holds that volume's source files.
    const std::pair<const char*, const char*> volumes[] = {{"0", "ext"}, {"1", "exfat"}, {"2", "ntfs"}};
    for (const auto& [id, name] : volumes) {
        SCOPED_TRACE(name);
        fs::path to = tmp.path() / name;
        ASSERT_EQ(test::run(cli + " recover " + disk + " --advance --volume " + id + " --out '" + to.string() +
                            "' >/dev/null 2>&1"),
                  0);
        size_t files = 0;
        for (const auto& e : fs::recursive_directory_iterator(dir / "files" / name)) {
            if (!e.is_regular_file())
                continue;
            ++files;
            fs::path rel = fs::relative(e.path(), dir / "files" / name);
            EXPECT_EQ(readFile(to / rel), readFile(e.path())) << rel;
        }
        // Counting the source files guards against an empty fixture folder, which would otherwise
        // leave the byte checks with nothing to do.
        EXPECT_EQ(files, 2u);
    }
}

// Volumes found through their backup boot sectors are read through them: every file comes
// back byte for byte, from the table's rows and from the search's.
TEST(LostVolumesCli, VolumesWithADamagedFirstSectorAreRecoveredThroughTheirBackup) {
    VELMORA_REQUIRE_FIXTURE(dir, "lost-backup");
    const std::string cli = VELMORA_CLI;
    std::string out;
    ASSERT_EQ(test::run(cli + " partitions '" + (dir / "lost.img").string() + "' --advance 2>/dev/null", &out), 0);
    EXPECT_EQ(out, "VOLUME\tFILE_SYSTEM\tVOLUME_SIZE\tSTART_SECTOR\n"
                   "1\tFAT32 (backup boot sector)\t40  MB\t51200\n"
                   "0\tNTFS (backup boot sector)\t23   MB\t2048\n");
    test::TempDir tmp;
    struct Road {
        const char* image;
        const char* how;
    };
    // Each volume is recovered twice: through the table of disk.img and through the search of
    // lost.img. Separate output folders keep the four runs apart.
    const Road roads[] = {{"disk.img", "--gpt --volume"}, {"lost.img", "--advance --volume"}};
    const std::pair<const char*, const char*> volumes[] = {{"0", "ntfs"}, {"1", "fat32"}};
    for (const Road& road : roads) {
        for (const auto& [id, name] : volumes) {
            SCOPED_TRACE(std::string(road.image) + " " + name);
            fs::path to = tmp.path() / road.image / name;
            ASSERT_EQ(test::run(cli + " recover '" + (dir / road.image).string() + "' " + road.how + " " + id +
                                " --out '" + to.string() + "' >/dev/null 2>&1"),
                      0);
            size_t files = 0;
            for (const auto& e : fs::recursive_directory_iterator(dir / "files" / name)) {
                if (!e.is_regular_file())
                    continue;
                ++files;
                fs::path rel = fs::relative(e.path(), dir / "files" / name);
                EXPECT_EQ(readFile(to / rel), readFile(e.path())) << rel;
            }
            EXPECT_EQ(files, 2u);
        }
    }
}

// Ctrl-C ends the search cleanly and prints the rows found so far.
TEST(LostVolumesCli, InterruptPrintsWhatWasFoundSoFar) {
    VELMORA_REQUIRE_FIXTURE(dir, "lost-disk");
    test::TempDir tmp;
    fs::path big = tmp.path() / "big.img";
    // The lost disk at the start of a sparse disk far larger than the search gets through
    // before the interrupt.
    ASSERT_EQ(test::run("cp --sparse=always '" + (dir / "disk.img").string() + "' '" + big.string() +
                        "' && truncate -s 2T '" + big.string() + "'"),
              0);
    std::string out;
    // The shell starts the tool in the background, sends it SIGINT, waits for it, and writes the
    // tool's exit status to rc.txt. The shell's own status is what rc holds.
    int rc = test::run(
        "cd '" + tmp.path().string() + "' && (" + std::string(VELMORA_CLI) + " partitions big.img --advance" +
            " >rows.txt 2>err.txt & pid=$!; sleep 2; kill -INT $pid; wait $pid; echo $? >rc.txt)",
        &out);
    ASSERT_EQ(rc, 0);
    // An interrupted search exits with code 3.
    EXPECT_EQ(readFile(tmp.path() / "rc.txt"), "3\n");
    EXPECT_NE(readFile(tmp.path() / "err.txt").find("Scanned Partitions (stopped;"), std::string::npos);
    std::istringstream rows(readFile(tmp.path() / "rows.txt"));
    std::string line;
    ASSERT_TRUE(std::getline(rows, line));
    EXPECT_EQ(line, "VOLUME\tFILE_SYSTEM\tVOLUME_SIZE\tSTART_SECTOR");
    // Which rows were printed depends on timing, so each printed row only has to be one of the
    // full run's rows.
    const std::set<std::string> valid = {"5\tHFS+\t24  MB\t215040", "4\textX\t8  MB\t198656",
                                         "3\tFAT64\t8  MB\t182272", "2\tFAT32\t40  MB\t100352",
                                         "1\tFAT16\t32  MB\t34816", "0\tNTFS\t15   MB\t2048"};
    while (std::getline(rows, line))
        EXPECT_TRUE(valid.count(line)) << line;
}
