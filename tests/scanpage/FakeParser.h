// An in-memory volume for tests of the result tree and saving.
#pragma once

#include "fs/common/OutputFiles.h"
#include "fs/common/VolumeParser.h"

#include <atomic>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace velmora::test {

// Keeps the volume as Nodes keyed by ref. The listing, detail and save methods all read that map,
// and the top list holds the first level.
class FakeParser final : public fs::VolumeParser {
public:
    struct Node {
        std::string name;
        bool directory = false;
        bool deleted = false;
        std::string content;
        bool unreadable = false;  // saving it fails before a byte is written
        std::vector<fs::EntryRef> children;
    };
    std::map<fs::EntryRef, Node> nodes;
    std::vector<fs::EntryRef> top;
    // Every ref saveFile is called with is recorded, including saves that fail.
    std::vector<fs::EntryRef> saved;  // refs in the order they were written

    fs::EntryRef add(fs::EntryRef parent, const std::string& name, bool dir, std::string content = {},
                     bool deleted = false) {
        // Refs start at 10 and rise by one with each add.
        fs::EntryRef ref = fs::EntryRef(nodes.size()) + 10;
        nodes[ref] = {name, dir, deleted, std::move(content), {}};
        (parent < 0 ? top : nodes[parent].children).push_back(ref);
        return ref;
    }

    fs::ScanOutcome scan(const fs::ScanRequest&, const fs::RunControl&) override { return fs::ScanOutcome::ok(); }
    std::vector<fs::EntryRecord> fillRoot() override { return records(top); }
    std::vector<fs::EntryRecord> children(fs::EntryRef f) override { return records(nodes[f].children); }
    fs::EntryDescription entryDetails(fs::EntryRef e) override {
        const Node& n = nodes[e];
        fs::EntryDescription d;
        d.name = n.name;
        d.directory = n.directory;
        d.deleted = n.deleted;
        d.size = n.content.size();
        d.sizeText = std::to_string(n.content.size()) + " Bytes";
        // Every entry gets the same modification time, which the tree-save test expects as the
        // saved file's mtime.
        d.modification = fs::UnixTime{1700000000, 0};
        return d;
    }
    std::optional<fs::ContentLayout> contentLayout(fs::EntryRef) override { return std::nullopt; }
    fs::SaveOutcome saveFile(int fd, fs::EntryRef e, const fs::RunControl&) override {
        saved.push_back(e);
        const Node& n = nodes[e];
        fs::SaveOutcome r;
        // An unreadable node returns with its error before anything is written to fd.
        if (n.unreadable) {
            r.error = "the file's record cannot be read";
            return r;
        }
        // ok follows the write, but bytes always reports the content size.
        r.ok = fs::writeAllAt(fd, n.content.data(), n.content.size(), 0);
        r.bytes = n.content.size();
        return r;
    }
    const VolumeView& view() const override { return view_; }
    // Exposes the inherited stopRequested flag under the name stop.
    std::atomic<bool>& stop = stopRequested;

private:
    std::vector<fs::EntryRecord> records(const std::vector<fs::EntryRef>& refs) {
        std::vector<fs::EntryRecord> out;
        for (fs::EntryRef r : refs)
            out.push_back({r, nodes[r].name, nodes[r].directory, nodes[r].deleted});
        return out;
    }
    VolumeView view_;
};

} // namespace velmora::test
