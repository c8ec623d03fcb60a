// The one table of file systems: for each, the names a volume may carry, the name shown,
// the status text on selection, the recovery modes it has scans for, how its parser is made
// for a volume, its save rules and its line of the command line's help. A new file system
// adds one row here.
#pragma once

#include "disk/VolumeView.h"
#include "fs/common/Saver.h"
#include "fs/common/VolumeParser.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmora::fs {

struct ParserKind {
    std::string key;                       // "ntfs"
    std::string shownName;                 // as the partition list names it: "NTFS"
    std::vector<std::string> fsNames;      // accepted volume names, compared ignoring case
    std::string selectedStatus;            // status when the results page picks this parser
    bool offered[4] = {false, true, true, true};  // by recovery mode 1..3: the recovery mode page offers it
    bool modes[4] = {false, true, false, false};  // by recovery mode 1..3: a scan exists
    SaveRules rules;
    std::string help;                      // one line for the command line's help
    // Null while the file system has no parser yet: its volumes are "not a valid drive."
    std::function<std::unique_ptr<VolumeParser>(const VolumeView&, const ScanRequest&)> create;

    bool scans(RecoveryMode m) const { return create && modes[int(m)]; }
};

// Every file system with a parser, in a fixed order.
const std::vector<ParserKind>& parserKinds();

// The row for a volume's file-system name (ignoring case and surrounding blanks), or null.
const ParserKind* findFileSystem(const std::string& fsName);
// The same, but only a row with a parser: null means "not a valid drive."
const ParserKind* findParserKind(const std::string& fsName);

// The recovery modes (1..3) the recovery mode page offers for a volume of this name; every
// mode for a name the table does not know.
std::vector<RecoveryMode> offeredModes(const std::string& fsName);

// Identifies a bare volume by its first sectors and returns the row for it, or null.
const ParserKind* detectParserKind(readWriteInterface& reader, int64_t startSector);

// What the table says a mode offers, for the help texts: "NTFS (standard)" lines.
std::string parserHelp();

} // namespace velmora::fs
