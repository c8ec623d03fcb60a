// Decoders of the on-disk structures of ext2, ext3 and ext4: superblock, group descriptors,
// inodes, extent tree nodes, directory entries and in-inode extended attributes. Each works on
// a byte span after checking its size, and refuses values that would make a later step
// allocate or loop without bound.
#pragma once

#include "disk/Bytes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::ext {

constexpr uint16_t kSuperMagic = 0xEF53;
constexpr uint64_t kSuperblockOffset = 1024;
constexpr size_t kSuperblockBytes = 1024;

// Feature bits we act on.
constexpr uint32_t kIncompatFiletype = 0x0002;
constexpr uint32_t kIncompatMetaBg = 0x0010;
constexpr uint32_t kIncompatFlexBg = 0x0200;
constexpr uint32_t kIncompatExtents = 0x0040;
constexpr uint32_t kIncompat64bit = 0x0080;
constexpr uint32_t kIncompatInlineData = 0x8000;
constexpr uint32_t kRoCompatGdtCsum = 0x0010;
constexpr uint32_t kRoCompatMetadataCsum = 0x0400;

// Inode flags.
constexpr uint32_t kFlagIndex = 0x00001000;       // hashed directory (htree)
constexpr uint32_t kFlagExtents = 0x00080000;
constexpr uint32_t kFlagInlineData = 0x10000000;
constexpr uint32_t kFlagEaInode = 0x00200000;     // holds a large attribute value, not a file

// Group descriptor flags.
constexpr uint16_t kGroupInodeUninit = 0x0001;
constexpr uint16_t kGroupBlockUninit = 0x0002;

struct Superblock {
    uint32_t inodesCount = 0;
    uint64_t blocksCount = 0;
    uint32_t firstDataBlock = 0;
    uint32_t logBlockSize = 0;
    uint32_t blockSize = 0;
    uint32_t blocksPerGroup = 0;
    uint32_t inodesPerGroup = 0;
    uint32_t revLevel = 0;
    uint16_t inodeSize = 0;
    uint16_t blockGroupNr = 0;     // which group's copy this is
    uint32_t featureCompat = 0;
    uint32_t featureIncompat = 0;
    uint32_t featureRoCompat = 0;
    uint16_t descSize = 0;         // bytes per group descriptor as used (32 without 64bit)
    uint32_t firstMetaBg = 0;
    uint32_t firstIno = 11;        // first inode number not reserved
    uint32_t journalInode = 0;     // 0: no journal inside the volume
    std::vector<uint32_t> systemInodes;  // journal and quota files: the volume's own, never lost
    uint32_t checksumSeed = 0;     // of metadata checksums: from the UUID, or stored
    uint32_t groupCount = 0;
    std::string volumeName;

    bool has64bit() const { return featureIncompat & kIncompat64bit; }
    bool typedEntries() const { return featureIncompat & kIncompatFiletype; }
    bool metaBg() const { return featureIncompat & kIncompatMetaBg; }
    bool flexBg() const { return featureIncompat & kIncompatFlexBg; }
    bool sparseSuper() const { return featureRoCompat & 0x0001; }
    bool bigalloc() const { return featureRoCompat & 0x0200; }
    // bg_itable_unused and the UNINIT flags mean something only with group checksums.
    bool groupChecksums() const { return featureRoCompat & (kRoCompatGdtCsum | kRoCompatMetadataCsum); }
    bool metadataChecksums() const { return featureRoCompat & kRoCompatMetadataCsum; }
};

// Decodes and validates a 1024-byte superblock: magic, block size 1 KiB to 64 KiB, inode
// size (128 on revision 0; a power of two from 128 up to the block size otherwise), inodes
// per group within one bitmap block and a multiple of the inodes per table block, blocks per
// group within one bitmap block, a group count that matches the inode count, descriptors of
// a sane size. nullopt when anything is off.
std::optional<Superblock> decodeSuperblock(Bytes b);

struct GroupDescriptor {
    uint64_t blockBitmap = 0;
    uint64_t inodeBitmap = 0;
    uint64_t inodeTable = 0;
    uint16_t flags = 0;
    uint32_t itableUnused = 0;
    uint32_t doubtfulFrom = UINT32_MAX;  // slots from here on must prove themselves by checksum
};

// CRC-32C as the metadata checksums use it: no final inversion, `crc` carried between parts.
uint32_t crc32c(uint32_t crc, const uint8_t* data, size_t size);

