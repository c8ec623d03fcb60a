// The Windows side of the platform layer, run under Wine: the read-only reader at 64-bit
// offsets, saving below long paths with names Windows refuses, times by SetFileTime, the
// drives Wine maps, the instance mutex, map and signature files.
#include "Fixtures.h"

#include "app/AdminRights.h"
#include "app/SingleInstance.h"
#include "disk/LocalFiles.h"
#include "disk/Mapfile.h"
#include "disk/WindowsText.h"
#include "disk/readWriteInterface.h"
#include "fs/common/OutputFiles.h"
#include "fs/common/OutputNames.h"
#include "host/Host.h"
#include "platform/Drives.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

namespace velmora {
namespace {

namespace sfs = std::filesystem;

// A name of n copies of c, for long names and long paths.
std::string longName(char c, size_t n) { return std::string(n, c); }

// A folder path of more than 300 characters below a fresh temporary folder.
sfs::path deepFolder(const test::TempDir& tmp) {
    sfs::path p = tmp.path();
    // Each component is "level-i-" plus 60 characters, 68 in all, so five of them add over 340
    // characters.
    for (int i = 0; i < 5; ++i)
        p /= "level-" + std::to_string(i) + "-" + longName('q', 60);
    return p;
}

TEST(WindowsReader, ReadsAtSixtyFourBitOffsetsAndNeverWrites) {
    test::TempDir tmp;
    auto out = fs::OutputFolder::openRoot(tmp.path());
    ASSERT_TRUE(out);
    std::string used;
    int fd = out->createNewFile("big.img", &used);
    ASSERT_GE(fd, 0);
    const uint64_t beyond = (uint64_t(5) << 30) + 4096;  // past 4 GiB: the high half of the offset counts
    const char head[] = "first sector";
    const char tail[] = "five gibibytes in";
    // Only the first bytes and the bytes at beyond are written; the gap between them is never
    // written.
    ASSERT_TRUE(fs::writeAllAt(fd, head, sizeof head, 0));
    ASSERT_TRUE(fs::writeAllAt(fd, tail, sizeof tail, beyond));
    ::_close(fd);

    FileReadSeek r;
    ASSERT_TRUE(r.open((tmp.path() / "big.img").string()));
    // The length ends at the last write: beyond plus the 18 bytes of tail with its NUL.
    EXPECT_EQ(r.length, beyond + sizeof tail);
    EXPECT_FALSE(r.isBlockDevice());
    char got[sizeof tail] = {};
    // The NUL written with tail is read back too, so EXPECT_STREQ can compare directly.
    ASSERT_TRUE(r.readAt(int64_t(beyond), got, sizeof got));
    EXPECT_STREQ(got, tail);
    ASSERT_TRUE(r.readAt(0, got, sizeof head));
    EXPECT_STREQ(got, head);

    // Past the end: what there is, then zeros, and false.
    char end[64];
    std::memset(end, 'x', sizeof end);
    // 64 bytes asked for, 18 there: readAt returns false yet fills the rest with zeros, so end[63]
    // is 0 and the string stops at tail's own NUL.
    EXPECT_FALSE(r.readAt(int64_t(beyond), end, sizeof end));
    EXPECT_STREQ(end, tail);
    EXPECT_EQ(end[63], 0);
    // readPrefix reports the 18 bytes actually present.
    EXPECT_EQ(r.readPrefix(int64_t(beyond), end, sizeof end), sizeof tail);

    // The handle was opened for reading only.
    DWORD written = 0;
    // A write through the reader's handle must fail.
    EXPECT_FALSE(::WriteFile(reinterpret_cast<HANDLE>(r.handle), "x", 1, &written, nullptr));
}

TEST(WindowsReader, MissingSourceSaysSoOnce) {
    ScriptedDialogs dialogs;
    FileReadSeek r(&dialogs);
    EXPECT_FALSE(r.open("C:\\no\\such\\disk.img"));
    EXPECT_EQ(r.lastError, ENOENT);
    // One failed open gives exactly one message, with lastError set to ENOENT.
    ASSERT_EQ(dialogs.messages.size(), 1u);
    EXPECT_EQ(dialogs.messages[0], "invalid handle ...");
    EXPECT_FALSE(r.isOpen());
}

TEST(WindowsReader, ReadsAFixtureAsLinuxDoes) {
    // Needs the fat-32 image, which only the Linux run builds.
    VELMORA_REQUIRE_FIXTURE(dir, "fat-32");
    sfs::path image = dir / "volume.img";
    std::ifstream in(image, std::ios::binary);
    std::vector<char> whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    FileReadSeek r;
    ASSERT_TRUE(r.open(image.string()));
    ASSERT_EQ(r.length, whole.size());
    // Offsets at the start, 511 inside the first sector, 1 MiB and the last 1000 bytes, each
    // compared with the file as the standard library reads it.
    for (uint64_t at : {uint64_t(0), uint64_t(511), uint64_t(1) << 20, uint64_t(whole.size() - 1000)}) {
        std::vector<char> got(1000);
        ASSERT_TRUE(r.readAt(int64_t(at), got.data(), uint32_t(got.size())));
        EXPECT_TRUE(std::equal(got.begin(), got.end(), whole.begin() + int64_t(at))) << at;
    }
}

TEST(WindowsNames, WhatWindowsRefusesIsMadeSafe) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a:b.txt", "a_b.txt"},     {"what?.txt", "what_.txt"}, {"x*y", "x_y"},       {"say\"hi\"", "say_hi_"},
        {"<a>|b", "_a__b"},         {"back\\slash", "back_slash"}, {"tab\there", "tab_here"},
        {"trailing.", "trailing_"}, {"dots..", "dots__"},      {"blank ", "blank_"},  {"CON", "_CON"},
        {"con.txt", "_con.txt"},    {"Nul", "_Nul"},          {"COM1.log", "_COM1.log"}, {"lpt9", "_lpt9"},
        {"COM0", "COM0"},           {"CONSOLE", "CONSOLE"},   {"ok.txt", "ok.txt"},  {"a.b.c", "a.b.c"},
    };
    // Both functions must give the same output for every case: device names such as CON or lpt9
    // get a leading "_" with or without an extension, while COM0 and CONSOLE stay as they are.
    for (const auto& c : cases) {
        EXPECT_EQ(fs::windowsSafeName(c.in), c.out) << c.in;
        EXPECT_EQ(fs::safeName(c.in), c.out) << c.in;
    }
    // A device name at full length stays within it.
    std::string full = "CON." + longName('e', fs::kMaxNameBytes - 4);
    EXPECT_EQ(fs::safeName(full).size(), fs::kMaxNameBytes);
    EXPECT_EQ(fs::safeName(full)[0], '_');
}

