// Walks over a parser's entry tree that every file system's list and recover commands share.
#pragma once

#include "fs/common/OutputFiles.h"
#include "fs/common/Saver.h"
#include "fs/common/VolumeParser.h"

#include <atomic>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace velmora::fs {

struct WalkItem {
    EntryRef ref = 0;
    std::vector<std::string> path;  // names from below the start (ROOT) down to this entry
    std::vector<EntryRef> chain;    // the entries of `path`, this one last
    EntryDescription description;
};

// The one walk of a parser's tree, for list, recover, save and search. Tree order: each
// entry, then (for a folder) its children, depth first, iteratively. A folder met a second
// time (a loop in damaged links) is listed but not entered again; depth is bounded. Starts
// below ROOT, or below the folder `from`. `visit` returns false to end the walk.
void walkTree(VolumeParser& parser, const std::function<bool(const WalkItem&)>& visit,
              std::optional<EntryRef> from = std::nullopt);
constexpr size_t kMaxWalkDepth = 2048;

// "a/b/c" from a path.
std::string joinPath(const std::vector<std::string>& parts);

struct RecoverOptions {
    bool skipDeleted = false;
    bool useMatch = false;
    std::regex match;                  // searched in file names when useMatch
    std::vector<std::string> paths;    // "/"-separated paths below ROOT; empty means everything
    // When set, only files it accepts are saved, and folders only on the way to them.
    std::function<bool(const WalkItem&)> accept;
    SaveRules rules;
};

// Sets options.match from a pattern (ECMAScript, case-insensitive); false with the reason
// when the pattern is not a valid expression.
bool setMatchPattern(RecoverOptions& options, const std::string& pattern, std::string* error);

struct RecoverSummary : SaveSummary {
    std::vector<std::string> unmatchedPaths;  // PATH arguments that name no entry
};

class RecoverObserver : public SaveObserver {
public:
    virtual void started(uint64_t /*totalFiles*/) {}
};

// Saves the chosen files below `out` through the one saver: the folders leading to them
// recreated, existing files never replaced (" (2)"), times on files and folders.
RecoverSummary recoverTree(VolumeParser& parser, const OutputFolder& out, const RecoverOptions& options,
                           RecoverObserver* observer = nullptr, const RunControl& control = {});

} // namespace velmora::fs
