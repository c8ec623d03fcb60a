/*
 * Decodes big-endian HFS+ structures from byte spans into plain structs. Each decoder reads fields
 * at fixed offsets after checking that the span is long enough. The volume header embeds five
 * fork-data blocks, each ending in an eight-extent record. B-tree nodes are read through
 * decodeNodeDescriptor and recordOffsets, and catalog keys, catalog records and extents-overflow
 * records are then decoded at the offsets found, each bounded by a caller's limit. Failures come
 * back as nullopt or an empty vector.
 */
#include "fs/hfsplus/HfsStructures.h"

#include <algorithm>

namespace velmora::fs::hfsplus {

ExtentRecord decodeExtentRecord(Bytes b, size_t off) {
    ExtentRecord r{};
    for (size_t i = 0; i < r.size(); ++i) {
        // Each extent takes 8 bytes, start block then block count, so the record spans 64 bytes.
        r[i].startBlock = be32(b, off + 8 * i);
        r[i].blockCount = be32(b, off + 8 * i + 4);
    }
    return r;
}

std::optional<ForkData> decodeForkData(Bytes b, size_t off) {
    if (!fits(b, off, kForkDataBytes))
        return std::nullopt;
    ForkData f;
    f.logicalSize = be64(b, off);
    f.clumpSize = be32(b, off + 8);
    f.totalBlocks = be32(b, off + 12);
    f.extents = decodeExtentRecord(b, off + 16);
    return f;
}

// v & (v - 1) clears the lowest set bit, so it is zero only for powers of two; zero itself is
// excluded first.
bool isPowerOfTwo(uint64_t v) { return v && !(v & (v - 1)); }

bool validNodeSize(uint32_t nodeSize) { return nodeSize >= 512 && nodeSize <= 32768 && isPowerOfTwo(nodeSize); }

std::optional<VolumeHeader> decodeVolumeHeader(Bytes b, std::string* why) {
    auto fail = [&](const char* reason) -> std::optional<VolumeHeader> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    if (b.size() < kVolumeHeaderBytes)
        return fail("volume header too short");
    VolumeHeader h;
    h.signature = be16(b, 0);
    if (h.signature != 0x482B && h.signature != 0x4858)
        return fail("no HFS+ signature");
    h.version = be16(b, 2);
    h.attributes = be32(b, 4);
    h.createDate = be32(b, 16);
    h.modifyDate = be32(b, 20);
    h.fileCount = be32(b, 32);
    h.folderCount = be32(b, 36);
    h.blockSize = be32(b, 40);
    h.totalBlocks = be32(b, 44);
    h.freeBlocks = be32(b, 48);
    h.nextCatalogId = be32(b, 64);
    if (h.blockSize < 512 || !isPowerOfTwo(h.blockSize))
        return fail("block size is not a power of two of at least 512");
    // The length check above makes these dereferences hold: the last fork, the startup file, ends
    // at 432 + 80 = 512 bytes.
    h.allocationFile = *decodeForkData(b, 112);
    h.extentsFile = *decodeForkData(b, 192);
    h.catalogFile = *decodeForkData(b, 272);
    h.attributesFile = *decodeForkData(b, 352);
    h.startupFile = *decodeForkData(b, 432);
    return h;
}

std::optional<NodeDescriptor> decodeNodeDescriptor(Bytes node) {
    if (node.size() < kNodeDescriptorBytes)
        return std::nullopt;
    NodeDescriptor d;
    d.fLink = be32(node, 0);
    d.bLink = be32(node, 4);
    // The kind byte is read as signed so that leaf nodes come out as -1.
    d.kind = int8_t(node[8]);
    d.height = node[9];
    d.numRecords = be16(node, 10);
    return d;
}

std::optional<HeaderRecord> decodeHeaderRecord(Bytes node) {
    auto d = decodeNodeDescriptor(node);
    // The header record is the 106 bytes after the 14-byte descriptor. A node size outside
    // 512..32768, or one that is not a power of two, rejects the whole node.
    if (!d || d->kind != kHeaderNode || !fits(node, 14, 106))
        return std::nullopt;
    HeaderRecord h;
    h.treeDepth = be16(node, 14);
    h.rootNode = be32(node, 16);
    h.leafRecords = be32(node, 20);
    h.firstLeafNode = be32(node, 24);
    h.lastLeafNode = be32(node, 28);
    h.nodeSize = be16(node, 32);
    h.maxKeyLength = be16(node, 34);
    h.totalNodes = be32(node, 36);
    h.freeNodes = be32(node, 40);
    h.btreeType = u8(node, 50);
    h.keyCompareType = u8(node, 51);
    h.attributes = be32(node, 52);
    if (!validNodeSize(h.nodeSize))
        return std::nullopt;
    return h;
}

std::vector<uint16_t> recordOffsets(Bytes node, uint16_t numRecords) {
    // There is one more offset than records, because the last one marks where free space begins.
    // With a 512-byte node and 3 records, the 8-byte table starts at 504, offset 0 is read at 510
    // and the free-space offset at 504.
    size_t count = size_t(numRecords) + 1;
    if (node.size() < kNodeDescriptorBytes || count * 2 > node.size() - kNodeDescriptorBytes)
        return {};
    size_t tableStart = node.size() - count * 2;
    std::vector<uint16_t> offsets(count);
    for (size_t i = 0; i < count; ++i) {
        uint16_t o = be16(node, node.size() - 2 - 2 * i);
        // Offsets must be non-decreasing and lie between the descriptor and the table, so records
        // can be sliced between consecutive offsets.
        if (o < kNodeDescriptorBytes || o > tableStart || (i && o < offsets[i - 1]))
            return {};
        offsets[i] = o;
    }
    return offsets;
}

std::optional<CatalogKey> decodeCatalogKey(Bytes node, size_t off, size_t limit, bool strict) {
    limit = std::min(limit, node.size());
    // These eight bytes cover the key length, the parent ID and the name length.
    if (off > limit || limit - off < 8)
        return std::nullopt;
    CatalogKey k;
    k.keyLength = be16(node, off);
    k.parentId = be32(node, off + 2);
    uint16_t nameLength = be16(node, off + 6);
    if (k.keyLength < 6 || nameLength > 255)
        return std::nullopt;
    // A name of 5 units needs a key length of at least 16, and strict demands exactly 16. The key
    // then ends at off + 18, since keyLength leaves out its own two bytes.
    if (strict && k.keyLength != 6 + 2 * nameLength)
        return std::nullopt;
    if (6 + 2 * size_t(nameLength) > k.keyLength)
        return std::nullopt;  // the name runs past its own key
    size_t keyEnd = off + 2 + k.keyLength;
    if (keyEnd > limit)
        return std::nullopt;
    k.name.resize(nameLength);
    for (size_t i = 0; i < nameLength; ++i)
        k.name[i] = be16(node.data() + off + 8 + 2 * i);
    k.dataOffset = keyEnd;
    return k;
}

std::optional<CatalogRecord> decodeCatalogRecord(Bytes node, size_t off, size_t limit) {
    limit = std::min(limit, node.size());
    if (off > limit || limit - off < 2)
        return std::nullopt;
    Bytes rec = node.subspan(off, limit - off);
    CatalogRecord r;
    r.type = int16_t(be16(rec, 0));
    switch (r.type) {
    case kFolderRecord:
    case kFileRecord: {
        // A file record must be 248 bytes, so the data fork at 88 (ending at 168) always decodes
        // and the dereference below holds.
        size_t need = r.type == kFolderRecord ? kFolderRecordBytes : kFileRecordBytes;
        if (rec.size() < need)
            return std::nullopt;
        r.flags = be16(rec, 2);
        r.id = be32(rec, 8);
        r.createDate = be32(rec, 12);
        r.contentModDate = be32(rec, 16);
        r.attributeModDate = be32(rec, 20);
        r.accessDate = be32(rec, 24);
        r.fileMode = be16(rec, 42);
        r.special = be32(rec, 44);
        r.fileType = be32(rec, 48);
        r.creator = be32(rec, 52);
        if (r.type == kFileRecord)
            r.dataFork = *decodeForkData(rec, 88);
        return r;
    }
    case kFolderThread:
    case kFileThread: {
        if (rec.size() < 10)
            return std::nullopt;
        // A thread holds two reserved bytes, then the parent ID at 4 and the name length at 8,
        // followed by the name units.
        r.id = be32(rec, 4);
        uint16_t n = be16(rec, 8);
        if (n > 255 || !fits(rec, 10, 2 * size_t(n)))
            return std::nullopt;
        r.threadName.resize(n);
        for (size_t i = 0; i < n; ++i)
            r.threadName[i] = be16(rec, 10 + 2 * i);
        return r;
    }
    default:
        return std::nullopt;
    }
}

std::optional<std::pair<ExtentKey, ExtentRecord>> decodeExtentLeafRecord(Bytes node, size_t off, size_t limit) {
    limit = std::min(limit, node.size());
    if (off > limit || limit - off < kExtentKeyBytes + kExtentRecordBytes)
        return std::nullopt;
    // The key-length field must read 10, the key's size without its own length field.
    if (be16(node, off) != kExtentKeyBytes - 2)
        return std::nullopt;
    ExtentKey k;
    k.forkType = u8(node, off + 2);
    k.fileId = be32(node, off + 4);
    k.startBlock = be32(node, off + 8);
    return std::pair{k, decodeExtentRecord(node, off + kExtentKeyBytes)};
}

} // namespace velmora::fs::hfsplus
