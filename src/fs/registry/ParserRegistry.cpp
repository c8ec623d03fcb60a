#include "fs/registry/ParserRegistry.h"

#include "disk/readWriteInterface.h"
#include "fs/common/OutputNames.h"
#include "fs/ntfs/ntfs.h"
#include "partition/FileSystemId.h"

#include <algorithm>
#include <cctype>

namespace velmora::fs {

namespace {

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

template <typename Parser>
std::unique_ptr<VolumeParser> make(const VolumeView& view, const ScanRequest&) {
    return std::make_unique<Parser>(view);
}

std::vector<ParserKind> makeKinds() {
    std::vector<ParserKind> kinds;

    ParserKind n;
    n.key = "ntfs";
    n.shownName = "NTFS";
    n.fsNames = {"ntfs"};
    n.selectedStatus = "ntfs partition selected....";
    n.modes[1] = true;   // Standard; Advanced and Deep come with the MFT search
    n.rules.neverWrite = [](const EntryDescription& d) { return d.name == "$BadClus"; };
    n.help = "NTFS: standard scan (MFT records, deleted ones too)";
    n.create = make<ntfs>;
    kinds.push_back(std::move(n));

    return kinds;
}

} // namespace

const std::vector<ParserKind>& parserKinds() {
    static const std::vector<ParserKind> kinds = makeKinds();
    return kinds;
}

const ParserKind* findParserKind(const std::string& fsName) {
    std::string name = trimWhitespace(fsName);
    for (const auto& k : parserKinds())
        for (const auto& accepted : k.fsNames)
            if (equalsIgnoringCase(accepted, name))
                return &k;
    return nullptr;
}

const ParserKind* detectParserKind(readWriteInterface& reader, int64_t startSector) {
    int64_t saved = reader.baseOffset;
    reader.baseOffset = 0;
    FileSystemId id = identifyFileSystemAt(reader, startSector);
    reader.baseOffset = saved;
    return id.recognised() ? findParserKind(id.name()) : nullptr;
}

std::string parserHelp() {
    std::string out = "File systems read:\n";
    for (const auto& k : parserKinds())
        out += "  " + k.help + "\n";
    return out;
}

} // namespace velmora::fs
