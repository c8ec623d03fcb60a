// velmora-cli image through a failing disk: a FUSE file system serving an image whose chosen
// sectors fail, and GNU ddrescue reading our maps and we reading its.
#include "disk/Mapfile.h"

#include "Fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <csignal>
#include <fstream>
#include <random>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Declared so that posix_spawn can hand the test's own environment on to each child it starts.
extern char** environ;

using namespace velmora;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kSectors = 32768;  // a 16 MiB disk
// The disk's length in bytes. Every sector number in this file is turned into a byte offset by
// multiplying it by 512.
constexpr int64_t kSize = kSectors * 512;

// A run of 512-byte sectors: the first sector's number and how many sectors follow it.
struct Sectors {
    int64_t first, count;
};
// Bad for good: inside a cluster, across a cluster boundary, alone, the very last sector.
const std::vector<Sectors> kBad = {{2048 + 8, 8}, {10000, 1}, {20400, 200}, {kSectors - 1, 1}};
// Fails its first ten reads, then reads fine.
const Sectors kFlaky = {5000, 16};
// The same runs as kBad, written as first:count options for the failing file system. Keep the two
// in step, because the expected maps are built from kBad.
const std::string kHardOptions = "--bad 2056:8 --bad 10000:1 --bad 20400:200 --bad 32767:1";
// Adds the flaky run from kFlaky, with its count of failing reads, to the hard failures.
const std::string kBadOptions = kHardOptions + " --flaky 5000:16:10";

// Wraps a path in single quotes, so that /bin/sh keeps a path that contains spaces as one word.
std::string quote(const fs::path& p) { return "'" + p.string() + "'"; }

// `command -v` exits with 0 only when the shell can find the named program.
bool haveTool(const char* name) { return test::run(std::string("command -v ") + name + " >/dev/null 2>&1") == 0; }

// In CI a missing tool fails the test. FAIL() returns from the test, so GTEST_SKIP is never
// reached there. Anywhere else the test is skipped.
#define REQUIRE_TOOLS(cond, what)                                                     \
    do {                                                                              \
        if (!(cond)) {                                                                \
            if (test::inCi())                                                         \
                FAIL() << what << " is missing (see scripts/packages.txt)";           \
            GTEST_SKIP() << what << " is missing";                                    \
        }                                                                             \
    } while (0)

// The command is prefixed with exec, so the shell is replaced by it. The returned pid is then the
// command's own, and signals such as SIGINT reach it directly. Returns -1 if the spawn fails.
pid_t spawnShell(const std::string& command) {
    std::string line = "exec " + command;
    const char* argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        return -1;
    return pid;
}

