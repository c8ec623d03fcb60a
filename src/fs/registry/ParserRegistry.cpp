#include "fs/registry/ParserRegistry.h"

#include "disk/readWriteInterface.h"
#include "fs/common/OutputNames.h"
#include "fs/exfat/Fat64Class.h"
#include "fs/ext/ext2Class.h"
#include "fs/fat/Fat16Class.h"
#include "fs/fat/Fat32Class.h"
#include "fs/hfsplus/HFSP.h"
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

ParserKind row(std::string key, std::string shown, std::vector<std::string> names, bool standard, bool advanced,
               bool deep) {
    ParserKind k;
    k.key = std::move(key);
    k.shownName = std::move(shown);
    k.fsNames = std::move(names);
    k.offered[1] = standard;
    k.offered[2] = advanced;
    k.offered[3] = deep;
    return k;
}

std::vector<ParserKind> makeKinds() {
    std::vector<ParserKind> kinds;

    ParserKind n = row("ntfs", "NTFS", {"ntfs"}, true, true, true);
    n.selectedStatus = "ntfs partition selected....";
    n.modes[2] = true;  // the MFT through a copy the advanced search found
    n.modes[3] = true;  // every MFT record anywhere on the volume
    n.rules.neverWrite = [](const EntryDescription& d) { return d.name == "$BadClus"; };
    n.help = "NTFS: standard scan (MFT records, deleted ones too); advanced scan (through a copy of the MFT found on the "
             "volume); deep scan (MFT records anywhere on the volume)";
    n.create = make<ntfs>;
    kinds.push_back(std::move(n));

    ParserKind f32 = row("fat32", "FAT32", {"fat32"}, true, true, false);
    f32.modes[2] = true;  // FAT copies found anywhere, directory entries found anywhere
    f32.help = "FAT32: standard scan (directory entries, deleted ones too); advanced scan (FAT copies and "
               "directory entries anywhere on the volume)";
    f32.create = make<Fat32Class>;
    kinds.push_back(std::move(f32));

    // FAT12 volumes are read by the FAT16 parser, with 12-bit table entries.
    ParserKind f16 = row("fat16", "FAT16", {"fat16", "fat", "fat12"}, true, true, false);
    f16.modes[2] = true;
    f16.help = "FAT12 and FAT16: standard scan (directory entries, deleted ones too); advanced scan (FAT "
               "copies and directory entries anywhere on the volume)";
    f16.create = make<Fat16Class>;
    kinds.push_back(std::move(f16));
    ParserKind x = row("exfat", "FAT64", {"fat64", "exfat"}, true, true, false);
    x.modes[2] = true;  // entry sets anywhere in a heap the search found
    x.help = "exFAT (FAT64): standard scan (entry sets, deleted ones too); advanced scan (entry sets "
             "anywhere in the cluster heap, for a wiped FAT or root)";
    x.create = make<Fat64Class>;
    kinds.push_back(std::move(x));

    // Deleted entries of ext (names left in directory blocks, inodes and the journal's older
    // copies) are marked, so they are drawn in red and can be skipped like any other.
    ParserKind e = row("ext", "extX", {"extX"}, true, false, false);
    e.help = "ext2, ext3 and ext4 (extX): standard scan (inode tables, deleted names and the journal's copies)";
    e.create = make<ext2Class>;
    kinds.push_back(std::move(e));

    ParserKind h = row("hfsplus", "HFS+", {"HFS+"}, true, false, true);
    h.selectedStatus = HFSP::kSelectedStatus;
    h.modes[2] = h.modes[3] = true;  // the catalog, then a scan of every node of the volume
    h.help = "HFS+ and HFSX: standard scan (catalog B-tree); deep scan (catalog nodes anywhere, deleted ones too)";
    h.create = make<HFSP>;
    kinds.push_back(std::move(h));

    return kinds;
}

} // namespace

const std::vector<ParserKind>& parserKinds() {
    static const std::vector<ParserKind> kinds = makeKinds();
    return kinds;
}

const ParserKind* findFileSystem(const std::string& fsName) {
    std::string name = trimWhitespace(fsName);
    // A volume found through its backup boot sector is still of its file system.
    static const std::string backupMark = " (backup boot sector)";
    if (name.size() > backupMark.size() && name.compare(name.size() - backupMark.size(), backupMark.size(), backupMark) == 0)
        name.resize(name.size() - backupMark.size());
    for (const auto& k : parserKinds())
        for (const auto& accepted : k.fsNames)
            if (equalsIgnoringCase(accepted, name))
                return &k;
    return nullptr;
}

const ParserKind* findParserKind(const std::string& fsName) {
    const ParserKind* k = findFileSystem(fsName);
    return k && k->create ? k : nullptr;
}

std::vector<RecoveryMode> offeredModes(const std::string& fsName) {
    const ParserKind* k = findFileSystem(fsName);
    std::vector<RecoveryMode> out;
    for (int m = 1; m <= 3; ++m)
        if (!k || k->offered[m])
            out.push_back(RecoveryMode(m));
    return out;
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
        if (k.create)
            out += "  " + k.help + "\n";
    return out;
}

} // namespace velmora::fs