FILETIME fileTimeOf(const fs::UnixTime& t) {
    // Unix seconds plus the 11644473600 s between 1601 and 1970, in 100 ns ticks; sub-100 ns
    // digits are dropped, so seconds 0 gives 116444736000000000.
    uint64_t v = uint64_t(t.seconds + 11644473600LL) * 10000000ULL + t.nanoseconds / 100;
    // The low half goes first, as FILETIME orders its fields.
    return FILETIME{DWORD(v & 0xFFFFFFFFu), DWORD(v >> 32)};
}

void expectTimes(HANDLE h, const fs::UnixTime& c, const fs::UnixTime& a, const fs::UnixTime& m) {
    FILETIME gc{}, ga{}, gm{};
    ASSERT_TRUE(::GetFileTime(h, &gc, &ga, &gm));
    // Only access and modification times are compared.
    FILETIME wa = fileTimeOf(a), wm = fileTimeOf(m);
    EXPECT_EQ(::CompareFileTime(&ga, &wa), 0);
    EXPECT_EQ(::CompareFileTime(&gm, &wm), 0);
    // Wine keeps no creation time on a Linux file system; Windows does.
    (void)c;
    (void)gc;
}

TEST(WindowsOutput, SavesBelowLongPathsWithSafeNamesAndTimes) {
    test::TempDir tmp;
    sfs::path deep = deepFolder(tmp);
    // Checks the folder path really is over 300 characters, beyond the classic MAX_PATH limit of
    // 260.
    ASSERT_GT(deep.native().size(), 300u);
    std::string error;
    auto root = fs::OutputFolder::openRoot(deep, &error);
    ASSERT_TRUE(root) << error;
    auto sub = root->subFolder("odd: folder?", &error);
    ASSERT_TRUE(sub) << error;
    // ':' and '?' each become '_'.
    EXPECT_EQ(sub->path().filename().string(), "odd_ folder_");

    // 240 + 4 = 244 characters for the file name alone.
    std::string name = longName('n', 240) + ".txt";
    std::string used;
    int fd = sub->createNewFile(name, &used, &error);
    ASSERT_GE(fd, 0) << error;
    EXPECT_EQ(used, name);
    ASSERT_TRUE(fs::writeAllAt(fd, "bytes", 5, 0));
    // Nanoseconds are whole multiples of 100, so they survive the 100 ns FILETIME step exactly.
    fs::UnixTime c{1000000000, 100}, a{1200000000, 123456700}, m{1300000000, 999999900};
    // Passed as access, modification, creation; expectTimes takes creation first.
    ASSERT_TRUE(fs::setFileTimes(fd, a, m, c));
    expectTimes(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), c, a, m);
    ::_close(fd);

    // Never replaces: the same name again gets a number; a device name gets its "_".
    int again = sub->createNewFile(name, &used);
    ASSERT_GE(again, 0);
    // The number goes in before the extension.
    EXPECT_EQ(used, longName('n', 240) + " (2).txt");
    ::_close(again);
    int con = sub->createNewFile("CON", &used);
    ASSERT_GE(con, 0);
    EXPECT_EQ(used, "_CON");
    ::_close(con);
    // Removal goes by the name actually used; the second call finds nothing to remove.
    EXPECT_TRUE(sub->removeFile("_CON"));
    EXPECT_FALSE(sub->removeFile("_CON"));

    // A file where a folder is wanted: the folder gets a number.
    int blocker = sub->createNewFile("inner", &used);
    ::_close(blocker);
    auto inner = sub->subFolder("inner", &error);
    ASSERT_TRUE(inner) << error;
    // The number is added to the folder's name, leaving the blocking file in place.
    EXPECT_EQ(inner->path().filename().string(), "inner (2)");

    // Folder times, set by path as the saver does once a folder's contents are written.
    ASSERT_TRUE(fs::setPathTimes(sub->path(), a, m));
    // Opened through win::longPath because the path is over 300 characters;
    // FILE_FLAG_BACKUP_SEMANTICS is needed to open a folder at all.
    HANDLE h = ::CreateFileW(win::longPath(sub->path()).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    expectTimes(h, c, a, m);
    ::CloseHandle(h);

    // The content is read back through the long-path form as well.
    std::ifstream back(sfs::path(win::longPath(sub->path() / name)), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(back)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "bytes");
}