// Whether an inode slot's checksum (metadata_csum) matches inode number `number`.
bool inodeChecksumMatches(Bytes slot, uint32_t number, uint32_t seed);

// One descriptor of `descSize` bytes; the high halves only when `wide` (64bit feature).
std::optional<GroupDescriptor> decodeGroupDescriptor(Bytes b, bool wide);

struct Timestamp {
    int64_t seconds = 0;
    uint32_t nanoseconds = 0;
};

struct Inode {
    uint16_t mode = 0;
    uint64_t size = 0;
    uint16_t links = 0;
    uint32_t flags = 0;
    uint32_t dtime = 0;
    Timestamp atime, ctime, mtime;
    std::optional<Timestamp> crtime;  // only in inodes with room for it
    uint64_t blocks = 0;              // i_blocks: 512-byte units, or blocks with the huge-file flag
    uint64_t fileAcl = 0;             // extended attribute block
    uint8_t block[60] = {};           // block map, extent root, symlink target or inline data
    uint16_t extraIsize = 0;

    uint16_t type() const { return mode & 0xF000; }
    bool isDirectory() const { return type() == 0x4000; }
    bool isRegular() const { return type() == 0x8000; }
    bool isSymlink() const { return type() == 0xA000; }
    bool usesExtents() const { return flags & kFlagExtents; }
    bool inlineData() const { return flags & kFlagInlineData; }
    // Blocks of `blockSize` the inode says it uses (data, map blocks, attribute block).
    uint64_t blocksUsed(uint32_t blockSize) const { return flags & 0x40000 ? blocks : blocks * 512 / blockSize; }
};

// `b` is one inode slot (s_inode_size bytes). Times with their extra bits (nanoseconds and
// epoch) where the slot is large enough to hold them.
std::optional<Inode> decodeInode(Bytes b);

// The value of the in-inode extended attribute system.data (the tail of inline data); empty
// when there is none.
std::vector<uint8_t> inlineDataTail(Bytes inodeSlot, uint16_t extraIsize);

// Extent tree nodes: a header, then index entries (depth > 0) or leaf extents (depth 0).
constexpr uint16_t kExtentMagic = 0xF30A;
constexpr unsigned kMaxExtentDepth = 5;

struct ExtentHeader {
    uint16_t entries = 0;
    uint16_t max = 0;
    uint16_t depth = 0;
};

struct ExtentIndex {
    uint32_t logical = 0;
    uint64_t child = 0;  // 48-bit block number
};

struct Extent {
    uint32_t logical = 0;
    uint32_t length = 0;     // blocks
    uint64_t start = 0;      // 48-bit block number
    bool uninitialised = false;  // allocated but never written: reads as zeros
};

// A node of `b.size()` bytes (60 in the inode, a block elsewhere): the header after checking
// magic, depth and that the entries fit both `max` and the node.
std::optional<ExtentHeader> decodeExtentHeader(Bytes b);
std::vector<ExtentIndex> decodeExtentIndexes(Bytes b, const ExtentHeader& h);
std::vector<Extent> decodeExtents(Bytes b, const ExtentHeader& h);

// Directory entries of one block (or of the inline area).
struct DirEntry {
    uint32_t inode = 0;
    uint32_t offset = 0;    // within the block
    uint16_t recLen = 0;
    uint8_t fileType = 0;   // 0 unknown, 1 file, 2 directory, 7 symlink ... (typed entries only)
    bool deleted = false;   // found in the slack of a live record
    std::string name;
};

// The live entries of a block by their record chain, then the deleted ones found in each
// record's slack. A record that does not fit the block (rec_len < 8, past the end, name longer
// than the record) ends the chain. Entries with inode 0 (free space, checksum tail) are not
// returned. `maxInode` bounds plausible deleted entries. With `skipSlack` the slack is not
// searched (htree index blocks keep their index there).
std::vector<DirEntry> decodeDirBlock(Bytes b, bool typed, uint32_t maxInode, bool skipSlack = false);

// Whether a block is an htree interior node: one empty record spanning the whole block.
bool isHtreeNode(Bytes b);

// Size of a directory record holding a name of `nameLen` bytes.
inline uint32_t dirRecordSize(uint32_t nameLen) { return (8 + nameLen + 3) & ~3u; }

} // namespace velmora::ext
