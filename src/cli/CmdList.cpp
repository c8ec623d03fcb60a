/*
 * Implements the list command: it parses the arguments, has openAndScan open and scan the chosen
 * volume, then walks the tree with fs::walkTree and writes one row per entry. Each entry gets its
 * recoverability estimate before the filter is asked, because the filter and the row both use it.
 * The shared selection and filter options are tried before list's own options, so they are
 * recognised wherever they appear.
 */
#include "cli/Cli.h"
#include "cli/EntryRows.h"
#include "cli/VolumeSelection.h"

#include "fs/common/OutputNames.h"
#include "fs/common/TreeWalk.h"

#include <iostream>

namespace velmora::cli {

namespace {

const char* kListHelp =
    "usage: velmora-cli list SOURCE [VOLUME CHOICE] [--json] [FILTERS]\n"
    "Lists every file and folder of a volume that is reachable from ROOT, deleted ones included,\n"
    "in tree order: path below ROOT (\"/\"-separated; entries whose folder is lost are below\n"
    "ORPHAN_ENTRY, on FAT and exFAT \"ORPHAN ENTRY\"), d or f, \"deleted\" or \"-\", size, creation,\n"
    "access and modification time, attribute letters, recoverability (\"Live\", \"Intact\",\n"
    "\"Partly overwritten (N %)\", \"Overwritten\", \"Unknown\"), tab-separated; control characters\n"
    "and \"/\" inside a name are shown as \\xNN (recover takes a PATH in either form). --json gives\n"
    "one object per entry with raw values (bytes, ISO 8601 UTC times, deleted true/false,\n"
    "recoverability and overwritten_percent). SOURCE is opened read-only.\n";

} // namespace

int cmdList(const Args& args) {
    if (wantsHelp(args)) {
        std::cout << kListHelp << "\n" << kFilterHelp << "\n" << kSelectionHelp;
        return kOk;
    }
    std::string source;
    bool json = false;
    VolumeSelection selection;
    scan::EntryFilter filter;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string err;
        // Either helper returns true when it recognised the argument, possibly moving i past its
        // value; a non-empty err then means the option was known but its value was not.
        if (takeSelectionOption(args, i, selection, err) || takeFilterOption(args, i, filter, err)) {
            if (!err.empty())
                return usageError("list: " + err);
        } else if (args[i] == "--json") {
            json = true;
        } else if (!args[i].empty() && args[i][0] == '-') {
            return usageError("list: unknown option '" + args[i] + "'");
        } else if (source.empty()) {
            source = args[i];
        } else {
            return usageError("list: more than one SOURCE given");
        }
    }
    if (source.empty())
        return usageError("list: SOURCE is missing");

    ScannedVolume scanned;
    if (int rc = openAndScan("list", source, selection, scanned); rc != kOk)
        return rc;
    auto& parser = scanned.parser;
    std::string line;
    // Returning false from this callback ends the walk, returning true goes on to the next entry.
    fs::walkTree(*parser, [&](const fs::WalkItem& w) {
        // Checked at every entry, so a stop request ends the listing at the next entry rather than
        // after the whole tree.
        if (parser->stopRequested)
            return false;
        // One string per line, written at once: listing a large volume is mostly output.
        fs::RecoverabilityEstimate estimate = fs::estimateRecoverability(*parser, w.ref, w.description);
        if (filter.active() && !filter.matches(w.description, &estimate))
            return true;
        line.clear();
        appendEntryRow(line, w, estimate, json);
        std::cout.write(line.data(), std::streamsize(line.size()));
        // A failed write to stdout ends the walk, so no more estimates are worked out for output
        // that cannot be written.
        return bool(std::cout);
    });
    // Passing nullptr, as advanceScan does after its search, leaves Ctrl-C with no stop flag of
    // this run to set.
    stopOnInterrupt(nullptr);
    std::cout.flush();
    // Returns kOk even when the walk ended early.
    return kOk;
}

} // namespace velmora::cli
