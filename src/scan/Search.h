// Finding files of a scanned volume by a name pattern, over the one walk, so that every file
// system is searched by the same code. Used by the results page and `velmora-cli search`.
#pragma once

#include "fs/common/Saver.h"
#include "fs/common/TreeWalk.h"
#include "fs/common/VolumeParser.h"

#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace velmora::scan {

// An ECMAScript expression, case-insensitive, searched anywhere in a name. Names and pattern
// are matched as Unicode text (UTF-8 decoded), so "файл" finds "ФАЙЛ.txt".
class NamePattern {
public:
    // nullopt when the pattern is not a valid expression; `error` then says why.
    static std::optional<NamePattern> compile(const std::string& utf8Pattern, std::string* error = nullptr);
    // False also when the matcher gives up on a name (an expression too complex for it).
    bool matches(const std::string& utf8Name) const;

private:
    std::wregex re_;
};

// UTF-8 to code points; bytes that are not UTF-8 become U+FFFD each, so nothing is lost silently.
std::wstring decodeUtf8(const std::string& text);

// A file or folder that matched: the walk's item, and where it lies as the page shows it.
struct SearchHit {
    const fs::WalkItem& item;
    std::string shownPath;                  // "ROOT\folder\...\name"
    std::vector<fs::FolderStep> folders;    // the folders leading to it, for saving with them
};

struct SearchSummary {
    uint64_t examined = 0;  // files and folders tested
    uint64_t matches = 0;
    bool stopped = false;
};

// Tests every file and folder below ROOT against `pattern`, in tree order (a folder that
// matches is a hit of its own, its content still tested). `onHit` returns
// false to end the search. Stop and pause come from `control`, polled at every entry.
SearchSummary searchTree(fs::VolumeParser& parser, const NamePattern& pattern, const std::string& rootLabel,
                         const std::function<bool(const SearchHit&)>& onHit, const fs::RunControl& control = {});

// "ROOT\a\b\name": the root label, then each name; blanks around folder names are dropped, as
// the tree shows them.
std::string shownPath(const std::string& rootLabel, const std::vector<std::string>& path);

} // namespace velmora::scan