TEST(WindowsOutput, NamesBeyondAsciiKeepTheirCharacters) {
    test::TempDir tmp;
    auto root = fs::OutputFolder::openRoot(tmp.path());
    ASSERT_TRUE(root);
    // Two- and three-byte UTF-8 sequences must come back unchanged in the used name and through
    // pathFromUtf8 and utf8Path.
    std::string name = "\xC3\x9C\x62\x65r \xE6\x97\xA5\xE6\x9C\xAC.txt";  // "Über 日本.txt"
    std::string used;
    int fd = root->createNewFile(name, &used);
    ASSERT_GE(fd, 0);
    ::_close(fd);
    EXPECT_EQ(used, name);
    EXPECT_TRUE(sfs::exists(tmp.path() / fs::pathFromUtf8(name)));
    EXPECT_EQ(fs::utf8Path(fs::pathFromUtf8(name)), name);
}

TEST(WindowsOutput, ScratchFileReadsBackWhatWasWritten) {
    int fd = fs::openScratchFile();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(fs::writeAllAt(fd, "index bytes", 11, 0));
    // A limit of 100 returns the 11 bytes written; the limit of 10 below is smaller than the
    // content and returns nothing.
    auto bytes = fs::readScratchFile(fd, 100);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "index bytes");
    EXPECT_FALSE(fs::readScratchFile(fd, 10));
    ::_close(fd);
}

