/*
 * Fills a tree control from a parser one level at a time and builds list rows for the labels
 * clicked in it. Each item's data holds its entry reference plus one, so zero marks items that
 * have no entry. Folders with children get a dummy child so they show as expandable, and
 * fillChildren swaps it for the real children on first use. fillRoot adds the first level without
 * dummies, so addPlaceholders must follow it; entry details are cached until the next fillRoot.
 */
#include "scan/ResultBrowser.h"

namespace velmora::scan {

ResultBrowser::ResultBrowser(CXHtmlTree& tree, fs::VolumeParser& parser, fs::SaveRules rules)
    : tree_(tree), parser_(parser), rules_(std::move(rules)) {}

// The tree's own root, the root label and items holding zero have no entry.
std::optional<fs::EntryRef> ResultBrowser::entryOf(TreeItem item) const {
    if (item == kTreeRoot || item == root_ || !tree_.exists(item))
        return std::nullopt;
    uint64_t data = tree_.itemData(item);
    if (data == 0)
        return std::nullopt;
    // Undoes the plus one stored in the item data.
    return fs::EntryRef(data - 1);
}

// Folders are told apart from files by their image.
bool ResultBrowser::isFolder(TreeItem item) const {
    return entryOf(item) && tree_.itemImage(item) == kFolderImage;
}

// The parser is asked for each entry's details once; they are kept until fillRoot clears them.
const fs::EntryDescription& ResultBrowser::describe(fs::EntryRef ref) {
    auto it = described_.find(ref);
    if (it == described_.end())
        it = described_.emplace(ref, parser_.entryDetails(ref)).first;
    return it->second;
}

TreeItem ResultBrowser::insertEntry(TreeItem parent, const fs::EntryRecord& r, int checkState) {
    int image = r.directory ? kFolderImage : fileImageIndex(r.name);
    TreeItem item = tree_.insertItem(r.name, image, image, parent);
    tree_.setItemData(item, dataFor(r.ref));
    if (r.deleted && rules_.showsDeleted)
        tree_.setItemTextColor(item, kDeletedColor);
    // Lists the folder's children only to decide on the dummy, so only folders with something
    // inside show as expandable.
    if (r.directory && !parser_.children(r.ref).empty())
        tree_.insertItem(kDummyItemText, kDummyImage, kDummyImage, item);
    // Children take a checked state from the parent folder they are inserted under.
    if (checkState == kCheckChecked)
        tree_.setCheck(item, true);
    return item;
}

TreeItem ResultBrowser::fillRoot(const std::string& rootLabel) {
    // Clears cached details so nothing from a previous fill is shown.
    described_.clear();
    root_ = tree_.insertItem(rootLabel, kFolderImage, kFolderImage, kTreeRoot);
    for (const fs::EntryRecord& r : parser_.fillRoot()) {
        int image = r.directory ? kFolderImage : fileImageIndex(r.name);
        TreeItem item = tree_.insertItem(r.name, image, image, root_);
        tree_.setItemData(item, dataFor(r.ref));
        if (r.deleted && rules_.showsDeleted)
            tree_.setItemTextColor(item, kDeletedColor);
    }
    tree_.expandItem(root_);
    return root_;
}

void ResultBrowser::addPlaceholders() {
    for (TreeItem item : tree_.children(root_)) {
        auto ref = entryOf(item);
        // Skips items without entries, files and folders that already have children.
        if (!ref || tree_.itemImage(item) != kFolderImage || tree_.itemHasChildren(item))
            continue;
        if (!parser_.children(*ref).empty())
            tree_.insertItem(kDummyItemText, kDummyImage, kDummyImage, item);
    }
}

void ResultBrowser::fillChildren(TreeItem item) {
    auto ref = entryOf(item);
    if (!ref || !isFolder(item))
        return;
    // The folder's check state is passed on to each child inserted.
    int state = tree_.checkState(item);
    TreeItem first = tree_.firstChild(item);
    // kTreeRoot stands for no child; a first child other than the dummy means the folder was
    // filled before.
    if (first != kTreeRoot) {
        if (tree_.itemText(first) != kDummyItemText)
            return;  // already filled
        tree_.deleteItem(first);
    }
    for (const fs::EntryRecord& child : parser_.children(*ref))
        insertEntry(item, child, state);
}

ListRow ResultBrowser::rowFor(TreeItem item) {
    ListRow row;
    row.name = tree_.itemText(item);
    row.item = item;
    if (auto ref = entryOf(item)) {
        const fs::EntryDescription& d = describe(*ref);
        row.creation = d.creationText;
        row.access = d.accessText;
        row.modification = d.modificationText;
        row.size = d.sizeText;
        row.attributes = d.attributeText;
        row.sizeBytes = d.size;
        auto seconds = [](const std::optional<fs::UnixTime>& t) {
            return t ? std::optional<int64_t>(t->seconds) : std::nullopt;
        };
        row.creationTime = seconds(d.creation);
        row.accessTime = seconds(d.access);
        row.modificationTime = seconds(d.modification);
        // Shown as deleted only when the rules show deleted entries.
        row.deleted = d.deleted && rules_.showsDeleted;
    }
    return row;
}

std::optional<std::vector<ListRow>> ResultBrowser::labelClicked(TreeItem item) {
    // The root label lists only the files directly below it, not its folders.
    if (item != kTreeRoot && item == root_) {
        std::vector<ListRow> rows;
        for (TreeItem child : tree_.children(item))
            if (entryOf(child) && !isFolder(child))
                rows.push_back(rowFor(child));
        return rows;
    }
    if (!entryOf(item))
        return std::nullopt;
    std::vector<ListRow> rows;
    if (!isFolder(item)) {
        rows.push_back(rowFor(item));
        return rows;
    }
    // Fills the folder first, so a folder clicked before it was ever expanded still lists its
    // files.
    fillChildren(item);
    for (TreeItem child : tree_.children(item))
        if (entryOf(child) && !isFolder(child))
            rows.push_back(rowFor(child));
    return rows;
}

} // namespace velmora::scan
