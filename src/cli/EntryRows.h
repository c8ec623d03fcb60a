// The row of one entry as list and search print it: tab-separated texts, or one JSON object
// with raw values.
#pragma once

#include "fs/common/TreeWalk.h"

#include <string>

namespace velmora::cli {

// Appends the entry's row, ending in a newline, to `line`.
void appendEntryRow(std::string& line, const fs::WalkItem& item, bool json);

} // namespace velmora::cli
