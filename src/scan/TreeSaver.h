// Saving the ticked items of a result tree below a chosen folder through the one saver:
// ticked files item by item below their recreated folders, ticked folders that were never
// opened saved whole through the one walk.
#pragma once

#include "fs/common/OutputFiles.h"
#include "fs/common/Saver.h"
#include "host/Host.h"
#include "scan/EntryFilter.h"
#include "scan/ResultBrowser.h"

#include <atomic>
#include <filesystem>
#include <string>

namespace velmora::scan {

// What a save of the ticked items did: the saver's own counts.
using SaveReport = fs::SaveSummary;

// What a save run shows while it works: progress and status through the ProgressSink, the
// "File size: " line through sizeLine, failures through failed.
class SaveObserver {
public:
    virtual ~SaveObserver() = default;
    virtual void sizeLine(const std::string& /*text*/) {}
    virtual void failed(const std::string& /*path*/, const std::string& /*why*/) {}
};

struct SaveRequest {
    std::filesystem::path destination;
    bool skipDeleted = true;
    ProgressSink* progress = nullptr;
    SaveObserver* observer = nullptr;
    const std::atomic<bool>* stop = nullptr;
    PauseGate* pause = nullptr;
    // The results' filter: files it hides are not saved, inside ticked folders neither; folders
    // are then made only on the way to the files it lets through.
    EntryFilter filter;
};

class TreeSaver {
public:
    explicit TreeSaver(ResultBrowser& browser) : browser_(browser) {}

    // Walks the tree from the root item and writes every ticked entry. Files never replace
    // existing ones: a second file for one path gets " (2)", " (3)" ... before its extension.
    SaveReport saveCheckedItems(const SaveRequest& request);
    // How many deleted files a save of the ticked items would write or skip (ticked folders
    // never opened are walked), of those `filter` lets through; stops counting when `stop` is
    // set.
    uint64_t countCheckedDeleted(const std::atomic<bool>* stop = nullptr, const EntryFilter& filter = {});

    // Bounds against damaged entry links in folder dumps.
    static constexpr size_t kMaxDepth = 1024;

private:
    struct Run;
    void visit(Run& run, TreeItem item);
    void countDeleted(TreeItem item, uint64_t& count, const std::atomic<bool>* stop, const EntryFilter& filter);
    // Whether `filter` lets the entry through (always when it is not active).
    bool passes(const EntryFilter& filter, fs::EntryRef ref, const fs::EntryDescription& d);
    std::vector<fs::FolderStep> foldersAbove(TreeItem item);

    ResultBrowser& browser_;
};

} // namespace velmora::scan
