/*
 * Implements the search command: it parses the arguments into two positionals, SOURCE and PATTERN,
 * compiles the pattern before touching the volume, then scans the volume and has scan::searchTree
 * call back for every name that matches. Each hit gets a recoverability estimate, passes through
 * the filters and is written in list's row format. The closing stderr line compares the files
 * examined with the rows shown.
 */
#include "cli/Cli.h"
#include "cli/EntryRows.h"
#include "cli/VolumeSelection.h"

#include "fs/common/OutputNames.h"
#include "scan/Search.h"

#include <iostream>

namespace velmora::cli {

namespace {

const char* kSearchHelp =
    "usage: velmora-cli search SOURCE [VOLUME CHOICE] PATTERN [--json] [FILTERS]\n"
    "Lists the files (deleted ones included) whose name matches PATTERN, a regular expression\n"
    "(ECMAScript, any letter case, found anywhere in the name; \"jpg|png\" finds either), in the\n"
    "rows `list` gives. The last line on stderr says how many files were searched and matched.\n"
    "Exit status 2 for a pattern that is not a valid expression. SOURCE is opened read-only.\n";

} // namespace

int cmdSearch(const Args& args) {
    if (wantsHelp(args)) {
        std::cout << kSearchHelp << "\n" << kFilterHelp << "\n" << kSelectionHelp;
        return kOk;
    }
    std::vector<std::string> positional;
    bool json = false;
    VolumeSelection selection;
    scan::EntryFilter filter;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string err;
        if (takeSelectionOption(args, i, selection, err) || takeFilterOption(args, i, filter, err)) {
            if (!err.empty())
                return usageError("search: " + err);
        } else if (args[i] == "--json") {
            json = true;
        } else if (args[i] == "--") {
            positional.insert(positional.end(), args.begin() + long(i) + 1, args.end());
            break;
        } else if (!args[i].empty() && args[i][0] == '-' && positional.size() != 1) {
            return usageError("search: unknown option '" + args[i] + "'");
        } else {
            positional.push_back(args[i]);
        }
    }
    // Exactly two positionals are needed: SOURCE first, PATTERN second.
    if (positional.empty())
        return usageError("search: SOURCE is missing");
    if (positional.size() < 2)
        return usageError("search: PATTERN is missing");
    if (positional.size() > 2)
        return usageError("search: more than one SOURCE or PATTERN given");
    // The pattern is checked before the volume is read: a typo costs nothing.
    // The matcher's own reasons are often misleading ("*.jpg": mismatched parentheses).
    auto pattern = scan::NamePattern::compile(positional[1]);
    if (!pattern)
        return usageError("search: '" + positional[1] + "' is not a valid regular expression (\".*\" is any text, \"\\.\" a dot)");

    ScannedVolume scanned;
    if (int rc = openAndScan("search", positional[0], selection, scanned); rc != kOk)
        return rc;
    auto& parser = scanned.parser;
    fs::RunControl control;
    control.stop = &parser->stopRequested;
    std::string line;
    // Differs from summary.examined, which counts every file looked at before the filters.
    uint64_t shown = 0;  // matches that pass the filters
    // "ROOT" is the name the paths start from; the callback returns false when stdout fails, which
    // ends the search.
    scan::SearchSummary summary = scan::searchTree(*parser, *pattern, "ROOT", [&](const scan::SearchHit& hit) {
        fs::RecoverabilityEstimate estimate = fs::estimateRecoverability(*parser, hit.item.ref, hit.item.description);
        if (filter.active() && !filter.matches(hit.item.description, &estimate))
            return true;
        line.clear();
        appendEntryRow(line, hit.item, estimate, json);
        ++shown;
        std::cout.write(line.data(), std::streamsize(line.size()));
        return bool(std::cout);
    }, control);
    stopOnInterrupt(nullptr);
    std::cout.flush();
    std::cerr << "searched " << summary.examined << " files, " << shown << " matched"
              << (summary.stopped ? " (stopped)" : "") << "\n";
    // A stopped search exits with kIncomplete after printing the rows found so far.
    return summary.stopped ? kIncomplete : kOk;
}

} // namespace velmora::cli
