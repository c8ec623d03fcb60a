// Every damaged image of the shared corpus (the e2fsprogs test suite's) is scanned, listed and
// all its files saved: fewer entries are fine, a crash, a hang or unbounded memory are not.
// The same for real volumes damaged at random.
#include "Fixtures.h"
#include "disk/MemoryReadSeek.h"
#include "disk/VolumeView.h"
#include "disk/readWriteInterface.h"
#include "fs/common/TreeWalk.h"
#include "fs/ext/ext2Class.h"

#include <fstream>
#include <gtest/gtest.h>
#include <random>

using namespace velmora;
namespace sfs = std::filesystem;

TEST(ExtCorpus, EveryDamagedImageIsScannedListedAndSaved) {
    sfs::path corpus = test::sharedFile("corpus/ext");
    if (corpus.empty() || !sfs::is_directory(corpus)) {
        if (test::inCi())
            FAIL() << "no corpus at " << corpus;
        GTEST_SKIP() << "no corpus at " << corpus;
    }
    std::vector<sfs::path> images;
    for (const auto& e : sfs::directory_iterator(corpus)) {
        std::string n = e.path().filename().string();
        if (n.ends_with(".img.gz") || n.ends_with(".img.bz2"))
            images.push_back(e.path());
    }
    std::sort(images.begin(), images.end());
    ASSERT_GT(images.size(), 100u);
    size_t read = 0, withFiles = 0;
    for (const sfs::path& packed : images) {
        SCOPED_TRACE(packed.filename().string());
        test::TempDir tmp;
        sfs::path image = tmp.path() / "volume.img";
        std::string tool = packed.extension() == ".gz" ? "gzip" : "bzip2";
        ASSERT_EQ(test::run(tool + " -dc '" + packed.string() + "' > '" + image.string() + "'"), 0);
        FileReadSeek reader;
        ASSERT_TRUE(reader.open(image.string()));
        ext2Class parser{VolumeView(reader, 0)};
        fs::ScanOutcome o = parser.scan({}, {});
        if (!o.read()) {
            EXPECT_FALSE(o.message.empty());
            EXPECT_TRUE(parser.fillRoot().empty());
            continue;
        }
        ++read;
        size_t listed = 0;
        fs::walkTree(parser, [&](const fs::WalkItem&) { return ++listed < 1000000; });
        auto out = fs::OutputFolder::openRoot(tmp.path() / "out");
        ASSERT_TRUE(out);
        fs::RecoverSummary sum = fs::recoverTree(parser, *out, {});
        if (sum.files > 0)
            ++withFiles;
        (void)parser.rangeAllocated(0, 1 << 20);
    }
    // Most of them are readable volumes with files despite their damage.
    EXPECT_GT(read, images.size() * 3 / 4);
    EXPECT_GT(withFiles, images.size() / 2);
}

// Real volumes with random bytes overwritten where their metadata lies: every scan ends,
// every listed file is saved or refused, nothing reads out of bounds.
TEST(ExtCorpus, RandomDamageToRealVolumes) {
    for (const char* name : {"ext-special", "ext-ext2", "ext-inline"}) {
        SCOPED_TRACE(name);
        VELMORA_REQUIRE_FIXTURE(dir, name);
        std::ifstream in(dir / "volume.img", std::ios::binary);
        std::vector<uint8_t> pristine((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_GT(pristine.size(), 4u << 20);
        std::mt19937_64 rnd(20240601);
        test::TempDir tmp;
        for (int round = 0; round < 25; ++round) {
            SCOPED_TRACE(round);
            MemoryReadSeek reader(pristine);
            // Most metadata of these small volumes lies in their first 2 MiB.
            for (int k = 0; k < 64; ++k)
                reader.data[size_t(rnd() % (2u << 20))] = uint8_t(rnd());
            reader.length = reader.data.size();
            ext2Class parser{VolumeView(reader, 0)};
            if (!parser.scan({}, {}).read())
                continue;
            auto out = fs::OutputFolder::openRoot(tmp.path() / std::to_string(round));
            ASSERT_TRUE(out);
            fs::recoverTree(parser, *out, {});
            std::filesystem::remove_all(tmp.path() / std::to_string(round));
        }
    }
}
