// The row of one entry as list and search print it: tab-separated texts, or one JSON object
// with raw values; and the filter options that list, search, recover and report share.
#pragma once

#include "cli/Cli.h"
#include "fs/common/Recoverability.h"
#include "fs/common/TreeWalk.h"
#include "scan/EntryFilter.h"

#include <string>

namespace velmora::cli {

// Appends the entry's row, ending in a newline, to `line`.
void appendEntryRow(std::string& line, const fs::WalkItem& item, const fs::RecoverabilityEstimate& estimate, bool json);

// When args[i] is a filter option (--deleted-only, --type, --min-size, --modified-after,
// --modified-before), consumes it and its value and returns true; a bad value sets `error`.
bool takeFilterOption(const Args& args, size_t& i, scan::EntryFilter& filter, std::string& error);

// The filter options, for the --help texts.
extern const char* const kFilterHelp;

} // namespace velmora::cli
