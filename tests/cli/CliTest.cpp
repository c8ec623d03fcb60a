/*
 * Runs the built velmora-cli program through a shell, capturing exit code, stdout and stderr, and
 * checks its output on fixture disk images. Tests cover the partition list in text and JSON, exit
 * codes (1 for an image that can't be opened, 2 for usage errors) with one-line messages, and the
 * drives listing. They also cover whole-volume recovery checked by SHA-256 against a manifest, and
 * the Advanced-mode options against what a volume's candidate search reports. The bundled sample
 * is unpacked with xz into a temporary folder.
 */
#include "Fixtures.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>

using namespace velmora;

namespace {

using Result = test::RunResult;

// The arguments reach a shell as one string, so callers wrap paths in single quotes.
Result cli(const std::string& args) { return test::runCapturing(std::string(VELMORA_CLI) + " " + args); }

} // namespace

TEST(CliPartitions, ListsTheRowsOfTheMbrDisk) {
    VELMORA_REQUIRE_FIXTURE(image, "mbr-disk.img");
    auto r = cli("partitions '" + image.string() + "'");
    EXPECT_EQ(r.code, 0) << r.err;
    // The whole stdout is compared: a tab-separated header, then one row per volume in
    // start-sector order, with the size column padded exactly as printed.
    EXPECT_EQ(r.out, "VOLUME\tFILE_SYSTEM\tVOLUME_SIZE\tSTART_SECTOR\n"
                     "0\tFAT16\t32   MB\t2048\n"
                     "1\tNTFS\t16   MB\t69632\n"
                     "2\tFAT32\t40   MB\t104448\n"
                     "3\textX\t8   MB\t188416\n"
                     "4\tFAT64\t8   MB\t204800\n"
                     "5\tFAT12\t4   MB\t221184\n");
    EXPECT_EQ(r.err, "");
}

// The same image is listed twice, once with --gpt and the options before the path; both give
// identical JSON, but only the run without --gpt says on stderr that it switched to the GPT.
TEST(CliPartitions, ProtectiveMbrSwitchesToGptAndSaysSo) {
    VELMORA_REQUIRE_FIXTURE(image, "gpt-disk.img");
    auto plain = cli("partitions '" + image.string() + "' --json");
    auto asked = cli("partitions --gpt --json '" + image.string() + "'");
    EXPECT_EQ(plain.code, 0);
    EXPECT_EQ(plain.out, asked.out);
    EXPECT_NE(plain.err.find("reading the GPT"), std::string::npos) << plain.err;
    EXPECT_EQ(asked.err, "");
    EXPECT_NE(asked.out.find("{\"volume\":1,\"fileSystem\":\"FAT32\",\"size\":\"40  MB\",\"startSector\":34816}\n"),
              std::string::npos)
        << asked.out;
}

TEST(CliPartitions, BundledSampleDiskShowsNtfsAndFat32) {
    auto sample = test::sourceDir() / "samples/sample-disk.img.xz";
    test::TempDir tmp;
    auto img = tmp.path() / "sample.img";
    // Needs xz on the path; the ASSERT stops the test here rather than listing a missing image.
    ASSERT_EQ(test::run("xz -dc '" + sample.string() + "' > '" + img.string() + "'"), 0);
    auto r = cli("partitions '" + img.string() + "'");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "VOLUME\tFILE_SYSTEM\tVOLUME_SIZE\tSTART_SECTOR\n0\tNTFS\t40   MB\t2048\n1\tFAT32\t72   MB\t83968\n");
}

TEST(CliErrors, ExitCodesAndOneLineMessages) {
    struct Case {
        std::string args;
        int code;
    } cases[] = {
        {"partitions /nonexistent/disk.img", 1},
        {"partitions", 2},
        {"partitions --frobnicate x.img", 2},
        {"partitions a.img b.img", 2},
        {"drives --bogus", 2},
        {"nosuchcommand", 2},
        {"", 2},
    };
    for (const auto& c : cases) {
        auto r = cli(c.args);
        EXPECT_EQ(r.code, c.code) << c.args;
        // The empty-argument case is checked only for its exit code.
        if (!c.args.empty()) {
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.args << ": " << r.err;
            // rfind at position 0 is a prefix test: the single line must begin with the program's
            // name.
            EXPECT_EQ(r.err.rfind("velmora-cli: ", 0), 0u) << r.err;
        }
    }
    for (std::string help : {"--help", "partitions --help", "drives --help"})
        EXPECT_EQ(cli(help).code, 0) << help;
}

