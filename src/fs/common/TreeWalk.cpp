#include "fs/common/TreeWalk.h"
#include "fs/common/OutputNames.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace velmora::fs {

namespace {

std::vector<std::string> splitPath(const std::string& text) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : text) {
        if (c == '/') {
            if (!cur.empty())
                parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty())
        parts.push_back(cur);
    return parts;
}

// A PATH argument names an entry by its name as recorded or as the listing shows it.
bool sameName(const std::string& name, const std::string& wanted) {
    return name == wanted || listedName(name) == wanted;
}

bool startsWith(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
    if (prefix.size() > path.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (!sameName(path[i], prefix[i]))
            return false;
    return true;
}

// Folders entered so far, so that a loop in damaged metadata is walked once. Most parsers
// number their entries from zero up: those are kept as bits, the rest in a hash set (whose
// allocation for every folder cost a few percent of a walk).
class EnteredFolders {
public:
    bool insert(EntryRef ref) {
        if (ref < 0 || ref >= kDense)
            return others_.insert(ref).second;
        const size_t word = size_t(ref) >> 6;
        if (word >= bits_.size())
            bits_.resize(std::min(std::max(word + 1, bits_.size() * 2), size_t(kDense >> 6)), 0);
        const uint64_t bit = uint64_t(1) << (ref & 63);
        if (bits_[word] & bit)
            return false;
        bits_[word] |= bit;
        return true;
    }

private:
    static constexpr EntryRef kDense = EntryRef(1) << 23;  // a megabyte of bits at most
    std::vector<uint64_t> bits_;
    std::unordered_set<EntryRef> others_;
};

} // namespace

std::string joinPath(const std::vector<std::string>& parts) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out += '/';
        out += parts[i];
    }
    return out;
}

void walkTree(VolumeParser& parser, const std::function<bool(const WalkItem&)>& visit, std::optional<EntryRef> from) {
    EnteredFolders entered;
    if (from)
        entered.insert(*from);
    // Each level: its children still to visit (reversed), and the item of the folder it is in.
    struct Level {
        std::vector<EntryRecord> pending;
        size_t depth;
    };
    std::vector<Level> stack;
    WalkItem item;
    // Each level's records are moved, reversed, not copied: a folder can hold thousands.
    auto first = from ? parser.children(*from) : parser.fillRoot();
    std::reverse(first.begin(), first.end());
    stack.push_back({std::move(first), 0});
    while (!stack.empty()) {
        Level& level = stack.back();
        if (level.pending.empty()) {
            stack.pop_back();
            continue;
        }
        EntryRecord rec = std::move(level.pending.back());
        level.pending.pop_back();
        size_t depth = level.depth;
        item.path.resize(depth);
        item.chain.resize(depth);
        item.ref = rec.ref;
        item.description = parser.entryDetails(rec.ref);
        item.path.push_back(item.description.name);
        item.chain.push_back(rec.ref);
        if (!visit(item))
            return;
        if (!item.description.directory || depth + 1 >= kMaxWalkDepth || !entered.insert(rec.ref))
            continue;
        auto kids = parser.children(rec.ref);
        if (!kids.empty()) {
            std::reverse(kids.begin(), kids.end());
            stack.push_back({std::move(kids), depth + 1});
        }
    }
}

bool setMatchPattern(RecoverOptions& options, const std::string& pattern, std::string* error) {
    try {
        options.match = std::regex(pattern, std::regex::ECMAScript | std::regex::icase);
        options.useMatch = true;
        return true;
    } catch (const std::regex_error& e) {
        if (error)
            *error = e.what();
        return false;
    }
}

RecoverSummary recoverTree(VolumeParser& parser, const OutputFolder& out, const RecoverOptions& options,
                           RecoverObserver* observer, const RunControl& control) {
    RecoverSummary summary;
    std::vector<std::vector<std::string>> wanted;
    for (const auto& p : options.paths)
        wanted.push_back(splitPath(p));
    std::vector<bool> wantedSeen(wanted.size(), false);

    // First the plan, so that the progress range is known before anything is written.
    struct PlanItem {
        std::vector<FolderStep> folders;  // above the entry
        EntryRef ref;
        EntryDescription description;
    };
    std::vector<PlanItem> plan;
    uint64_t totalFiles = 0;
    RunControl run = withStop(control, parser.stopRequested);
    walkTree(parser, [&](const WalkItem& item) {
        if (run.stopped())
            return false;
        const EntryDescription& d = item.description;
        bool selected = wanted.empty();
        for (size_t i = 0; i < wanted.size(); ++i) {
            if (item.path.size() == wanted[i].size() && startsWith(item.path, wanted[i]))
                wantedSeen[i] = true;
            if (startsWith(item.path, wanted[i]))
                selected = true;
        }
        if (!selected || (options.skipDeleted && d.deleted && options.rules.deletedCanBeSkipped))
            return true;
        // Folders are made on the way to the files they hold; a folder chosen as a whole
        // (not through a name pattern) is made even when it ends up empty.
        if (d.directory && (options.useMatch || options.accept))
            return true;
        if (!d.directory && options.accept && !options.accept(item))
            return true;
        if (!d.directory && options.useMatch && !std::regex_search(d.name, options.match))
            return true;
        if (!d.directory && options.rules.neverWrite && options.rules.neverWrite(d))
            return true;
        PlanItem p{{}, item.ref, d};
        for (size_t i = 0; i + 1 < item.chain.size(); ++i)
            p.folders.push_back({item.path[i], item.chain[i]});
        plan.push_back(std::move(p));
        if (!d.directory)
            ++totalFiles;
        return true;
    });
    for (size_t i = 0; i < wanted.size(); ++i)
        if (!wantedSeen[i])
            summary.unmatchedPaths.push_back(options.paths[i]);
    if (observer)
        observer->started(totalFiles);

    SaveOptions so;
    so.skipDeleted = options.skipDeleted;
    so.rules = options.rules;
    so.control = run;
    so.observer = observer;
    Saver saver(parser, out, so);
    for (const PlanItem& p : plan) {
        if (saver.stopped())
            break;
        if (p.description.directory)
            saver.makeFolder(p.folders, {p.description.name, p.ref}, p.description);
        else
            saver.saveFile(p.folders, p.ref, p.description);
    }
    static_cast<SaveSummary&>(summary) = saver.finish();
    return summary;
}

} // namespace velmora::fs
