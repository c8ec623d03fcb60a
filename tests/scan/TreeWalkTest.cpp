/*
 * Checks that walkTree enters each folder once even when a parser's metadata forms a loop.
 * LoopParser's two folders hold each other, and b also holds itself. The same loop is walked under
 * several pairs of entry numbers, including large, zero and negative ones, and each walk must give
 * the same four paths.
 */
#include "fs/common/TreeWalk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace velmora;

namespace {

// Two folders whose metadata loops: a holds b, b holds a and itself.
class LoopParser final : public fs::VolumeParser {
public:
    LoopParser(fs::EntryRef a, fs::EntryRef b) : a_(a), b_(b) {}
    fs::ScanOutcome scan(const fs::ScanRequest&, const fs::RunControl&) override { return fs::ScanOutcome::ok(); }
    std::vector<fs::EntryRecord> fillRoot() override { return {record(a_)}; }
    std::vector<fs::EntryRecord> children(fs::EntryRef f) override {
        if (f == a_)
            return {record(b_)};
        // Any folder other than a lists both a and b, so b holds its own parent and itself.
        return {record(a_), record(b_)};
    }
    fs::EntryDescription entryDetails(fs::EntryRef e) override {
        fs::EntryDescription d;
        d.name = e == a_ ? "a" : "b";
        d.directory = true;
        return d;
    }
    std::optional<fs::ContentLayout> contentLayout(fs::EntryRef) override { return std::nullopt; }
    fs::SaveOutcome saveFile(int, fs::EntryRef, const fs::RunControl&) override { return {}; }
    const VolumeView& view() const override { return view_; }

private:
    // Each record is named after its ref and marked as a folder that is not deleted.
    fs::EntryRecord record(fs::EntryRef r) { return {r, r == a_ ? "a" : "b", true, false}; }
    fs::EntryRef a_, b_;
    VolumeView view_;
};

} // namespace

// Each folder is entered once however the metadata loops, whatever numbers the parser gives
// its entries (small ones, large ones, negative ones).
TEST(TreeWalk, EntersEveryFolderOnceThroughLoops) {
    // big is 2^23; the pairs also use 2^40, 0, -1 and -7, so the walk cannot depend on small or
    // positive numbers.
    const fs::EntryRef big = fs::EntryRef(1) << 23;
    const std::pair<fs::EntryRef, fs::EntryRef> numbers[] = {
        {5, 6}, {big, 3}, {big - 1, 0}, {-7, fs::EntryRef(1) << 40}, {0, -1},
    };
    for (auto [a, b] : numbers) {
        LoopParser parser(a, b);
        std::vector<std::string> paths;
        fs::walkTree(parser, [&](const fs::WalkItem& item) {
            paths.push_back(fs::joinPath(item.path));
            // Returning false after 100 paths ends a walk that never breaks the loop, so the test
            // fails on the comparison instead of hanging.
            return paths.size() < 100;
        });
        // b's children a and b are listed, but neither is entered again, so the walk stops at
        // depth three.
        EXPECT_EQ(paths, (std::vector<std::string>{"a", "a/b", "a/b/a", "a/b/b"})) << a << " " << b;
    }
}