TEST(CliDrives, ListsBothSectionsAndRunsWithoutPrivileges) {
    auto r = cli("drives");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("PHYSICAL DRIVES:\n"), std::string::npos);
    EXPECT_NE(r.out.find("VOLUMES:\n"), std::string::npos);
    auto j = cli("drives --json");
    EXPECT_EQ(j.code, 0);
    std::istringstream lines(j.out);
    // In JSON mode every line must be one object, opening with '{' and closing with '}'.
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(line.front() == '{' && line.back() == '}') << line;
}

TEST(CliRecover, SampleDiskNtfsVolumeIsRecoveredWholeAndSkipsWhatItMust) {
    VELMORA_REQUIRE_FIXTURE(image, "sample-disk.img");
    std::ifstream manifest(test::sourceDir() / "samples/sample-disk.manifest");
    struct Want {
        std::string sha, state, path;
    };
    std::vector<Want> wants;
    // Each manifest line holds a SHA-256, a state, a partition name, then a path that may contain
    // spaces, read whole by getline after skipping blanks; only NTFS rows are kept, and there must
    // be eight.
    for (std::string line; std::getline(manifest, line);) {
        std::istringstream f(line);
        Want w;
        std::string part;
        f >> w.sha >> w.state >> part;
        std::getline(f >> std::ws, w.path);
        if (part == "NTFS")
            wants.push_back(w);
    }
    ASSERT_EQ(wants.size(), 8u);
    for (bool skipDeleted : {false, true}) {
        test::TempDir out;
        auto r = cli("recover '" + image.string() + "' --volume 0 --out '" + out.path().string() + "'" +
                     (skipDeleted ? " --skip-deleted" : ""));
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find(" 0 failures"), std::string::npos) << r.out;
        for (const auto& w : wants) {
            auto p = out.path() / w.path;
            // With --skip-deleted a file marked deleted must be absent; every other manifest file
            // must exist in both runs.
            bool expected = !(skipDeleted && w.state == "deleted");
            ASSERT_EQ(std::filesystem::exists(p), expected) << w.path;
            if (expected) {
                std::string sum;
                test::run("sha256sum '" + p.string() + "'", &sum);
                // sha256sum prints the 64-hex-digit hash first, so only that prefix is compared.
                EXPECT_EQ(sum.substr(0, 64), w.sha) << w.path;
            }
        }
        // The bad-cluster list is never written as a file.
        EXPECT_FALSE(std::filesystem::exists(out.path() / "$BadClus"));
    }
}

// The cases mix refusals from argument parsing ("-1" is not a number, --max without a value) with
// refusals from checking the choices: Advanced options on a volume with no search, choices without
// --mode advanced, and a choice given to candidates.
TEST(CliAdvanced, CandidatesAndAdvancedChoicesSayWhatDoesNotApply) {
    VELMORA_REQUIRE_FIXTURE(hfs, "hfsplus-basic");
    VELMORA_REQUIRE_FIXTURE(ext, "ext-ext2");
    const std::string h = "'" + (hfs / "volume.img").string() + "'";
    const std::string e = "'" + (ext / "volume.img").string() + "'";
    struct Case {
        std::string args;
        int code;
        std::string says;  // in stderr (exit 2) or stdout
    } cases[] = {
        // HFS+ reads Advanced without a search to choose from.
        {"candidates " + h, 0, "HFS+ volumes have no advanced search: --mode advanced reads them without a choice\n"},
        {"candidates " + h + " --json", 0,
         "{\"search\":false,\"message\":\"HFS+ volumes have no advanced search: --mode advanced reads them without a "
         "choice\"}\n"},
        {"list " + h + " --mode advanced --candidate 0", 2, "has no search to choose from"},
        {"recover " + h + " --mode advanced --sectors-per-cluster 8 --out /nonexistent", 2, "has no search to choose from"},
        {"candidates " + e, 2, "extX volumes have no advanced scan yet"},
        {"list " + h + " --candidate 1", 2, "go with --mode advanced"},
        {"search " + h + " --formatted x", 2, "go with --mode advanced"},
        {"list " + h + " --mode advanced --candidate -1", 2, "--candidate needs a number, not '-1'"},
        {"list " + h + " --mode advanced --max", 2, "--max needs a value"},
        {"candidates " + h + " --heap 0", 2, "choose for list, recover and search"},
    };
    for (const auto& c : cases) {
        auto r = cli(c.args);
        EXPECT_EQ(r.code, c.code) << c.args << ": " << r.err;
        // A successful run is compared whole on stdout; a refused one (exit 2) only by a substring
        // of stderr.
        const std::string& where = c.code == 0 ? r.out : r.err;
        if (c.code == 0)
            EXPECT_EQ(where, c.says) << c.args;
        else
            EXPECT_NE(where.find(c.says), std::string::npos) << c.args << ": " << where;
    }
    // Without a search the choices that remain still reach the scan.
    auto advanced = cli("list " + h + " --mode advanced --formatted --max 7");
    EXPECT_EQ(advanced.code, 0) << advanced.err;
    EXPECT_NE(advanced.out.find("docs/readme.md\tf"), std::string::npos) << advanced.out;
    for (std::string help : {"candidates --help", "list --help"})
        EXPECT_NE(cli(help).out.find("--sectors-per-cluster"), std::string::npos) << help;
}

