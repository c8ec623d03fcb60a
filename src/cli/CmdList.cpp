#include "cli/Cli.h"
#include "cli/EntryRows.h"
#include "cli/VolumeSelection.h"

#include "fs/common/OutputNames.h"
#include "fs/common/TreeWalk.h"

#include <iostream>

namespace velmora::cli {

namespace {

const char* kListHelp =
    "usage: velmora-cli list SOURCE [VOLUME CHOICE] [--json]\n"
    "Lists every file and folder of a volume that is reachable from ROOT, deleted ones included,\n"
    "in tree order: path below ROOT (\"/\"-separated; entries whose folder is lost are below\n"
    "ORPHAN_ENTRY, on FAT and exFAT \"ORPHAN ENTRY\"), d or f, \"deleted\" or \"-\", size, creation,\n"
    "access and modification time, attribute letters, tab-separated; control characters and \"/\"\n"
    "inside a name are shown as \\xNN (recover takes a PATH in either form). --json gives one\n"
    "object per entry with raw values (bytes, ISO 8601 UTC times, deleted true/false). SOURCE is\n"
    "opened read-only.\n";

} // namespace

int cmdList(const Args& args) {
    if (wantsHelp(args)) {
        std::cout << kListHelp << "\n" << kSelectionHelp;
        return kOk;
    }
    std::string source;
    bool json = false;
    VolumeSelection selection;
    if (int rc = readSourceArguments("list", args, source, selection, json); rc != kOk)
        return rc;

    ScannedVolume scanned;
    if (int rc = openAndScan("list", source, selection, scanned); rc != kOk)
        return rc;
    auto& parser = scanned.parser;
    std::string line;
    fs::walkTree(*parser, [&](const fs::WalkItem& w) {
        if (parser->stopRequested)
            return false;
        // One string per line, written at once: listing a large volume is mostly output.
        line.clear();
        appendEntryRow(line, w, json);
        std::cout.write(line.data(), std::streamsize(line.size()));
        return bool(std::cout);
    });
    stopOnInterrupt(nullptr);
    std::cout.flush();
    return kOk;
}

} // namespace velmora::cli
