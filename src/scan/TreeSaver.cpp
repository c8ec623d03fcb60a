/*
 * Writes the ticked items of the result tree through one fs::Saver, recursing from the root item's
 * children. A ticked folder whose first child still has the placeholder text is saved whole from
 * its entry, after a first walk counts its files for the progress range. Opened folders are
 * descended, and ticked leaves are saved one by one below the folders that foldersAbove rebuilds.
 * countDeleted makes the same tree decisions but only counts deleted files, and PageLines turns
 * the saver's callbacks into the page's status and size lines.
 */
#include "scan/TreeSaver.h"

#include "fs/common/Saver.h"
#include "fs/common/TreeWalk.h"
#include "disk/PathText.h"

namespace velmora::scan {

namespace {

// The page's lines while a file is saved: its path as status, its size below.
class PageLines final : public fs::SaveObserver {
public:
    explicit PageLines(const SaveRequest& r) : request_(r) {}
    void fileStarted(const std::string& path, const fs::EntryDescription& d) override {
        if (request_.progress)
            request_.progress->setStatus("saving File  " + path);
        if (request_.observer)
            request_.observer->sizeLine("File size: " + std::to_string(int32_t(d.size / 1024)) + " kb");
    }
    // Each finished or skipped file clears the size line, so it never shows the size of an earlier
    // file.
    void fileDone(const std::string&, const fs::SaveOutcome&) override { clear(); }
    void skipped(const std::string&) override { clear(); }
    void failed(const std::string& path, const std::string& why) override {
        if (request_.observer) {
            request_.observer->failed(path, why);
            request_.observer->sizeLine("");
        }
    }

private:
    void clear() {
        if (request_.observer)
            request_.observer->sizeLine("");
    }
    const SaveRequest& request_;
};

} // namespace

// Bundles what one save needs while recursing; stopped is true only when a stop flag was given and
// is set.
struct TreeSaver::Run {
    const SaveRequest& request;
    fs::Saver& saver;
    bool stopped() const { return request.stop && request.stop->load(); }
};

SaveReport TreeSaver::saveCheckedItems(const SaveRequest& request) {
    SaveReport report;
    std::string why;
    auto dest = fs::OutputFolder::openRoot(request.destination, &why);
    // A destination that cannot be opened ends the save with one counted failure and nothing
    // written.
    if (!dest) {
        report.failures = 1;
        if (request.observer)
            request.observer->failed(utf8Path(request.destination), why);
        return report;
    }
    PageLines lines(request);
    fs::SaveOptions options;
    options.skipDeleted = request.skipDeleted;
    options.rules = browser_.rules();
    options.observer = &lines;
    options.control.stop = const_cast<std::atomic<bool>*>(request.stop);
    options.control.pause = request.pause;
    fs::Saver saver(browser_.parser(), *dest, options);
    Run run{request, saver};
    TreeItem root = browser_.root();
    // A root of kTreeRoot means fillRoot never ran; nothing is then written, and finish still
    // returns the saver's counts.
    if (root != kTreeRoot)
        for (TreeItem child : browser_.tree().children(root)) {
            if (run.stopped())
                break;
            visit(run, child);
        }
    return saver.finish();
}

bool TreeSaver::passes(const EntryFilter& filter, fs::EntryRef ref, const fs::EntryDescription& d) {
    return !filter.active() || filter.matches(browser_.parser(), ref, d);
}

uint64_t TreeSaver::countCheckedDeleted(const std::atomic<bool>* stop, const EntryFilter& filter) {
    uint64_t count = 0;
    TreeItem root = browser_.root();
    // When the rules say deleted files cannot be skipped, the count stays 0 without any walk.
    if (root != kTreeRoot && browser_.rules().deletedCanBeSkipped)
        for (TreeItem child : browser_.tree().children(root))
            countDeleted(child, count, stop, filter);
    return count;
}

void TreeSaver::countDeleted(TreeItem item, uint64_t& count, const std::atomic<bool>* stop, const EntryFilter& filter) {
    if (stop && stop->load())
        return;
    CXHtmlTree& tree = browser_.tree();
    TreeItem first = tree.firstChild(item);
    auto ref = browser_.entryOf(item);
    if (first != kTreeRoot) {
        // Same choice as visit: a ticked folder still holding the placeholder is counted by
        // walking its whole entry. An unticked one holding it counts nothing, because its only
        // child is the placeholder, which the loop below skips.
        if (tree.isChecked(item) && tree.itemText(first) == kDummyItemText) {
            if (!ref)
                return;
            fs::walkTree(
                browser_.parser(),
                [&](const fs::WalkItem& w) {
                    if (!w.description.directory && w.description.deleted && passes(filter, w.ref, w.description))
                        ++count;
                    return !(stop && stop->load());
                },
                *ref);
            return;
        }
        for (TreeItem child : tree.children(item))
            if (child != first || tree.itemText(first) != kDummyItemText)
                countDeleted(child, count, stop, filter);
        return;
    }
    if (!tree.isChecked(item) || !ref)
        return;
    fs::EntryDescription d = browser_.parser().entryDetails(*ref);
    if (!d.directory && d.deleted && passes(filter, *ref, d))
        ++count;
}

// The folders above `item` (below the root item), with their entries.
std::vector<fs::FolderStep> TreeSaver::foldersAbove(TreeItem item) {
    CXHtmlTree& tree = browser_.tree();
    std::vector<fs::FolderStep> steps;
    for (TreeItem p = tree.parentItem(item); p != kTreeRoot && p != browser_.root(); p = tree.parentItem(p)) {
        auto ref = browser_.entryOf(p);
        // A tree item without an entry still gives a folder step, with ref -1.
        steps.push_back({tree.itemText(p), ref ? *ref : -1});
        // Caps the climb against loops from damaged links. The steps are then reversed so the
        // outermost comes first: ROOT > A > B > file gives [A, B].
        if (steps.size() > kMaxDepth)
            break;
    }
    return {steps.rbegin(), steps.rend()};
}

void TreeSaver::visit(Run& run, TreeItem item) {
    CXHtmlTree& tree = browser_.tree();
    TreeItem first = tree.firstChild(item);
    if (first != kTreeRoot) {
        if (tree.isChecked(item) && tree.itemText(first) == kDummyItemText) {
            // A ticked folder never opened: everything below it.
            auto ref = browser_.entryOf(item);
            if (!ref)
                return;
            fs::EntryDescription d = browser_.parser().entryDetails(*ref);
            uint64_t count = 0;
            // This first walk only counts files, to size the progress bar, and it ends early once
            // the run is stopped.
            fs::walkTree(
                browser_.parser(),
                [&](const fs::WalkItem& w) {
                    if (!w.description.directory)
                        ++count;
                    return !run.stopped();
                },
                *ref);
            if (run.request.progress)
                run.request.progress->setRange(0, int64_t(count));
            auto position = [&](uint64_t done) {
                if (run.request.progress)
                    run.request.progress->setPosition(int64_t(done));
            };
            const EntryFilter& filter = run.request.filter;
            std::function<bool(fs::EntryRef, const fs::EntryDescription&)> accept;
            // accept stays an empty std::function when the filter is not active.
            if (filter.active())
                accept = [&](fs::EntryRef r, const fs::EntryDescription& e) { return passes(filter, r, e); };
            // An entry that holds a placeholder child but is not a directory is made as a folder,
            // not written as a file.
            if (d.directory)
                run.saver.saveTree(foldersAbove(item), *ref, d, position, accept);
            else
                run.saver.makeFolder(foldersAbove(item), {d.name, *ref}, d);
            // Moves the bar to its end, whatever positions the saver reported along the way.
            position(count);
            return;
        }
        for (TreeItem child : tree.children(item)) {
            if (run.stopped())
                return;
            // The placeholder child of an opened folder is never visited. Every other child is
            // visited, ticked or not, because ticks are read at each leaf.
            if (child != first || tree.itemText(first) != kDummyItemText)
                visit(run, child);
        }
        return;
    }
    if (!tree.isChecked(item))
        return;
    auto ref = browser_.entryOf(item);
    if (!ref)
        return;
    fs::EntryDescription d = browser_.parser().entryDetails(*ref);
    // The filter is checked before the folder test, so a ticked empty folder that it hides is not
    // made either.
    if (!passes(run.request.filter, *ref, d))
        return;
    if (d.directory) {
        // A ticked folder without children: made as an empty folder, never written as a file.
        run.saver.makeFolder(foldersAbove(item), {d.name, *ref}, d);
        return;
    }
    run.saver.saveFile(foldersAbove(item), *ref, d);
}

} // namespace velmora::scan
