#include "fs/common/Saver.h"

#include "fs/common/OutputNames.h"
#include "fs/common/TreeWalk.h"

#include <unistd.h>
#include <unordered_set>

namespace velmora::fs {

// The chain of output folders open now; a new path keeps the common part open.
struct Saver::Folder {
    std::vector<std::pair<FolderStep, OutputFolder>> open;
    std::unordered_set<EntryRef> timed;  // folders whose times are recorded already
};

Saver::Saver(VolumeParser& parser, const OutputFolder& root, SaveOptions options)
    : parser_(parser), root_(root), options_(std::move(options)), tree_(std::make_unique<Folder>()) {
    options_.control = withStop(options_.control, parser_.stopRequested);
}

Saver::~Saver() = default;

void Saver::failed(const std::string& path, const std::string& why) {
    ++summary_.failures;
    if (options_.observer)
        options_.observer->failed(path, why);
}

Saver::Folder* Saver::folderFor(const std::vector<FolderStep>& path, std::string* why) {
    auto& open = tree_->open;
    size_t keep = 0;
    while (keep < open.size() && keep < path.size() && open[keep].first.ref == path[keep].ref &&
           open[keep].first.name == path[keep].name)
        ++keep;
    open.resize(keep);
    while (open.size() < path.size()) {
        const FolderStep& step = path[open.size()];
        const OutputFolder& parent = open.empty() ? root_ : open.back().second;
        std::string name = trimWhitespace(step.name);
        auto sub = parent.subFolder(safeName(name), why);
        if (!sub)
            return nullptr;
        if (step.ref >= 0 && tree_->timed.insert(step.ref).second) {
            // A live folder and a deleted one of the same name share their output folder:
            // the live one's times win.
            EntryDescription d = parser_.entryDetails(step.ref);
            auto [it, fresh] = folderTimes_.try_emplace(utf8Path(sub->path()));
            if ((d.access || d.modification || d.creation) && (fresh || (it->second.deleted && !d.deleted)))
                it->second = {d.access, d.modification, d.creation, d.deleted};
        }
        open.emplace_back(step, std::move(*sub));
    }
    return tree_.get();
}

void Saver::saveFile(const std::vector<FolderStep>& path, EntryRef ref, const EntryDescription& d) {
    if (stopped()) {
        summary_.stopped = true;
        return;
    }
    if (options_.rules.neverWrite && options_.rules.neverWrite(d))
        return;
    std::string name = trimWhitespace(d.name);
    // A skipped file makes no folder: a folder left empty by skipping is not created.
    if (options_.skipDeleted && d.deleted && options_.rules.deletedCanBeSkipped) {
        std::filesystem::path shown = root_.path();
        for (const FolderStep& step : path) {
            shown /= pathFromUtf8(safeName(trimWhitespace(step.name)));
            if (step.ref >= 0)
                skippedBelow_.insert(step.ref);
        }
        ++summary_.skippedDeleted;
        if (options_.observer)
            options_.observer->skipped(utf8Path(shown / pathFromUtf8(safeName(name))));
        return;
    }
    std::string why;
    Folder* f = folderFor(path, &why);
    const OutputFolder& into = f && !f->open.empty() ? f->open.back().second : root_;
    std::string shown = utf8Path(into.path() / pathFromUtf8(safeName(name)));
    if (!f) {
        failed(shown, why);
        return;
    }
    if (options_.observer)
        options_.observer->fileStarted(shown, d);
    std::string used;
    int fd = into.createNewFile(name, &used, &why);
    if (fd < 0) {
        failed(shown, why);
        return;
    }
    if (!used.empty())
        shown = utf8Path(into.path() / pathFromUtf8(used));  // the name it got, " (2)" and all
    SaveOutcome r = parser_.saveFile(fd, ref, options_.control);
    if (r.ok)
        setFileTimes(fd, d.access, d.modification, d.creation);
    if (::close(fd) != 0 && r.ok) {
        r.ok = false;
        r.error = "the file could not be closed";
    }
    if (r.ok) {
        ++summary_.files;
        summary_.bytes += r.bytes;
        summary_.unreadableBytes += r.unreadableBytes;
    } else {
        if (stopped())
            summary_.stopped = true;
        // An empty file, or one cut short by a stop, would pass for a saved file; what a
        // failed read left part-way stays, since those bytes may be all there is.
        if ((r.bytes == 0 || summary_.stopped) && !used.empty())
            into.removeFile(used);
        failed(shown, r.error);
    }
    if (options_.observer)
        options_.observer->fileDone(shown, r);
}

bool Saver::makeFolder(const std::vector<FolderStep>& path, const FolderStep& folder, const EntryDescription& d) {
    if (options_.skipDeleted && d.deleted && options_.rules.deletedCanBeSkipped)
        return true;
    std::vector<FolderStep> full = path;
    full.push_back(folder);
    std::string why;
    if (!folderFor(full, &why)) {
        failed(utf8Path(root_.path() / pathFromUtf8(safeName(trimWhitespace(folder.name)))), why);
        return false;
    }
    return true;
}

void Saver::saveTree(const std::vector<FolderStep>& path, EntryRef folder, const EntryDescription& d,
                     const std::function<void(uint64_t)>& fileDone,
                     const std::function<bool(EntryRef, const EntryDescription&)>& accept) {
    std::vector<FolderStep> base = path;
    base.push_back({d.name, folder});
    // Folders are made after the walk, and only those where no skipped file was meant to go:
    // the others exist by then if anything was written into them.
    struct Pending {
        std::vector<FolderStep> path;
        FolderStep folder;
        EntryDescription description;
    };
    std::vector<Pending> folders;
    if (!accept)
        folders.push_back({path, {d.name, folder}, d});
    uint64_t files = 0;
    walkTree(
        parser_,
        [&](const WalkItem& item) {
            if (stopped()) {
                summary_.stopped = true;
                return false;
            }
            std::vector<FolderStep> at = base;
            for (size_t i = 0; i + 1 < item.chain.size(); ++i)
                at.push_back({item.path[i], item.chain[i]});
            if (item.description.directory) {
                if (!accept)
                    folders.push_back({std::move(at), {item.description.name, item.ref}, item.description});
                return true;
            }
            if (!accept || accept(item.ref, item.description))
                saveFile(at, item.ref, item.description);
            if (fileDone)
                fileDone(++files);
            return true;
        },
        folder);
    for (const Pending& p : folders)
        if (!skippedBelow_.count(p.folder.ref))
            makeFolder(p.path, p.folder, p.description);
}

SaveSummary Saver::finish() {
    tree_->open.clear();
    // Deepest first is not needed: setting a folder's times does not change its parent's.
    for (const auto& [path, t] : folderTimes_)
        if (t.access || t.modification || t.creation)
            setPathTimes(pathFromUtf8(path), t.access, t.modification, t.creation);
    folderTimes_.clear();
    if (stopped())
        summary_.stopped = true;
    return summary_;
}

} // namespace velmora::fs
