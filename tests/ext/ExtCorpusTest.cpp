// Every damaged image of the shared corpus (the e2fsprogs test suite's) is scanned, listed and
// all its files saved: fewer entries are fine, a crash, a hang or unbounded memory are not.
#include "Fixtures.h"
#include "disk/VolumeView.h"
#include "disk/readWriteInterface.h"
#include "fs/common/TreeWalk.h"
#include "fs/ext/ext2Class.h"

#include <gtest/gtest.h>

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
