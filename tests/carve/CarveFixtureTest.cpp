// Real files made by the usual tools: in random bytes, and in FAT and NTFS volumes whose
// metadata was wiped. Every file of a type whose structure we follow comes back byte for byte.
#include "carve/Carver.h"
#include "carve/RawSave.h"
#include "disk/MemoryReadSeek.h"
#include "disk/readWriteInterface.h"
#include "fs/common/OutputNames.h"
#include "Fixtures.h"

#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <sstream>

using namespace velmora;
using namespace velmora::carve;

namespace {

std::vector<std::vector<std::string>> readTsv(const std::filesystem::path& p) {
    std::vector<std::vector<std::string>> rows;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> cells;
        std::stringstream ss(line);
        for (std::string cell; std::getline(ss, cell, '\t');)
            cells.push_back(cell);
        if (!cells.empty())
            rows.push_back(cells);
    }
    return rows;
}

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string extensionOf(const std::string& name) { return name.substr(name.rfind('.') + 1); }

// sha256 of every file below `dir`.
std::multiset<std::string> hashesBelow(const std::filesystem::path& dir) {
    std::string out;
    test::run("find '" + dir.string() + "' -type f -exec sha256sum {} +", &out);
    std::multiset<std::string> hashes;
    std::stringstream ss(out);
    for (std::string line; std::getline(ss, line);)
        hashes.insert(line.substr(0, 64));
    return hashes;
}

} // namespace

TEST(CarveImage, EveryFollowedFileFoundAndSavedByteForByte) {
    VELMORA_REQUIRE_FIXTURE(dir, "carve-image");
    auto manifest = readTsv(dir / "manifest.tsv");
    ASSERT_GE(manifest.size(), 25u);
    FileReadSeek reader;
    ASSERT_TRUE(reader.open((dir / "image.img").string()));
    VolumeView view(reader);
    Carver carver(defaultSignatures());
    std::atomic<bool> stop{false};
    NullProgress progress;
    fs::RunControl control{&stop, nullptr, &progress, nullptr};
    auto summary = carver.carve(view, control);
    EXPECT_FALSE(summary.stopped);
    EXPECT_EQ(summary.bytesScanned, view.length());
    // The walkers and the main pass share their pieces: nothing is read twice.
    EXPECT_LE(summary.bytesRead, view.length());

    std::map<uint64_t, const CarvedFile*> byOffset;
    for (const auto& f : carver.results())
        byOffset[f.volumeOffset] = &f;
    std::string image = slurp(dir / "image.img");
    for (const auto& row : manifest) {
        uint64_t offset = std::stoull(row[0]), size = std::stoull(row[1]);
        const std::string& name = row[3];
        auto it = byOffset.find(offset);
        ASSERT_NE(it, byOffset.end()) << name;
        EXPECT_TRUE(it->second->validated) << name;
        EXPECT_EQ(it->second->length, size) << name;
        EXPECT_EQ(it->second->extension, extensionOf(name)) << name;
    }
    // Nothing is found in random bytes: every result is one of the files.
    EXPECT_EQ(carver.results().size(), manifest.size());

    // The picture with an Exif thumbnail ends at its own end marker, not the thumbnail's.
    for (const auto& row : manifest)
        if (row[3] == "thumb-photo.jpg") {
            const CarvedFile* f = byOffset.at(std::stoull(row[0]));
            EXPECT_EQ(f->length, std::stoull(row[1]));
            EXPECT_GT(f->length, 60000u);
        }

    // Saved into category folders, byte for byte; a second save never replaces the first.
    test::TempDir out;
    auto saved = saveCarved(view, carver.results(), out.path(), control);
    EXPECT_EQ(saved.saved, carver.results().size());
    EXPECT_EQ(saved.failed, 0u);
    for (size_t i = 0; i < carver.results().size(); ++i) {
        const CarvedFile& f = carver.results()[i];
        auto expectedDir = out.path() / kRawFolderName /
                           (f.category + " (" + std::to_string(carver.categoryCount(f.category)) + ")");
        EXPECT_EQ(saved.savedAs[i].parent_path(), expectedDir);
        EXPECT_EQ(saved.savedAs[i].filename().string(), f.name());
        EXPECT_EQ(slurp(saved.savedAs[i]), image.substr(f.volumeOffset, f.length)) << f.name();
    }
    // Each file also when the volume holds it alone, ending with its last byte; and when
    // megabytes of random bytes follow it, its walk reads at most one piece past it.
    std::mt19937_64 random(7);
    for (const auto& row : manifest) {
        uint64_t size = std::stoull(row[1]);
        std::vector<uint8_t> bytes(image.begin() + long(std::stoull(row[0])), image.begin() + long(std::stoull(row[0]) + size));
        for (int i = 0; i < (3 << 20) / 8; ++i) {
            uint64_t v = random();
            bytes.insert(bytes.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 8);
        }
        MemoryReadSeek memory(std::move(bytes));
        VolumeView followed(memory);
        Carver first(defaultSignatures());
        first.setFoundCallback([&](const CarvedFile&, size_t) { first.stopRequested = true; });
        auto walked = first.carve(followed, control);
        ASSERT_EQ(first.results().size(), 1u) << row[3];
        EXPECT_LE(walked.bytesRead, size + CarveOptions{}.chunkBytes) << row[3];

        VolumeView alone(reader, std::stoull(row[0]), std::stoull(row[1]));
        Carver one(defaultSignatures());
        one.carve(alone, control);
        ASSERT_FALSE(one.results().empty()) << row[3];
        EXPECT_EQ(one.results()[0].volumeOffset, 0u) << row[3];
        EXPECT_EQ(one.results()[0].length, alone.length()) << row[3];
    }

    // Asked for some extensions, the types that can give them are searched for (a zip for a
    // docx) and only files with them kept.
    CarveOptions some;
    some.extensions = {"docx", "SH", "ppm", "flac"};
    carver.setOptions(some);
    carver.carve(view, control);
    std::multiset<std::string> want, got;
    for (const auto& row : manifest)
        if (std::set<std::string>{"docx", "sh", "ppm", "flac"}.count(extensionOf(row[3])))
            want.insert(row[0] + " " + extensionOf(row[3]));
    for (const auto& f : carver.results())
        got.insert(std::to_string(f.volumeOffset) + " " + f.extension);
    EXPECT_EQ(got, want);
    carver.setOptions({});
    carver.carve(view, control);

    auto again = saveCarved(view, carver.results(), {0}, out.path(), control);
    ASSERT_EQ(again.saved, 1u);
    EXPECT_EQ(again.savedAs[0].filename().string(), fs::numberedName(carver.results()[0].name(), 2));
}