TEST(WindowsDrives, ListsTheVolumesWineMaps) {
    auto volumes = listMountedVolumes();
    bool sawC = false;
    for (const auto& v : volumes) {
        EXPECT_EQ(v.devicePath, "\\\\.\\" + v.mountPoint.substr(0, 2));
        if (v.mountPoint == "C:\\")
            sawC = true;
        // A volume that cannot be read must give a reason.
        if (!v.readable) {
            EXPECT_FALSE(v.reason.empty());
        }
    }
    EXPECT_TRUE(sawC);
    for (const auto& d : listPhysicalDrives())
        EXPECT_TRUE(d.devicePath.starts_with("\\\\.\\PhysicalDrive")) << d.devicePath;
}

// The elevated restart passes the arguments as one command line: it must split back into
// exactly them, quotes, spaces, trailing backslashes and all.
TEST(WindowsAdminRights, CommandLineSplitsBackIntoTheArguments) {
    // Cases for the quoting rules: an empty argument, an embedded quote, backslashes before a
    // quote, a trailing backslash after spaces, a tab and non-ASCII text.
    const std::vector<std::string> args = {"plain", "with space", "", "quote\"inside", "C:\\dir with space\\",
                                           "a\\\\\"b", "tab\there", "диск 磁盘", "trailing\\"};
    // A program name comes first because CommandLineToArgvW takes the first token as the program;
    // index 0 is skipped below.
    std::wstring line = L"program.exe " + detail::windowsCommandLine(args);
    int count = 0;
    LPWSTR* split = ::CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(split, nullptr);
    std::vector<std::string> back;
    for (int i = 1; i < count; ++i)
        back.push_back(win::utf8(split[i]));
    ::LocalFree(split);
    EXPECT_EQ(back, args);
    EXPECT_FALSE(ownExecutablePath().empty());
}

TEST(WindowsInstance, SecondHolderOfTheNameIsTurnedAway) {
    // The process id keeps the mutex name apart from other runs of the test.
    std::string name = "Local\\velmora-test-" + std::to_string(::GetCurrentProcessId());
    SingleInstanceLock first(name);
    EXPECT_TRUE(first.held());
    SingleInstanceLock second(name);
    EXPECT_FALSE(second.held());
    // The second lock sees the name taken; once first releases it, acquire succeeds.
    EXPECT_TRUE(second.alreadyExists());
    first.release();
    EXPECT_TRUE(second.acquire());
}

TEST(WindowsFiles, MapReplacedWholeAndSignaturesAppended) {
    test::TempDir tmp;
    sfs::path mapPath = tmp.path() / "rescue.map";
    Mapfile map;
    map.set(0, 4096, MapStatus::Finished);
    // Two areas: 4096 finished bytes followed by 512 bad ones.
    map.set(4096, 512, MapStatus::Bad);
    std::string error;
    ASSERT_TRUE(writeMapfile(mapPath, map, error)) << error;
    map.set(4096, 512, MapStatus::Finished);
    ASSERT_TRUE(writeMapfile(mapPath, map, error)) << error;  // over the old one
    Mapfile back;
    ASSERT_TRUE(readMapfile(mapPath, back, error)) << error;
    EXPECT_EQ(back.areas().size(), map.areas().size());
    // Writing over the old map leaves exactly one file in the folder.
    EXPECT_EQ(std::distance(sfs::directory_iterator(tmp.path()), sfs::directory_iterator()), 1);

    sfs::path sig = tmp.path() / "FileSetting.txt";
    std::vector<uint64_t> before;
    for (int i = 0; i < 2; ++i) {
        int err = 0;
        auto r = local::appendToFile(
            sig,
            [&](uint64_t size) {
                // Each append is told the file's current size before it supplies its 10 bytes: 0
                // for the first, 10 for the second.
                before.push_back(size);
                return std::vector<uint8_t>(10, uint8_t('a' + i));
            },
            err);
        EXPECT_EQ(r, local::AppendResult::Done);
    }
    EXPECT_EQ(before, (std::vector<uint64_t>{0, 10}));
    auto file = local::readRegularFile(sig, 100);
    EXPECT_TRUE(file.regular);
    EXPECT_EQ(std::string(file.data.begin(), file.data.end()), "aaaaaaaaaabbbbbbbbbb");
    // A missing file reports opened as false.
    EXPECT_FALSE(local::readRegularFile(tmp.path() / "none", 100).opened);
}

} // namespace
} // namespace velmora
