// Turning the command line's Advanced choices into the scan's request, against what a search
// found: index checks and the cluster-size labels.
#include "cli/AdvancedChoice.h"

#include <gtest/gtest.h>

using namespace velmora;
using velmora::cli::AdvancedOptions;

namespace {

// Two positions and three heap starts, so valid --candidate indices are 0 to 1 and valid --heap
// indices 0 to 2; the cluster list repeats the label "3" and has " 10" with a leading blank, which
// chooseAdvanced must match by the number 10 and still list unchanged in its error.
fs::CandidateSearch exfatLike() {
    fs::CandidateSearch s;
    s.positions = {{"FAT64_ENTRY:0", 0x100000}, {"FAT64_ENTRY:1", 0x180000}};
    s.heaps = {{"HEAP_OFFSET_ENTRY:0", 0x200000}, {"HEAP_OFFSET_ENTRY:1", 0x280000}, {"HEAP_OFFSET_ENTRY:2", 0x300000}};
    // The volume's own shift first, then the fixed ones; a label may come twice.
    s.clusterChoices = {{"3", 4096}, {"8", 131072}, {"9", 262144}, {"3", 4096}, {" 10", 524288}};
    return s;
}

} // namespace

// Options follow AdvancedOptions' order (candidate, heap, sectors-per-cluster label, formatted,
// max count); an expected candidate or heap of -1 means nothing chosen, and clusterBytes 0 means
// no override, so the volume's own cluster size stands.
TEST(AdvancedChoice, ChoicesBecomeTheRequestOrAClearError) {
    const fs::CandidateSearch found = exfatLike();
    struct Case {
        const char* label;
        AdvancedOptions options;
        bool ok;
        int candidate, heap;
        uint32_t clusterBytes;
        const char* error;  // part of the message
    } cases[] = {
        {"nothing chosen: the parser's firsts, the volume's cluster size", {}, true, -1, -1, 0, ""},
        {"every choice", {1, 2, 9, true, {}}, true, 1, 2, 262144, ""},
        {"label with blanks", {{}, {}, 10, false, {}}, true, -1, -1, 524288, ""},
        {"last position", {1, {}, {}, false, {}}, true, 1, -1, 0, ""},
        {"candidate past the end", {2, {}, {}, false, {}}, false, 0, 0, 0,
         "--candidate 2 is out of range: the search found 2 positions (0 to 1)"},
        {"heap past the end", {{}, 3, {}, false, {}}, false, 0, 0, 0,
         "--heap 3 is out of range: the search found 3 heap starts (0 to 2)"},
        {"negative heap", {{}, -1, {}, false, {}}, false, 0, 0, 0, "--heap -1 is out of range"},
        {"no such label", {{}, {}, 4, false, {}}, false, 0, 0, 0,
         "--sectors-per-cluster 4 is not one of the choices: 3, 8, 9, 3,  10"},
        {"bytes are not a label", {{}, {}, 4096, false, {}}, false, 0, 0, 0, "is not one of the choices"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::ScanRequest r;
        std::string error;
        EXPECT_EQ(cli::chooseAdvanced(&found, c.options, r, error), c.ok) << error;
        // Checked for every case, so the mode is set to Advanced even when the choices are
        // refused.
        EXPECT_EQ(r.mode, fs::RecoveryMode::Advanced);
        if (c.ok) {
            EXPECT_EQ(r.candidate, c.candidate);
            EXPECT_EQ(r.heap, c.heap);
            EXPECT_EQ(r.clusterBytesOverride, c.clusterBytes);
            EXPECT_EQ(r.driveFormatted, c.options.formatted);
            EXPECT_EQ(error, "");
        } else {
            // On failure only the message is checked, by substring; the request's other fields are
            // not.
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
}

// Here label "8" maps to 4096, so the byte count comes from the search's own table, not from the
// label times a sector size.
TEST(AdvancedChoice, WhatASearchThatFoundNothingOrDoesNotExistAccepts) {
    fs::CandidateSearch empty;
    empty.clusterChoices = {{"8", 4096}};
    fs::ScanRequest r;
    std::string error;
    EXPECT_TRUE(cli::chooseAdvanced(&empty, {{}, {}, 8, true, {}}, r, error));  // the parser reads what it can
    EXPECT_EQ(r.clusterBytesOverride, 4096u);
    // Candidate 0 with no positions gets its own message without a range, unlike the range form
    // used when positions exist.
    EXPECT_FALSE(cli::chooseAdvanced(&empty, {0, {}, {}, false, {}}, r, error));
    EXPECT_EQ(error, "--candidate 0: the search found no positions");
    fs::CandidateSearch noChoices;
    noChoices.positions = {{"FAT_ENTRY:0", 512}};
    EXPECT_FALSE(cli::chooseAdvanced(&noChoices, {{}, {}, 8, false, {}}, r, error));
    EXPECT_NE(error.find("(the search offers none)"), std::string::npos) << error;

    // No search at all: only --formatted applies.
    EXPECT_TRUE(cli::chooseAdvanced(nullptr, {{}, {}, {}, true, 5}, r, error));
    EXPECT_TRUE(r.driveFormatted);
    EXPECT_EQ(r.candidate, -1);
    // Without a search, any candidate, heap or label is refused, even index 0, while --formatted
    // and the max count pass.
    for (AdvancedOptions o : {AdvancedOptions{0, {}, {}, false, {}}, AdvancedOptions{{}, 0, {}, false, {}},
                              AdvancedOptions{{}, {}, 8, false, {}}}) {
        EXPECT_FALSE(cli::chooseAdvanced(nullptr, o, r, error));
        EXPECT_NE(error.find("no search to choose from"), std::string::npos) << error;
    }
}

// searchCount falls back to 3 when the max count is absent, zero or negative, passes positive
// values through, and clamps large ones: 2^40 becomes kMaxSearchCount.
TEST(AdvancedChoice, SearchCountIsThreeBelowOneAndBounded) {
    const std::pair<std::optional<int64_t>, uint32_t> cases[] = {
        {std::nullopt, 3}, {0, 3}, {-4, 3}, {1, 1}, {50, 50}, {int64_t(1) << 40, cli::kMaxSearchCount}};
    for (auto [max, count] : cases) {
        AdvancedOptions o;
        o.maxCount = max;
        EXPECT_EQ(cli::searchCount(o), count) << max.value_or(-999);
    }
}