TEST(CarveImage, StopDuringSaveLeavesNoPartFile) {
    VELMORA_REQUIRE_FIXTURE(dir, "carve-image");
    FileReadSeek reader;
    ASSERT_TRUE(reader.open((dir / "image.img").string()));
    VolumeView view(reader);
    CarvedFile big;
    big.volumeOffset = 0;
    big.length = 3u << 20;
    big.extension = "bin";
    big.category = "Test";
    std::atomic<bool> stop{false};
    // Stops as soon as the file's first piece is asked for.
    struct StopAtStatus : ProgressSink {
        std::atomic<bool>* stop = nullptr;
        void setRange(int64_t, int64_t) override {}
        void setPosition(int64_t) override {}
        void setStatus(const std::string&) override { stop->store(true); }
    } progress;
    progress.stop = &stop;
    fs::RunControl control{&stop, nullptr, &progress, nullptr};
    test::TempDir out;
    auto saved = saveCarved(view, {big, big}, out.path(), control);
    EXPECT_TRUE(saved.stopped);
    EXPECT_EQ(saved.saved, 0u);
    EXPECT_TRUE(std::filesystem::is_empty(out.path() / kRawFolderName / "Test (2)"));
}

// Real volumes whose file-system structures are gone: the command line finds and saves the
// files from the bare sectors.
TEST(CarveVolumes, FilesComeBackFromWipedFatAndNtfs) {
    VELMORA_REQUIRE_FIXTURE(dir, "carve-volumes");
    auto manifest = readTsv(dir / "manifest.tsv");
    for (const char* volume : {"fat.img", "ntfs.img"}) {
        test::TempDir out;
        std::string output;
        int rc = test::run(std::string(VELMORA_CLI) + " carve '" + (dir / volume).string() + "' --out '" +
                               out.path().string() + "'",
                           &output);
        EXPECT_EQ(rc, 0) << volume << output;
        auto hashes = hashesBelow(out.path());
        for (const auto& row : manifest) {
            // NTFS keeps a file this small inside its MFT record, which was wiped.
            if (std::string(volume) == "ntfs.img" && std::stoull(row[1]) < 700)
                continue;
            EXPECT_EQ(hashes.count(row[0]), 1u) << volume << ": " << row[2];
        }
        EXPECT_NE(output.find("carved "), std::string::npos);
    }
}