// The choices against what a real volume's search finds.
TEST(CliAdvanced, ChoicesAreCheckedAgainstTheSearchOfARealVolume) {
    VELMORA_REQUIRE_FIXTURE(image, "sample-disk.img");
    const std::string fat32 = "'" + image.string() + "' --volume 1";
    auto found = cli("candidates " + fat32);
    ASSERT_EQ(found.out.rfind("POSITION\t", 0), 0u) << found.out << found.err;
    EXPECT_EQ(found.code, 0) << found.err;
    // The sections: positions, then cluster choices (label, bytes).
    std::istringstream lines(found.out);
    std::vector<std::string> positions, labels;
    std::string line, section;
    // Blank or tab-less lines end a section; a tabbed line that doesn't start with a digit, or
    // comes first after a break, names the section by its first column; digit-led lines are rows.
    // So "POSITION\t..." opens POSITION and a following "0\t..." is one position row.
    while (std::getline(lines, line)) {
        if (line.empty() || line.find('\t') == std::string::npos) {
            section.clear();
            continue;
        }
        if (!std::isdigit(static_cast<unsigned char>(line[0])) || section.empty()) {
            section = line.substr(0, line.find('\t'));
            continue;
        }
        if (section == "POSITION")
            positions.push_back(line);
        else if (section == "SECTORS_PER_CLUSTER")
            labels.push_back(line.substr(0, line.find('\t')));
    }
    ASSERT_FALSE(positions.empty()) << found.out;
    ASSERT_FALSE(labels.empty()) << found.out;
    // Both FAT copies of a healthy volume hold the same clusters in use, and some.
    std::set<std::string> holds;
    for (const std::string& p : positions)
        holds.insert(p.substr(p.rfind('\t') + 1));
    // The last column of every position row must be the same text, so both copies report one
    // value.
    ASSERT_EQ(holds.size(), 1u) << found.out;
    const std::string& count = *holds.begin();
    // " clusters in use" is 16 characters, so a size above 16 with a leading digit 1 to 9 means a
    // positive count precedes it.
    EXPECT_TRUE(count.size() > 16 && count[0] >= '1' && count[0] <= '9' &&
                count.substr(count.size() - 16) == " clusters in use")
        << found.out;
    // The highest valid index: with 2 positions this is "1".
    const std::string last = std::to_string(positions.size() - 1);
    auto listed = cli("list " + fat32 + " --mode advanced --candidate " + last + " --sectors-per-cluster " + labels[0]);
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_NE(listed.out.find("Music/song.mp3\tf"), std::string::npos) << listed.out;
    EXPECT_NE(listed.err.find("reading through "), std::string::npos) << listed.err;

    // An index equal to the count is one past the end; it exits 2 and the message quotes the count
    // found.
    auto past = cli("list " + fat32 + " --mode advanced --candidate " + std::to_string(positions.size()));
    EXPECT_EQ(past.code, 2);
    EXPECT_NE(past.err.find("is out of range: the search found " + std::to_string(positions.size()) + " positions"),
              std::string::npos)
        << past.err;
    auto noLabel = cli("list " + fat32 + " --mode advanced --sectors-per-cluster 3");
    EXPECT_EQ(noLabel.code, 2);
    // The expected text has the first label followed by ", ", so the volume must offer at least
    // two labels, none of them "3".
    EXPECT_NE(noLabel.err.find("is not one of the choices: " + labels[0] + ", "), std::string::npos) << noLabel.err;
}