// Follows the shell's convention: the exit code for a normal exit, or 128 plus the signal number
// for a process killed by a signal. Returns -1 if waitpid fails.
int waitExit(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The source disk's bytes, made once per test run.
const fs::path& sourceImage() {
    // A function-local static, so the folder lives for the whole test process and every test
    // shares one source file. The lambda below runs only on the first call.
    static test::TempDir dir;
    static fs::path path = [] {
        fs::path p = dir.path() / "source.img";
        std::vector<uint8_t> bytes(static_cast<size_t>(kSize));
        // The fixed seed makes every run produce the same bytes. kSize is a multiple of 4, so each
        // 4-byte copy stays inside the buffer.
        std::mt19937 rng(24);
        for (size_t i = 0; i < bytes.size(); i += 4) {
            uint32_t v = rng();
            std::memcpy(bytes.data() + i, &v, 4);
        }
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return p;
    }();
    return path;
}

// The source served through FUSE at mount/disk with the given failures, unmounted on exit.
class FailingDisk {
public:
    // Starts the failing file system on the source image, with its stderr sent to faultyfs.log
    // beside the mount point. Two disks given the same dir would share one mount point.
    FailingDisk(const fs::path& dir, const std::string& options) : mount_(dir / "mnt") {
        fs::create_directories(mount_);
        pid_ = spawnShell(std::string(VELMORA_FAULTYFS) + " " + quote(sourceImage()) + " " + quote(mount_) + " " +
                          options + " 2>" + quote(dir / "faultyfs.log"));
        // Polls for up to 5 s (200 × 25 ms) until the disk file appears. The constructor does not
        // fail if it never does; callers check ready().
        for (int i = 0; i < 200 && !fs::exists(disk()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // Unmounts first, so the FUSE process can exit by itself. It then gets up to 2 s (100 × 20 ms)
    // to exit, and waitpid with WNOHANG reaps it once it has.
    ~FailingDisk() {
        test::run("fusermount3 -u " + quote(mount_) + " 2>/dev/null");
        if (pid_ > 0) {
            for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // kill with signal 0 only checks whether the process still exists. If it does, it is
            // killed and reaped so that no zombie is left behind.
            if (kill(pid_, 0) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
    }
    bool ready() const { return fs::exists(disk()); }
    fs::path disk() const { return mount_ / "disk"; }

private:
    fs::path mount_;
    pid_t pid_ = -1;
};

struct Result {
    int code;
    std::string out, err;
};

// Stdout is captured by test::run. Stderr goes to a file in a temporary folder and is read back
// before that folder is removed on return.
Result sh(const std::string& command) {
    test::TempDir tmp;
    Result r;
    r.code = test::run(command + " 2>" + quote(tmp.path() / "err"), &r.out);
    std::ifstream in(tmp.path() / "err");
    std::stringstream ss;
    ss << in.rdbuf();
    r.err = ss.str();
    return r;
}

// Runs the CLI's image subcommand with the given arguments.
Result image(const std::string& args) { return sh(std::string(VELMORA_CLI) + " image " + args); }

// "pos+size status" of every area, for messages that show what differs.
std::string areasOf(const fs::path& mapPath) {
    Mapfile m;
    std::string why;
    if (!readMapfile(mapPath, m, why))
        return "unreadable map: " + why;
    std::string s;
    for (const MapArea& a : m.areas())
        s += std::to_string(a.pos / 512) + "+" + std::to_string(a.size / 512) + char(a.status) + " ";
    return s;
}

// The map a complete run must leave: everything finished, then each given run marked bad. It is
// formatted exactly like areasOf, so the two strings can be compared directly.
std::string expectedAreas(const std::vector<Sectors>& bad) {
    Mapfile m = Mapfile::nonTried(kSize);
    m.set(0, kSize, MapStatus::Finished);
    for (const auto& b : bad)
        m.set(b.first * 512, b.count * 512, MapStatus::Bad);
    std::string s;
    for (const MapArea& a : m.areas())
        s += std::to_string(a.pos / 512) + "+" + std::to_string(a.size / 512) + char(a.status) + " ";
    return s;
}

// The runs that are still bad after a single pass without retries, flaky sectors included.
std::vector<Sectors> withFlaky() {
    std::vector<Sectors> all = kBad;
    all.push_back(kFlaky);
    return all;
}

// The image equals the source outside `bad`, and holds zeros (never written) inside.
void expectImage(const fs::path& img, const std::vector<Sectors>& bad) {
    std::ifstream a(sourceImage(), std::ios::binary), b(img, std::ios::binary);
    // The image buffer is one byte longer than the source. Reading kSize + 1 bytes makes gcount
    // reveal an image that is longer than the source.
    std::vector<char> x(static_cast<size_t>(kSize)), y(static_cast<size_t>(kSize) + 1);
    a.read(x.data(), kSize);
    b.read(y.data(), kSize + 1);
    ASSERT_EQ(b.gcount(), kSize) << "the image is not as long as the source";
    for (int64_t s = 0; s < kSectors; ++s) {
        bool isBad = false;
        for (const auto& r : bad)
            isBad |= s >= r.first && s < r.first + r.count;
        const char* want = isBad ? std::string(512, '\0').data() : x.data() + s * 512;
        // A bad sector must be all zeros and a good one must match the source. Checking stops at
        // the first sector that differs, so one mismatch reports once instead of thousands of
        // times.
        if (isBad ? std::any_of(y.data() + s * 512, y.data() + s * 512 + 512, [](char c) { return c != 0; })
                  : std::memcmp(want, y.data() + s * 512, 512) != 0) {
            ADD_FAILURE() << "sector " << s << (isBad ? " is bad but was written" : " differs from the source");
            return;
        }
    }
}

// Finds the first `"key":` and parses the integer that follows it. The +3 skips the two quotes and
// the colon, so any space after the colon is not allowed. Returns -1 when the key is absent.
int64_t jsonNumber(const std::string& json, const std::string& key) {
    auto at = json.find("\"" + key + "\":");
    if (at == std::string::npos)
        return -1;
    return std::stoll(json.substr(at + key.size() + 3));
}

} // namespace

TEST(FailingDisk, ImageGetsEveryGoodByteAndMapsTheBadOnes) {
    // An empty VELMORA_FAULTYFS path means the failing-disk helper was not built.
    REQUIRE_TOOLS(*VELMORA_FAULTYFS, "libfuse3-dev (the failing-disk double)");
    test::TempDir tmp;
    FailingDisk disk(tmp.path(), kBadOptions);
    ASSERT_TRUE(disk.ready()) << "the FUSE disk did not come up";
    fs::path img = tmp.path() / "copy.img", map = tmp.path() / "copy.map";

    // No retries: the sectors that fail only at first are still bad after one run ...
    Result r = image(quote(disk.disk()) + " " + quote(img) + " --map " + quote(map) + " --json");
    // Exit code 3 goes with a run that ends with bad areas still in the map. The clean run with
    // --force further down expects 0.
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_EQ(areasOf(map), expectedAreas(withFlaky()));
    // 226 sectors are bad: 210 hard ones plus the 16 flaky ones, each 512 bytes.
    EXPECT_EQ(jsonNumber(r.out, "bad"), (8 + 1 + 200 + 1 + 16) * 512) << r.out;
    EXPECT_EQ(jsonNumber(r.out, "nonTried"), 0) << r.out;
    EXPECT_NE(r.out.find("\"end\":\"finished\""), std::string::npos) << r.out;

    // ... and the same command with retry passes rescues them, reading nothing else.
    r = image(quote(disk.disk()) + " " + quote(img) + " --map " + quote(map) + " --retries 10");
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_EQ(areasOf(map), expectedAreas(kBad));
    // Only the 210 hard sectors remain unrescued, so the retry pass recovered all 16 flaky ones.
    EXPECT_NE(r.out.find("rescued " + std::to_string(kSize - 210 * 512) + " of " + std::to_string(kSize) + " bytes"),
              std::string::npos)
        << r.out;
    expectImage(img, kBad);

    // The image read with its map: carving counts exactly the bad bytes as unreadable.
    Result c = sh(std::string(VELMORA_CLI) + " carve " + quote(img) + " --map " + quote(map) + " --json");
    // With the map, carving treats the mapped bad bytes as unreadable. Without the map, the next
    // call counts none, because the image's zeros are taken as data.
    EXPECT_EQ(jsonNumber(c.out, "unreadableBytes"), 210 * 512) << c.out << c.err;
    c = sh(std::string(VELMORA_CLI) + " carve " + quote(img) + " --json");
    EXPECT_EQ(jsonNumber(c.out, "unreadableBytes"), 0) << c.out << c.err;
}

TEST(FailingDisk, InterruptedOrLostRunsContinueToTheSameImage) {
    REQUIRE_TOOLS(*VELMORA_FAULTYFS, "libfuse3-dev (the failing-disk double)");
    test::TempDir tmp;
    fs::path img = tmp.path() / "copy.img", map = tmp.path() / "copy.map";
    // All three runs below share these arguments, so each one continues the same image and map.
    std::string args = quote(img) + " --map " + quote(map) + " --retries 1";
    {
        // Slow reads, so that Ctrl-C lands in the middle of the run.
        FailingDisk disk(tmp.path(), kHardOptions + " --read-us 2000");
        ASSERT_TRUE(disk.ready());
        pid_t pid = spawnShell(std::string(VELMORA_CLI) + " image " + quote(disk.disk()) + " " + args + " >" +
                               quote(tmp.path() / "out") + " 2>&1");
        // Once the run has begun (its first map is written before the first read).
        for (int i = 0; i < 500 && !fs::exists(map); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        kill(pid, SIGINT);
        // A run stopped by SIGINT also exits with 3.
        EXPECT_EQ(waitExit(pid), 3);
        std::ifstream in(tmp.path() / "out");
        std::stringstream ss;
        ss << in.rdbuf();
        EXPECT_NE(ss.str().find("(stopped; run again to continue)"), std::string::npos) << ss.str();
        Mapfile m;
        std::string why;
        ASSERT_TRUE(readMapfile(map, m, why)) << why;
        EXPECT_GT(m.totals().of(MapStatus::Finished), 0);
        // Fewer finished bytes than the source's good bytes means the stop came before the end of
        // the run.
        EXPECT_LT(m.totals().of(MapStatus::Finished), kSize - 210 * 512) << "the run was not stopped halfway";
    }
    {
        // The disk drops off the bus after a few more reads: the run ends, the map is kept.
        FailingDisk disk(tmp.path(), kHardOptions + " --vanish-after 30");
        ASSERT_TRUE(disk.ready());
        Result r = image(quote(disk.disk()) + " " + args);
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("the source went away"), std::string::npos) << r.err;
    }
    // With only the hard failures, this third run finishes. It must leave exactly the map and
    // image of an uninterrupted run.
    FailingDisk disk(tmp.path(), kHardOptions);
    ASSERT_TRUE(disk.ready());
    Result r = image(quote(disk.disk()) + " " + args);
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_EQ(areasOf(map), expectedAreas(kBad));
    expectImage(img, kBad);
}

TEST(FailingDisk, GnuDdrescueAndWeContinueEachOthersMaps) {
    REQUIRE_TOOLS(*VELMORA_FAULTYFS, "libfuse3-dev (the failing-disk double)");
    REQUIRE_TOOLS(haveTool("ddrescue") && haveTool("ddrescuelog"), "gddrescue");
    test::TempDir tmp;
    FailingDisk disk(tmp.path(), kBadOptions);
    ASSERT_TRUE(disk.ready());

    // ddrescue's first pass only (no trimming, no scraping), finished by us.
    fs::path img = tmp.path() / "a.img", map = tmp.path() / "a.map";
    // -n skips ddrescue's scraping phase, so areas are left for our run to finish.
    Result d = sh("ddrescue -q -n " + quote(disk.disk()) + " " + quote(img) + " " + quote(map));
    ASSERT_EQ(d.code, 0) << d.err;
    EXPECT_NE(areasOf(map), expectedAreas(withFlaky()));  // work left for us
    Result r = image(quote(disk.disk()) + " " + quote(img) + " --map " + quote(map) + " --retries 10");
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_EQ(areasOf(map), expectedAreas(kBad));
    expectImage(img, kBad);

    // Our map as ddrescue reads it: exactly our bad sectors, nothing left to try.
    d = sh("ddrescuelog -b 512 -l- " + quote(map));
    EXPECT_EQ(d.code, 0) << d.err;
    std::string sectors;
    for (const auto& b : kBad)
        for (int64_t s = b.first; s < b.first + b.count; ++s)
            sectors += std::to_string(s) + "\n";
    EXPECT_EQ(d.out, sectors);
    // Lists the blocks that are non-tried, non-trimmed or non-scraped. There must be none.
    d = sh("ddrescuelog -b 512 -l'?*/' " + quote(map));
    EXPECT_EQ(d.code, 0) << d.err;
    EXPECT_EQ(d.out, "");
    d = sh("ddrescuelog -t " + quote(map));
    EXPECT_NE(d.out.find("current status: finished"), std::string::npos) << d.out << d.err;

    // Our run stopped early, finished by ddrescue: a stop in our first pass leaves '?' and '*'.
    fs::path img2 = tmp.path() / "b.img", map2 = tmp.path() / "b.map";
    {
        // Mounted under tmp/v, so it does not collide with the disk still mounted at tmp/mnt.
        FailingDisk vanishing(tmp.path() / "v", kBadOptions + " --vanish-after 8");
        ASSERT_TRUE(vanishing.ready());
        // Without retries, and with the disk lost after 8 reads, the run exits with 1 and leaves a
        // partial map for ddrescue to continue.
        r = image(quote(vanishing.disk()) + " " + quote(img2) + " --map " + quote(map2));
        EXPECT_EQ(r.code, 1) << r.err;
    }
    Mapfile partial;
    std::string why;
    ASSERT_TRUE(readMapfile(map2, partial, why)) << why;
    EXPECT_GT(partial.totals().of(MapStatus::NonTried), 0);
    // -r10 gives ddrescue ten retry passes, enough to rescue the flaky sectors.
    d = sh("ddrescue -q -r10 " + quote(disk.disk()) + " " + quote(img2) + " " + quote(map2));
    EXPECT_EQ(d.code, 0) << d.err;
    EXPECT_EQ(areasOf(map2), expectedAreas(kBad));
    expectImage(img2, kBad);
}

TEST(FailingDisk, RefusesDestinationsThatWouldHarmTheSourceOrItself) {
    test::TempDir tmp;
    const fs::path& src = sourceImage();
    fs::path existing = tmp.path() / "existing.img";
    // A file already at DEST with no map beside it is one of the refused cases.
    std::ofstream(existing) << "someone's file";
    std::ofstream(tmp.path() / "bad.map") << "0 ?\n0 512 +\n1024 512 -\n";
    // A map recording 0x1000000 bytes (16 MiB) as rescued, used with a DEST image that does not
    // exist.
    std::ofstream(tmp.path() / "done.map") << "0 + 1\n0 0x1000000 +\n";
    fs::create_directories(tmp.path() / "folder");
    struct Case {
        std::string args;
        int code;
        std::string message;
    } cases[] = {
        {quote(src) + " " + quote(src), 2, "is the SOURCE itself"},
        {quote(src) + " " + quote(tmp.path() / "x.img") + " --map " + quote(src), 2, "MAP " + src.string() + " is the SOURCE itself"},
        {quote(src) + " " + quote(existing), 2, "exists and has no map beside it"},
        {quote(src) + " " + quote(tmp.path() / "no/such/x.img"), 2, "its folder does not exist"},
        {quote(src) + " " + quote(tmp.path() / "folder"), 2, "neither a file nor a block device"},
        {quote(src) + " " + quote(tmp.path() / "y.img") + " --map " + quote(tmp.path() / "bad.map"), 2, "not a valid map, line 3"},
        {quote(src) + " " + quote(tmp.path() / "z.img") + " --map " + quote(tmp.path() / "done.map"), 2, "the map records bytes rescued into it"},
        {quote(src) + " " + quote(tmp.path() / "x.img") + " --retries x", 2, "--retries needs a number"},
        {quote(src) + " " + quote(tmp.path() / "x.img") + " --sector-size 1000", 2, "--sector-size is a power of two"},
        {quote(src), 2, "DEST is missing"},
        {quote(tmp.path() / "missing.img") + " " + quote(tmp.path() / "x.img"), 1, "cannot open"},
    };
    // Each refusal is expected to exit with 2. Only the unreadable source exits with 1, and each
    // case must print its own message.
    for (const auto& c : cases) {
        Result r = image(c.args);
        EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    }
    // Nothing was written over.
    std::ifstream in(existing);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "someone's file");
    // No refused case may create its destination file.
    EXPECT_FALSE(fs::exists(tmp.path() / "x.img"));
    // With --force the existing file becomes the image.
    Result r = image(quote(src) + " " + quote(existing) + " --force");
    EXPECT_EQ(r.code, 0) << r.err;
    expectImage(existing, {});
    EXPECT_EQ(areasOf(existing.string() + ".map"), expectedAreas({}));
}

TEST(FailingDisk, RecoverThroughAnImageAndItsMapCountsTheMappedBadBytes) {
    REQUIRE_TOOLS(haveTool("mke2fs") && haveTool("debugfs"), "e2fsprogs");
    test::TempDir tmp;
    // A small ext2 volume made by mke2fs from a folder: one file of 64 KiB.
    fs::create_directories(tmp.path() / "content");
    std::vector<char> data(65536);
    std::mt19937 rng(7);
    // Values range from 1 to 251, so any zero byte in the recovered file marks an unreadable byte.
    for (auto& c : data)
        c = char(rng() % 251 + 1);  // never zero, so zeros in the copy are the unreadable bytes
    std::ofstream(tmp.path() / "content/file.bin", std::ios::binary).write(data.data(), std::streamsize(data.size()));
    fs::path img = tmp.path() / "volume.img";
    // Builds a 4 MiB ext2 volume with 1024-byte blocks, filled from the content folder.
    ASSERT_EQ(test::run("mke2fs -q -F -t ext2 -b 1024 -d " + quote(tmp.path() / "content") + " " + quote(img) +
                        " 4M >/dev/null 2>&1"),
              0);
    // Where the file's 3rd and 40th blocks lie.
    auto physical = [&](int logical) {
        std::string out;
        EXPECT_EQ(test::run("debugfs -R 'bmap /file.bin " + std::to_string(logical) + "' " + quote(img) + " 2>/dev/null",
                            &out),
                  0);
        return std::stoll(out);
    };
    std::vector<int64_t> list(40);
    list[2] = physical(2);
    list[39] = physical(39);
    ASSERT_GT(list[2], 0);
    ASSERT_GT(list[39], 0);

    // The map calls the file's 3rd block bad and its 40th not tried; the image has the bytes.
    Mapfile map = Mapfile::nonTried(int64_t(fs::file_size(img)));
    map.set(0, map.end(), MapStatus::Finished);
    map.set(list[2] * 1024, 1024, MapStatus::Bad);
    // Only the second half of the physical block holding logical block 39 is marked not tried.
    // That gives 1024 + 512 = 1536 unreadable bytes.
    map.set(list[39] * 1024 + 512, 512, MapStatus::NonTried);
    map.currentStatus = '+';
    std::string why;
    ASSERT_TRUE(writeMapfile(tmp.path() / "volume.map", map, why)) << why;

    Result r = sh(std::string(VELMORA_CLI) + " recover " + quote(img) + " --map " + quote(tmp.path() / "volume.map") +
                  " --out " + quote(tmp.path() / "out"));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("recovered 1 files, 65536 bytes, 0 failures, 1536 unreadable bytes written as zeros"),
              std::string::npos)
        << r.out << r.err;
    std::ifstream saved(tmp.path() / "out/file.bin", std::ios::binary);
    std::vector<char> back(data.size());
    saved.read(back.data(), std::streamsize(back.size()));
    for (size_t i = 0; i < data.size(); ++i) {
        // The file offsets of those bytes: logical block 2 covers 2048–3071, and the second half
        // of block 39 covers 40448–40959.
        bool unreadable = (i >= 2 * 1024 && i < 3 * 1024) || (i >= 39 * 1024 + 512 && i < 40 * 1024);
        if (back[i] != (unreadable ? 0 : data[i])) {
            ADD_FAILURE() << "byte " << i << " of the saved file";
            break;
        }
    }
    // Without the map the image's bytes are trusted.
    r = sh(std::string(VELMORA_CLI) + " recover " + quote(img) + " --out " + quote(tmp.path() / "plain"));
    EXPECT_NE(r.out.find("recovered 1 files, 65536 bytes, 0 failures\n"), std::string::npos) << r.out;
}

TEST(FailingDisk, OneVolumeIsImagedAlone) {
    REQUIRE_TOOLS(haveTool("sfdisk"), "fdisk");
    test::TempDir tmp;
    fs::path disk = tmp.path() / "disk.img";
    fs::copy_file(sourceImage(), disk);
    // Two partitions of type 83: one starting at sector 2048 with 4096 sectors, and one starting
    // at sector 10240 with 8192 sectors.
    ASSERT_EQ(test::run("printf '2048,4096,83\\n10240,8192,83\\n' | sfdisk -q " + quote(disk) + " >/dev/null 2>&1"), 0);
    fs::path img = tmp.path() / "vol.img";
    // --volume 1 is expected to image the partition at 10240 with 8192 sectors, so the CLI counts
    // volumes from zero.
    Result r = image(quote(disk) + " " + quote(img) + " --volume 1 --json");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(jsonNumber(r.out, "size"), 8192 * 512) << r.out;
    std::ifstream a(disk, std::ios::binary), b(img, std::ios::binary);
    std::vector<char> x(8192 * 512), y(8192 * 512);
    a.seekg(10240 * 512);
    a.read(x.data(), std::streamsize(x.size()));
    b.read(y.data(), std::streamsize(y.size()));
    EXPECT_EQ(b.gcount(), std::streamsize(y.size()));
    EXPECT_TRUE(x == y);
    // The volume's map starts at 0, not at 10240: its positions are relative to the start of the
    // volume.
    EXPECT_EQ(areasOf(img.string() + ".map"), "0+8192+ ");
    r = image(quote(disk) + " " + quote(tmp.path() / "none.img") + " --volume 9");
    // Asking for a volume that does not exist is a refusal, exit code 2.
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("no volume 9"), std::string::npos) << r.err;
}