TEST(CarveCli, SignaturesAndOptions) {
    test::TempDir dir;
    std::string out;
    // The built-in table, one line per type.
    ASSERT_EQ(test::run(std::string(VELMORA_CLI) + " signatures", &out), 0);
    EXPECT_NE(out.find("\tjpg\tImages\tFF,D8,FF\t-\t"), std::string::npos) << out;
    // A file with a bad record: it is named on stderr and the good one listed.
    auto good = recordFromEditor({"abc", "41,42", "43,44", "", "", "", "", "", false, "Mine"});
    auto bad = *good;
    bad.startLength = 12;
    auto file = dir.path() / "mine.sig";
    ASSERT_TRUE(appendSignatureRecord(file, bad));
    ASSERT_TRUE(appendSignatureRecord(file, *good));
    ASSERT_EQ(test::run(std::string(VELMORA_CLI) + " signatures '" + file.string() + "' 2>&1", &out), 0);
    EXPECT_NE(out.find("record 0: start signature length 12 > 10"), std::string::npos) << out;
    EXPECT_NE(out.find("0\tabc\tMine\t41,42\t43,44\t"), std::string::npos) << out;

    // Carving with only that file, a type filter and JSON.
    std::vector<uint8_t> image(64 * 1024, 0);
    const uint8_t start[] = {0x41, 0x42}, end[] = {0x43, 0x44};
    std::copy(std::begin(start), std::end(start), image.begin() + 4096);
    std::copy(std::begin(end), std::end(end), image.begin() + 9001);
    auto img = dir.path() / "small.img";
    std::ofstream(img, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), long(image.size()));
    std::string cli = std::string(VELMORA_CLI) + " carve '" + img.string() + "' --no-default --signatures '" +
                      file.string() + "' --json 2>/dev/null";
    ASSERT_EQ(test::run(cli, &out), 0);
    EXPECT_NE(out.find("{\"offset\":4096,\"length\":4907,\"extension\":\"abc\",\"category\":\"Mine\","
                       "\"validated\":false,\"name\":\"9001 .abc\"}"),
              std::string::npos)
        << out;
    std::string filtered;
    ASSERT_EQ(test::run(cli + " --types jpg", &filtered), 0);
    EXPECT_EQ(filtered.find("\"offset\""), std::string::npos) << filtered;
    EXPECT_EQ(test::run(std::string(VELMORA_CLI) + " carve '" + img.string() + "' --min-size lots 2>/dev/null"), 2);
    EXPECT_EQ(test::run(std::string(VELMORA_CLI) + " carve '" + img.string() + "' --signatures /nonexistent 2>/dev/null"), 2);
}

// With a volume choice only that volume is read: a partition of the table, or one given by hand.
TEST(CarveCli, CarvesTheChosenVolumeOnly) {
    VELMORA_REQUIRE_FIXTURE(disk, "mbr-disk.img");
    const std::pair<const char*, const char*> cases[] = {
        {"--volume 1", "\"bytesScanned\":16777216,"},
        {"--start-sector 69632 --size-mb 16", "\"bytesScanned\":16777216,"},
    };
    for (const auto& [choice, expected] : cases) {
        std::string out;
        ASSERT_EQ(test::run(std::string(VELMORA_CLI) + " carve '" + disk.string() + "' " + choice + " --json", &out), 0)
            << choice;
        EXPECT_NE(out.find(expected), std::string::npos) << choice << out;
    }
    // Up to the end of the disk from the chosen sector.
    std::string out;
    test::run(std::string(VELMORA_CLI) + " carve '" + disk.string() + "' --start-sector 221184 --json", &out);
    uint64_t size = std::filesystem::file_size(disk);
    EXPECT_NE(out.find("\"bytesScanned\":" + std::to_string(size - 221184ull * 512) + ","), std::string::npos) << out;
}
