// One folder or file record of the catalog, as the parser keeps it.
#pragma once

#include "fs/hfsplus/HfsStructures.h"

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::fs::hfsplus {

struct HfsEntry {
    uint16_t type = 0;      // kFolderRecord or kFileRecord
    uint32_t parentId = 0;  // from the record's key
    uint32_t cnid = 0;      // folderID / fileID
    // Tree links as positions in the parser's entry table; -1 ends a chain.
    int64_t firstChild = -1;
    int64_t nextSibling = -1;
    uint32_t totalBlocks = 0;
    std::string name;               // composed UTF-8, safe to list and save
    std::vector<uint16_t> rawName;  // as stored
    uint64_t nodeOffset = 0;        // volume byte offset of the node that holds the record
    uint32_t recordOffset = 0;      // offset of the record within that node
    uint64_t size = 0;              // data fork's logical size; 0 for folders
    ExtentRecord extents{};         // data fork extents of the catalog record
    uint32_t createDate = 0, contentModDate = 0, attributeModDate = 0, accessDate = 0;
    uint16_t fileMode = 0;
    uint32_t linkInode = 0;    // hard-link stub: the iNode number it refers to
    bool directoryLink = false;  // the stub stands for a folder ("dir_<n>"), not a file ("iNode<n>")
    int64_t linkTarget = -1;   // the iNode file or folder the stub stands for
    bool deleted = false;      // found by the node scan only, outside the live catalog
    bool synthetic = false;    // ORPHAN_ENTRY

    bool isFolder() const { return type == kFolderRecord; }
    // Shown as a folder: a folder, or a link to one.
    bool showsAsFolder() const { return isFolder() || (directoryLink && linkTarget >= 0); }
};

} // namespace velmora::fs::hfsplus
