// Decoders of the HFS+ on-disk structures: volume header, fork data, B-tree node descriptor
// and header record, catalog keys and records, extents-overflow keys and records. All
// big-endian; every decoder checks the bytes it needs against the span first.
#pragma once

#include "disk/Bytes.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::fs::hfsplus {

constexpr uint64_t kVolumeHeaderOffset = 1024;
constexpr size_t kVolumeHeaderBytes = 512;
constexpr uint32_t kRootFolderId = 2;
constexpr uint32_t kExtentsFileId = 3;
constexpr uint32_t kCatalogFileId = 4;
constexpr uint32_t kAllocationFileId = 6;
constexpr uint32_t kFirstUserId = 16;

struct Extent {
    uint32_t startBlock = 0;
    uint32_t blockCount = 0;
    bool operator==(const Extent&) const = default;
};
using ExtentRecord = std::array<Extent, 8>;

struct ForkData {
    uint64_t logicalSize = 0;
    uint32_t clumpSize = 0;
    uint32_t totalBlocks = 0;
    ExtentRecord extents{};
};
constexpr size_t kForkDataBytes = 80;
// 80 bytes at `off`; nullopt when they are not all inside `b`.
std::optional<ForkData> decodeForkData(Bytes b, size_t off);
ExtentRecord decodeExtentRecord(Bytes b, size_t off);  // 64 bytes; zeros where `b` ends

struct VolumeHeader {
    uint16_t signature = 0;  // "H+" or "HX"
    uint16_t version = 0;
    uint32_t attributes = 0;
    uint32_t createDate = 0;
    uint32_t modifyDate = 0;
    uint32_t fileCount = 0;
    uint32_t folderCount = 0;
    uint32_t blockSize = 0;
    uint32_t totalBlocks = 0;
    uint32_t freeBlocks = 0;
    uint32_t nextCatalogId = 0;
    ForkData allocationFile, extentsFile, catalogFile, attributesFile, startupFile;
    bool caseSensitive() const { return signature == 0x4858; }
};

// The 512-byte header; nullopt (with the reason) unless the signature is "H+" or "HX" and
// the block size is a power of two of at least 512.
std::optional<VolumeHeader> decodeVolumeHeader(Bytes b, std::string* why = nullptr);

bool isPowerOfTwo(uint64_t v);
// A B-tree node size HFS+ allows: a power of two from 512 to 32768.
bool validNodeSize(uint32_t nodeSize);

enum NodeKind : int8_t { kLeafNode = -1, kIndexNode = 0, kHeaderNode = 1, kMapNode = 2 };
constexpr size_t kNodeDescriptorBytes = 14;

struct NodeDescriptor {
    uint32_t fLink = 0;
    uint32_t bLink = 0;
    int8_t kind = 0;
    uint8_t height = 0;
    uint16_t numRecords = 0;
};
std::optional<NodeDescriptor> decodeNodeDescriptor(Bytes node);

struct HeaderRecord {
    uint16_t treeDepth = 0;
    uint32_t rootNode = 0;
    uint32_t leafRecords = 0;
    uint32_t firstLeafNode = 0;
    uint32_t lastLeafNode = 0;
    uint16_t nodeSize = 0;
    uint16_t maxKeyLength = 0;
    uint32_t totalNodes = 0;
    uint32_t freeNodes = 0;
    uint8_t btreeType = 0;
    uint8_t keyCompareType = 0;
    uint32_t attributes = 0;
};
// The header record of node 0 (a header node); nullopt when the node is not a header node
// or its node size is not a valid one.
std::optional<HeaderRecord> decodeHeaderRecord(Bytes node);

// The record offsets of a node of `node.size()` bytes: numRecords + 1 values (the last one
// is where free space starts), read backwards from the node's end. Empty when the table
// does not fit, or an offset lies before the descriptor, past the table, or out of order.
std::vector<uint16_t> recordOffsets(Bytes node, uint16_t numRecords);

// Catalog key: keyLength u16, parentID u32, name (length u16, UTF-16BE units).
struct CatalogKey {
    uint16_t keyLength = 0;
    uint32_t parentId = 0;
    std::vector<uint16_t> name;  // host order
    size_t dataOffset = 0;       // where the record's data starts within the node
};
// The key at `off`, whose key and name must end before `limit`. With `strict`, the key
// length must be exactly that of its name (6 + 2 × length), which is how records found
// without an offset table are told from noise.
std::optional<CatalogKey> decodeCatalogKey(Bytes node, size_t off, size_t limit, bool strict);

enum CatalogRecordType : int16_t { kFolderRecord = 1, kFileRecord = 2, kFolderThread = 3, kFileThread = 4 };
constexpr size_t kFolderRecordBytes = 88;
constexpr size_t kFileRecordBytes = 248;
constexpr uint32_t kHardLinkType = 0x686C6E6B;     // 'hlnk'
constexpr uint32_t kHardLinkCreator = 0x6866732B;  // 'hfs+'
constexpr uint32_t kDirLinkType = 0x66647270;      // 'fdrp'
constexpr uint32_t kDirLinkCreator = 0x4D414353;   // 'MACS'

struct CatalogRecord {
    int16_t type = 0;
    uint16_t flags = 0;
    uint32_t id = 0;  // folderID / fileID; for threads the parent's ID
    uint32_t createDate = 0;
    uint32_t contentModDate = 0;
    uint32_t attributeModDate = 0;
    uint32_t accessDate = 0;
    uint16_t fileMode = 0;
    uint32_t special = 0;  // iNodeNum of a hard link, link count of an iNode file
    uint32_t fileType = 0;
    uint32_t creator = 0;
    ForkData dataFork;
    std::vector<uint16_t> threadName;  // threads only

    bool isHardLink() const { return type == kFileRecord && fileType == kHardLinkType && creator == kHardLinkCreator; }
    bool isDirectoryLink() const { return type == kFileRecord && fileType == kDirLinkType && creator == kDirLinkCreator; }
};
// The record data at `off`, which must end at or before `limit`.
std::optional<CatalogRecord> decodeCatalogRecord(Bytes node, size_t off, size_t limit);

// Extents-overflow key: keyLength (10) u16, forkType u8, pad u8, fileID u32, startBlock u32.
struct ExtentKey {
    uint8_t forkType = 0;  // 0 data, 0xFF resource
    uint32_t fileId = 0;
    uint32_t startBlock = 0;  // first fork block the record describes
};
constexpr size_t kExtentKeyBytes = 12;
constexpr size_t kExtentRecordBytes = 64;
// The key at `off`, its record of eight extents after it, both before `limit`.
std::optional<std::pair<ExtentKey, ExtentRecord>> decodeExtentLeafRecord(Bytes node, size_t off, size_t limit);

} // namespace velmora::fs::hfsplus
