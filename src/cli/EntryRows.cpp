/*
 * Holds what several commands share: the filter help text, appendEntryRow, which formats one
 * walked entry as list prints it, and takeFilterOption, which reads the filter options into a
 * scan::EntryFilter. appendEntryRow appends to a string the caller owns, so a command can clear
 * and reuse one buffer for every row. takeFilterOption moves the caller's index past an option's
 * value, so it must be called with the loop's own index.
 */
#include "cli/EntryRows.h"

#include "fs/common/OutputFiles.h"
#include "fs/common/OutputNames.h"

#include <cctype>

namespace velmora::cli {

const char* const kFilterHelp =
    "filters (files that pass all given are shown; folders only with --deleted-only alone):\n"
    "  --deleted-only          deleted entries only\n"
    "  --type CATEGORY[,...]   files of these kinds by extension: Images, Documents, Audio,\n"
    "                          Video, Archives, Other (the carving table's extensions)\n"
    "  --min-size N            files of at least N bytes (K, M, G: KiB, MiB, GiB)\n"
    "  --modified-after DATE   modified at or after DATE (YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS], UTC)\n"
    "  --modified-before DATE  modified before DATE\n";

namespace {

// An absent time becomes the JSON literal null rather than a string.
std::string jsonTime(const std::optional<fs::UnixTime>& t) { return t ? jsonString(fs::isoUtcText(*t)) : "null"; }

// A number with an optional unit K, M or G in either case, which shifts it left by 10, 20 or 30
// bits: "4K" gives 4096. The first character must be a digit, which rejects "-1" and " 1" that
// stoull would otherwise take; "KB" and a value that would overflow once shifted both give
// nullopt.
std::optional<uint64_t> parseSize(const std::string& text) {
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])))
        return std::nullopt;
    size_t used = 0;
    uint64_t n = 0;
    try {
        n = std::stoull(text, &used);
    } catch (...) {
        return std::nullopt;
    }
    std::string unit = text.substr(used);
    int shift = unit.empty() ? 0 : unit == "K" || unit == "k" ? 10 : unit == "M" || unit == "m" ? 20
                                 : unit == "G" || unit == "g" ? 30 : -1;
    if (shift < 0 || (shift && n > (UINT64_MAX >> shift)))
        return std::nullopt;
    return n << shift;
}

} // namespace

void appendEntryRow(std::string& line, const fs::WalkItem& w, const fs::RecoverabilityEstimate& estimate, bool json) {
    const fs::EntryDescription& d = w.description;
    if (json) {
        // Live and Unknown entries have no overwritten share, so their JSON gives null instead of
        // a number.
        const bool percent = estimate.state != fs::Recoverability::Live && estimate.state != fs::Recoverability::Unknown;
        line += "{\"path\":" + jsonString(fs::joinPath(w.path)) + ",\"type\":\"" + (d.directory ? "d" : "f") +
                "\",\"deleted\":" + (d.deleted ? "true" : "false") + ",\"size\":" + std::to_string(d.size) +
                ",\"created\":" + jsonTime(d.creation) + ",\"accessed\":" + jsonTime(d.access) +
                ",\"modified\":" + jsonTime(d.modification) + ",\"attributes\":" + jsonString(d.attributeText) +
                ",\"recoverability\":\"" + fs::recoverabilityName(estimate.state) +
                "\",\"overwritten_percent\":" + (percent ? std::to_string(estimate.percent) : std::string("null")) +
                "}\n";
        return;
    }
    // Each name goes through listedName, which writes control characters and '/' inside a name in
    // the escaped form the list help shows.
    for (size_t i = 0; i < w.path.size(); ++i) {
        if (i)
            line += '/';
        line += fs::listedName(w.path[i]);
    }
    line += d.directory ? "\td\t" : "\tf\t";
    line += d.deleted ? "deleted" : "-";
    // Size, creation, access, modification and attribute text follow in that fixed order.
    for (const std::string* t : {&d.sizeText, &d.creationText, &d.accessText, &d.modificationText, &d.attributeText}) {
        line += '\t';
        line += *t;
    }
    line += '\t';
    line += fs::recoverabilityText(estimate);
    line += '\n';
}

// Returns true when args[i] is a filter option, whether or not its value was good; a bad or
// missing value is reported through error. i is moved onto the value only when one exists.
bool takeFilterOption(const Args& args, size_t& i, scan::EntryFilter& filter, std::string& error) {
    const std::string& a = args[i];
    if (a == "--deleted-only") {
        filter.deletedOnly = true;
        return true;
    }
    if (a != "--type" && a != "--min-size" && a != "--modified-after" && a != "--modified-before")
        return false;
    if (i + 1 >= args.size()) {
        error = a + " needs a value";
        return true;
    }
    const std::string& v = args[++i];
    if (a == "--type") {
        size_t from = 0;
        // "Images,Audio" is read as "Images" up to the comma at 6, then from 7 as "Audio", where
        // no comma is found and the loop ends; each category is allowed as it is read.
        while (from <= v.size()) {
            size_t comma = v.find(',', from);
            std::string word = v.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
            auto c = scan::categoryFromName(word);
            if (!c) {
                error = "unknown --type '" + word + "' (Images, Documents, Audio, Video, Archives, Other)";
                return true;
            }
            filter.allowCategory(*c);
            if (comma == std::string::npos)
                break;
            from = comma + 1;
        }
    } else if (a == "--min-size") {
        auto n = parseSize(v);
        if (!n)
            error = "bad --min-size '" + v + "' (bytes, or a number with K, M or G)";
        else
            filter.minSize = *n;
    } else {
        // Both date options take the same forms and are parsed by scan::parseDate.
        auto t = scan::parseDate(v);
        if (!t)
            error = "bad " + a + " '" + v + "' (YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS], UTC)";
        else
            (a == "--modified-after" ? filter.modifiedAfter : filter.modifiedBefore) = *t;
    }
    return true;
}

} // namespace velmora::cli
