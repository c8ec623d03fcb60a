// Deleted files whose block maps the driver wiped, brought back by velmora-cli recover from
// the free blocks of real ext2 and ext3 volumes (1 KiB and 4 KiB blocks) where a folder of 18
// files of common types was deleted with rm -r (on ext3 also with the journal's log zeroed,
// so that no copy of an inode is left), and of one laid out by the ext2 allocator (debugfs)
// and deleted as the ext2 driver deletes: most come back byte for byte, most under their own
// names, and nothing is ever offered under a name that is not that file's content.
#include "VolumeTestSupport.h"

#include "Fixtures.h"
#include "disk/Bytes.h"
#include "disk/MemoryReadSeek.h"
#include "disk/VolumeView.h"
#include "fs/common/TreeWalk.h"
#include "fs/ext/ext2Class.h"

#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>

using namespace velmora;
namespace sfs = std::filesystem;

namespace {

std::string q(const sfs::path& p) {
    return "'" + p.string() + "'";
}

std::vector<uint8_t> readAll(const sfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Zeroes the single indirect block of `file` (a deleted file of the manifest) in `image`, as
// a driver that clears maps on delete leaves it: the block whose first pointer follows the
// file's twelfth block.
void zeroFirstMapBlock(const sfs::path& image, uint32_t bs, const std::vector<uint8_t>& file) {
    std::vector<uint8_t> img = readAll(image);
    ASSERT_GT(file.size(), 13u * bs);
    uint64_t first = 0;
    for (uint64_t b = 0; (b + 1) * bs <= img.size() && !first; ++b)
        if (std::equal(file.begin(), file.begin() + bs, img.begin() + long(b * bs)))
            first = b;
    ASSERT_NE(first, 0u);
    for (uint64_t b = 0; (b + 1) * bs <= img.size(); ++b)
        if (le32(img.data() + b * bs) == first + 12) {
            std::vector<char> zeros(bs, 0);
            std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(std::streamoff(b * bs));
            f.write(zeros.data(), std::streamsize(zeros.size()));
            return;
        }
    FAIL() << "no map block found";
}

} // namespace

TEST(ExtCarve, DeletedFolderComesBackThroughRecover) {
    struct Case {
        const char* fixture;
        const char* volume;
        uint32_t blockSize;
        const char* damaged; // a file whose single indirect block is zeroed first
        size_t whole, named; // at least this many back byte for byte, and under their names
    };
    const Case cases[] = {
        {"ext-carve", "1k", 1024, nullptr, 15, 12},
        {"ext-carve", "4k", 4096, nullptr, 15, 12},
        {"ext-carve", "1k", 1024, "trip/harbour.jpg", 15, 12},
        // Map blocks between the data, sizes kept: every file whose blocks follow each other
        // (all but the two debugfs wrote with holes) back under its name.
        {"ext-carve", "classic", 1024, nullptr, 16, 16},
        {"ext3-carve", "1k", 1024, nullptr, 16, 14},
        {"ext3-carve", "4k", 4096, nullptr, 16, 14},
        {"ext3-carve", "1k-nolog", 1024, nullptr, 16, 14},
        {"ext3-carve", "4k-nolog", 4096, nullptr, 16, 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " " + c.volume +
                     (c.damaged ? std::string(" with ") + c.damaged + " unmapped" : ""));
        VELMORA_REQUIRE_FIXTURE(dir, c.fixture);
        test::TempDir tmp;
        sfs::path image = dir / c.volume / "volume.img";
        auto rows = test::readManifest(dir / c.volume / "manifest.tsv");
        if (c.damaged) {
            sfs::path copy = tmp.path() / "copy.img";
            ASSERT_EQ(test::run("cp --sparse=always " + q(image) + " " + q(copy)), 0);
            image = copy;
            zeroFirstMapBlock(image, c.blockSize, readAll(dir / "src" / c.damaged));
        }
        sfs::path out = tmp.path() / "out";
        std::string said;
        int rc = test::run(
            std::string(VELMORA_CLI) + " recover " + q(image) + " --out " + q(out) + " 2>/dev/null", &said);
        // Names whose content was not found are failures of the run, not of the others.
        EXPECT_TRUE(rc == 0 || rc == 3) << rc;
        EXPECT_NE(said.find("recovered "), std::string::npos) << said;

        std::map<std::string, std::vector<std::string>> byHash; // sha256 -> saved files
        for (auto& e : sfs::recursive_directory_iterator(out))
            if (e.is_regular_file())
                byHash[test::sha256File(e.path())].push_back(sfs::relative(e.path(), out).string());
        std::set<std::string> manifestHashes;
        size_t whole = 0, named = 0, deleted = 0;
        for (const auto& row : rows) {
            SCOPED_TRACE(row.path);
            manifestHashes.insert(row.sha256);
            const std::string base = sfs::path(row.path).filename().string();
            auto it = byHash.find(row.sha256);
            if (!row.deleted) {
                EXPECT_TRUE(it != byHash.end()) << "live file not saved whole";
                continue;
            }
            ++deleted;
            if (it == byHash.end())
                continue;
            ++whole;
            for (const auto& saved : it->second)
                if (sfs::path(saved).filename() == base)
                    ++named;
        }
        EXPECT_EQ(deleted, 18u);
        EXPECT_GE(whole, c.whole);
        EXPECT_GE(named, c.named);
        // Whatever is saved under a deleted file's name is that file (a name whose content
        // was not found is a failed save, left empty); whatever was found without a name is
        // one of the files.
        for (const auto& [hash, files] : byHash)
            for (const auto& saved : files) {
                SCOPED_TRACE(saved);
                if (sfs::file_size(out / saved) == 0)
                    continue;
                for (const auto& row : rows) {
                    if (sfs::path(saved).filename() == sfs::path(row.path).filename()) {
                        EXPECT_EQ(hash, row.sha256) << "wrong content under a deleted name";
                    }
                }
                if (saved.rfind("ORPHAN_ENTRY/", 0) == 0) {
                    EXPECT_TRUE(manifestHashes.count(hash)) << "a found file that is none of the files";
                }
            }
    }
}

// The map blocks and file starts the search follows, damaged at random (pointers off the
// volume, to themselves, to each other, to data): every scan ends and every file is saved
// or refused, with nothing read out of bounds.
TEST(ExtCarve, DamagedMapBlocksAndFileStarts) {
    VELMORA_REQUIRE_FIXTURE(dir, "ext-carve");
    const std::vector<uint8_t> pristine = readAll(dir / "1k" / "volume.img");
    const uint32_t bs = 1024;
    ASSERT_GT(pristine.size(), 1u << 20);
    const uint32_t blocks = uint32_t(pristine.size() / bs);
    // Blocks that hold block numbers then zeros, and blocks that start a file of the folder.
    std::vector<uint32_t> maps, starts;
    for (uint32_t b = 1; b < blocks; ++b) {
        const uint8_t* d = pristine.data() + uint64_t(b) * bs;
        uint32_t k = 0;
        while (k < bs / 4 && le32(d + 4 * k) && le32(d + 4 * k) < blocks)
            ++k;
        bool zeros = k > 0 && std::all_of(d + 4 * k, d + bs, [](uint8_t v) { return v == 0; });
        if (zeros)
            maps.push_back(b);
        else if ((d[0] == 0xFF && d[1] == 0xD8) || std::equal(d, d + 4, "%PDF") ||
                 std::equal(d, d + 4, "RIFF"))
            starts.push_back(b);
    }
    ASSERT_GT(maps.size(), 10u);
    ASSERT_GT(starts.size(), 3u);
    std::mt19937_64 rnd(20261213);
    test::TempDir tmp;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        MemoryReadSeek reader(pristine);
        auto put = [&](uint64_t at, uint32_t v) {
            for (int i = 0; i < 4; ++i)
                reader.data[size_t(at + i)] = uint8_t(v >> (8 * i));
        };
        for (int k = 0; k < 24; ++k) {
            uint32_t m = maps[rnd() % maps.size()];
            uint32_t choices[] = {uint32_t(rnd()),           m,
                                  maps[rnd() % maps.size()], blocks + uint32_t(rnd() % 8),
                                  uint32_t(rnd() % blocks),  0};
            put(uint64_t(m) * bs + 4 * (rnd() % (bs / 4)), choices[rnd() % 6]);
        }
        for (int k = 0; k < 8; ++k)
            reader.data[size_t(uint64_t(starts[rnd() % starts.size()]) * bs + rnd() % 64)] = uint8_t(rnd());
        reader.length = reader.data.size();
        ext2Class parser{VolumeView(reader, 0)};
        ASSERT_TRUE(parser.scan({}, {}).read());
        auto out = fs::OutputFolder::openRoot(tmp.path() / std::to_string(round));
        ASSERT_TRUE(out);
        fs::recoverTree(parser, *out, {});
        std::filesystem::remove_all(tmp.path() / std::to_string(round));
    }
}
