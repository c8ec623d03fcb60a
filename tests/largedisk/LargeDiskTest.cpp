// A 3 TiB disk (a sparse image) whose GPT places an NTFS and a FAT32 volume beyond 2 TiB, where
// a sector number no longer fits 32 bits: the volumes are listed, found by the sector search,
// read and saved byte for byte through the command line.
#include "Fixtures.h"
#include "VolumeTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

using namespace velmora;
namespace stdfs = std::filesystem;

namespace {

// 3 TiB is 6442450944 sectors of 512 bytes, past the 4294967296 that a 32-bit sector number can
// address. resize_file makes the image sparse, so only the written volumes take space.
constexpr uint64_t kDiskBytes = 3ull << 40;
// Both beyond 2^32 sectors (2 TiB).
constexpr uint64_t kNtfsStart = 4400000000ull;
// 200000 sectors after the NTFS start. The NTFS volume ends 131072 sectors in, so the two volumes
// leave 68928 sectors between them and never overlap.
constexpr uint64_t kFatStart = 4400200000ull;
// 131072 × 512 = 67108864 bytes, which is both the partition size written to the table and the
// size of each placed image.
constexpr uint64_t kVolumeSectors = 131072;  // the 64 MiB fixture volumes

// Copies a whole volume image into the disk image at a byte offset.
void placeVolume(const stdfs::path& disk, const stdfs::path& volume, uint64_t offset) {
    // The whole volume image is read into memory and then written with a single pwrite at the byte
    // offset. For NTFS that offset is 4400000000 × 512 = 2252800000000, which needs a 64-bit
    // off_t.
    std::ifstream in(volume, std::ios::binary);
    std::vector<char> data((std::istreambuf_iterator<char>(in)), {});
    ASSERT_FALSE(data.empty()) << volume;
    int fd = ::open(disk.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), off_t(offset)), ssize_t(data.size()));
    ::close(fd);
}

// Runs the command-line tool with stderr discarded and returns only its stdout. The exit status is
// stored only when the caller passes a pointer.
std::string cli(const std::string& args, int* status = nullptr) {
    std::string out;
    int rc = test::run(std::string(VELMORA_CLI) + " " + args + " 2>/dev/null", &out);
    if (status)
        *status = rc;
    return out;
}

// Every live file of the manifest saved below `out` byte for byte (bigger than `maxBytes`
// left out: hashing gigabytes of a sparse file proves nothing more).
void expectSaved(const stdfs::path& manifest, const stdfs::path& out, uint64_t maxBytes) {
    size_t checked = 0;
    for (const auto& row : test::readManifest(manifest)) {
        // Deleted rows are skipped because recovery runs with --skip-deleted. Files above maxBytes
        // (64 << 20 = 67108864 here) are skipped as well.
        if (row.deleted || row.size > maxBytes)
            continue;
        stdfs::path file = out / test::recoveredPath(row.path);
        ASSERT_TRUE(stdfs::exists(file)) << row.path;
        EXPECT_EQ(test::sha256File(file), row.sha256) << row.path;
        ++checked;
    }
    // More than ten files must match, so an empty manifest or an output folder with almost nothing
    // saved still fails.
    EXPECT_GT(checked, 10u);
}

class LargeDisk : public ::testing::Test {
protected:
    // A missing fixture is a failure in CI and a skip elsewhere. `why` holds whichever reason the
    // fixture lookup gave.
    void SetUp() override {
        std::string why;
        ntfs_ = test::fixture("ntfs-files", &why);
        fat_ = test::fixture("fat-32", &why);
        if (ntfs_.empty() || fat_.empty()) {
            if (test::inCi())
                FAIL() << why;
            GTEST_SKIP() << why;
        }
        disk_ = dir_.path() / "disk3t.img";
        { std::ofstream(disk_, std::ios::binary); }
        stdfs::resize_file(disk_, kDiskBytes);
        std::ostringstream table;
        const char* basicData = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
        table << "label: gpt\n"
              << "start=" << kNtfsStart << ", size=" << kVolumeSectors << ", type=" << basicData << "\n"
              << "start=" << kFatStart << ", size=" << kVolumeSectors << ", type=" << basicData << "\n";
        std::ofstream(dir_.path() / "table.txt") << table.str();
        // sfdisk reads the GPT layout from table.txt. It is told not to make the kernel reread the
        // table, because the target is a plain file, not a device.
        ASSERT_EQ(test::run("sfdisk -q --no-reread --no-tell-kernel " + disk_.string() + " < " +
                            (dir_.path() / "table.txt").string() + " >/dev/null 2>&1"),
                  0);
        // Each volume is copied to the byte offset of its partition's start sector.
        placeVolume(disk_, ntfs_ / "volume.img", kNtfsStart * 512);
        placeVolume(disk_, fat_ / "volume.img", kFatStart * 512);
        ASSERT_EQ(::chmod(disk_.c_str(), 0444), 0);
    }

