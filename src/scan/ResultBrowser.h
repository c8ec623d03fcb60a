// The result tree of a scan, filled lazily from any parser's browsing records: the first level
// after the scan, each folder's children when it is first opened, and the file-list rows of a
// folder. The same for every file system.
#pragma once

#include "fs/common/Saver.h"
#include "fs/common/VolumeParser.h"
#include "scan/CXHtmlTree.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora::scan {

// One row of the file list: a file of the clicked folder.
struct ListRow {
    std::string name, creation, access, modification, size, attributes;
    TreeItem item = kTreeRoot;
    // For sorting and colouring the list: the values behind the texts.
    uint64_t sizeBytes = 0;
    std::optional<int64_t> creationTime, accessTime, modificationTime;
    bool deleted = false;  // shown as deleted (where the file system shows that state)
};

class ResultBrowser {
public:
    ResultBrowser(CXHtmlTree& tree, fs::VolumeParser& parser, fs::SaveRules rules = {});

    // The root item and the first level below it. Returns the root item.
    TreeItem fillRoot(const std::string& rootLabel);
    // After a scan: a "..DUMY.." child under every first-level folder that has children.
    void addPlaceholders();
    // Replaces a folder's placeholder by its children (once; a second call changes nothing).
    void fillChildren(TreeItem item);
    // A label click: fills a folder and returns the rows of its files, or the row of a file.
    // The root item lists the files of the first level; nothing for other items without an
    // entry (the list then stays as it is).
    std::optional<std::vector<ListRow>> labelClicked(TreeItem item);
    ListRow rowFor(TreeItem item);

    std::optional<fs::EntryRef> entryOf(TreeItem item) const;
    bool isFolder(TreeItem item) const;
    // The entry's description, read once and kept (list rows and saves ask again).
    const fs::EntryDescription& describe(fs::EntryRef ref);
    TreeItem root() const { return root_; }
    CXHtmlTree& tree() { return tree_; }
    fs::VolumeParser& parser() { return parser_; }
    const fs::SaveRules& rules() const { return rules_; }

    static uint64_t dataFor(fs::EntryRef ref) { return uint64_t(ref) + 1; }

private:
    TreeItem insertEntry(TreeItem parent, const fs::EntryRecord& r, int checkState);

    CXHtmlTree& tree_;
    fs::VolumeParser& parser_;
    fs::SaveRules rules_;
    TreeItem root_ = kTreeRoot;
    std::unordered_map<fs::EntryRef, fs::EntryDescription> described_;
};

} // namespace velmora::scan
