#include "cli/EntryRows.h"

#include "cli/Cli.h"
#include "fs/common/OutputFiles.h"
#include "fs/common/OutputNames.h"

namespace velmora::cli {

namespace {

std::string jsonTime(const std::optional<fs::UnixTime>& t) { return t ? jsonString(fs::isoUtcText(*t)) : "null"; }

} // namespace

void appendEntryRow(std::string& line, const fs::WalkItem& w, bool json) {
    const fs::EntryDescription& d = w.description;
    if (json) {
        line += "{\"path\":" + jsonString(fs::joinPath(w.path)) + ",\"type\":\"" + (d.directory ? "d" : "f") +
                "\",\"deleted\":" + (d.deleted ? "true" : "false") + ",\"size\":" + std::to_string(d.size) +
                ",\"created\":" + jsonTime(d.creation) + ",\"accessed\":" + jsonTime(d.access) +
                ",\"modified\":" + jsonTime(d.modification) + ",\"attributes\":" + jsonString(d.attributeText) +
                "}\n";
        return;
    }
    for (size_t i = 0; i < w.path.size(); ++i) {
        if (i)
            line += '/';
        line += fs::listedName(w.path[i]);
    }
    line += d.directory ? "\td\t" : "\tf\t";
    line += d.deleted ? "deleted" : "-";
    for (const std::string* t : {&d.sizeText, &d.creationText, &d.accessText, &d.modificationText, &d.attributeText}) {
        line += '\t';
        line += *t;
    }
    line += '\n';
}

} // namespace velmora::cli