    test::TempDir dir_;
    stdfs::path ntfs_, fat_, disk_;
};

TEST_F(LargeDisk, GptVolumesBeyondTwoTebibytesAreListedReadAndSaved) {
    int status = -1;
    std::string rows = cli("partitions " + disk_.string(), &status);
    ASSERT_EQ(status, 0) << rows;
    // Each row begins with the volume index and file system and ends with the start sector. The
    // searches for a tab before the sector and a newline after it pin the sector to the last
    // column.
    EXPECT_NE(rows.find("0\tNTFS\t"), std::string::npos) << rows;
    EXPECT_NE(rows.find("\t" + std::to_string(kNtfsStart) + "\n"), std::string::npos) << rows;
    EXPECT_NE(rows.find("1\tFAT32\t"), std::string::npos) << rows;
    EXPECT_NE(rows.find("\t" + std::to_string(kFatStart) + "\n"), std::string::npos) << rows;

    struct Case {
        const char* volume;
        stdfs::path fixture;
    } cases[] = {{"0", ntfs_}, {"1", fat_}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.volume);
        stdfs::path out = dir_.path() / ("out" + std::string(c.volume));
        // The negative lookahead leaves out any path starting with big-sparse, so the sparse test
        // file is never written.
        std::string summary = cli("recover " + disk_.string() + " --volume " + c.volume + " --skip-deleted --out " +
                                      out.string() + " --match '^(?!big-sparse)'",
                                  &status);
        EXPECT_EQ(status, 0) << summary;
        expectSaved(c.fixture / "manifest.tsv", out, 64ull << 20);
    }
}

TEST_F(LargeDisk, SectorSearchFindsVolumesBeyondTwoTebibytes) {
    // Only the area around the volumes: the rest of the disk is 3 TiB of zeros.
    std::string range = " --advance --start-sector " + std::to_string(kNtfsStart - 2048) + " --end-sector " +
                        std::to_string(kFatStart + kVolumeSectors);
    int status = -1;
    std::string rows = cli("partitions " + disk_.string() + range, &status);
    ASSERT_EQ(status, 0) << rows;
    std::string fatRow, ntfsRow;
    std::istringstream lines(rows);
    for (std::string line; std::getline(lines, line);) {
        // The first column is kept as the index the search gave this volume. recover and list take
        // that index, together with the same range, to refer to the same found volume.
        if (line.find("\tFAT32\t") != std::string::npos && line.find(std::to_string(kFatStart)) != std::string::npos)
            fatRow = line.substr(0, line.find('\t'));
        if (line.find("\tNTFS\t") != std::string::npos && line.find(std::to_string(kNtfsStart)) != std::string::npos)
            ntfsRow = line.substr(0, line.find('\t'));
    }
    ASSERT_FALSE(fatRow.empty()) << rows;
    ASSERT_FALSE(ntfsRow.empty()) << rows;
    stdfs::path out = dir_.path() / "found-fat";
    std::string summary = cli("recover " + disk_.string() + range + " --volume " + fatRow + " --skip-deleted --out " +
                                  out.string(),
                              &status);
    EXPECT_EQ(status, 0) << summary;
    expectSaved(fat_ / "manifest.tsv", out, 64ull << 20);
    std::string listing = cli("list " + disk_.string() + range + " --volume " + ntfsRow, &status);
    EXPECT_EQ(status, 0);
    // On failure, only the first 2000 characters of the listing are printed.
    EXPECT_NE(listing.find("hello.txt"), std::string::npos) << listing.substr(0, 2000);
}

} // namespace
