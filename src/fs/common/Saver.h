// The one saving engine behind the results page's Save and `velmora-cli recover`: folders
// recreated below the chosen folder, files never replacing existing ones (" (2)"), deleted
// entries skipped when asked, the file system's never-write rule, times on files and on
// recreated folders, and one summary of what failed.
#pragma once

#include "fs/common/OutputFiles.h"
#include "fs/common/VolumeParser.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace velmora::fs {

// What a file system asks of every saver beyond the contract.
struct SaveRules {
    // Files never written whatever was chosen (NTFS: "$BadClus").
    std::function<bool(const EntryDescription&)> neverWrite;
    // Whether deleted entries exist to be skipped and shown in red (ext and HFS+ show no
    // deleted state).
    bool deletedCanBeSkipped = true;
    bool showsDeleted = true;
};

// A folder on the way to a saved entry: its name and, where known, its entry (for its times).
struct FolderStep {
    std::string name;
    EntryRef ref = -1;
};

struct SaveSummary {
    uint64_t files = 0;
    uint64_t bytes = 0;
    uint64_t failures = 0;
    uint64_t skippedDeleted = 0;
    uint64_t unreadableBytes = 0;
    bool stopped = false;
};

class SaveObserver {
public:
    virtual ~SaveObserver() = default;
    // Before a file is written: its output path and description.
    virtual void fileStarted(const std::string& /*path*/, const EntryDescription&) {}
    virtual void fileDone(const std::string& /*path*/, const SaveOutcome&) {}
    virtual void skipped(const std::string& /*path*/) {}
    virtual void failed(const std::string& /*path*/, const std::string& /*why*/) {}
};

struct SaveOptions {
    bool skipDeleted = false;
    SaveRules rules;
    RunControl control;              // stop and pause of the run; passed to the parser's writes
    SaveObserver* observer = nullptr;
};

class Saver {
public:
    Saver(VolumeParser& parser, const OutputFolder& root, SaveOptions options);
    ~Saver();
    Saver(const Saver&) = delete;
    Saver& operator=(const Saver&) = delete;

    // One file below the folders `path` (recreated; a level that cannot be made is reported
    // and the file is not written).
    void saveFile(const std::vector<FolderStep>& path, EntryRef ref, const EntryDescription& d);
    // A folder below `path`, made even when empty (unless it is deleted and deleted entries are
    // skipped). Returns false when it could not be made.
    bool makeFolder(const std::vector<FolderStep>& path, const FolderStep& folder, const EntryDescription& d);
    // A folder and everything below it, through the one walk; `fileDone` counts files for
    // progress (written or not). With `accept`, only the files it lets through are written, and
    // folders are made only on the way to them.
    void saveTree(const std::vector<FolderStep>& path, EntryRef folder, const EntryDescription& d,
                  const std::function<void(uint64_t)>& fileDone = {},
                  const std::function<bool(EntryRef, const EntryDescription&)>& accept = {});

    // Sets the times of every recreated folder (after their contents were written, which
    // changes them) and returns the summary.
    SaveSummary finish();
    const SaveSummary& summary() const { return summary_; }
    bool stopped() const { return options_.control.stopped(); }

private:
    struct Folder;
    Folder* folderFor(const std::vector<FolderStep>& path, std::string* why);
    void failed(const std::string& path, const std::string& why);

    VolumeParser& parser_;
    const OutputFolder& root_;
    SaveOptions options_;
    SaveSummary summary_;
    std::unique_ptr<Folder> tree_;  // the output folders made or opened so far, by entry path
    struct FolderTime {
        std::optional<UnixTime> access, modification, creation;
        bool deleted = false;
    };
    std::map<std::string, FolderTime> folderTimes_;  // by output path
    std::unordered_set<EntryRef> skippedBelow_;  // folders a skipped deleted file was meant for
};

} // namespace velmora::fs
