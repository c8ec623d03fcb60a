// The ext2/ext3/ext4 parser: reads the superblock (or a backup), the group descriptors and
// every group's inode table, walks every directory's blocks (live records and the deleted
// ones left in their slack), and links the names into a tree under ROOT, with unnamed inodes
// and folders that lost their place below ORPHAN_ENTRY. What the driver wiped when it deleted
// (names, block maps) is looked for in the journal's older copies of inode table and folder
// blocks and, on volumes with block maps, in the free blocks: deleted folders' blocks and files
// found by their format (ExtCarve.cpp). Content is described as runs (block maps and extent
// trees); inline data and fast symlink targets are written from the inode.
#pragma once

#include "disk/VolumeView.h"
#include "fs/common/VolumeParser.h"
#include "fs/ext/ExtStructures.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velmora {

// One name of an inode found in a directory (or made up for an orphan), as the tree shows it.
struct ExtEntry {
    std::string name;
    uint32_t index = 0;          // inode number; 0 for the orphan folder
    uint32_t parent = 0;         // inode number of the directory holding the name; 0 at top level
    uint8_t fileType = 0;        // the directory record's type byte (typed entries)
    bool deleted = false;
    bool staleInode = false;     // the inode no longer matches the name: its content is not this file's
    int64_t nextSibling = -1;    // next entry of the same folder
    int32_t carved = -1;         // content found in the free blocks: index into the carved files
    bool madeFolder = false;     // a folder of found files by type, below ORPHAN_ENTRY
    int64_t madeFirst = -1;      // its first child
};

// A file found in the free blocks by its format, with the blocks the driver gave it.
struct ExtCarvedFile {
    std::vector<fs::ContentRun> runs;
    uint64_t size = 0;
    uint64_t firstBlock = 0;
    std::string extension;
    std::string category;
    std::vector<std::string> fits;  // the extensions (lower case) a name of it may have
    bool named = false;             // put under a deleted name
};

// What the inode table says about one inode, kept for every inode in use or left deleted.
struct ExtInode {
    uint32_t number = 0;
    uint64_t slotOffset = 0;     // byte offset of the inode on the volume
    uint16_t mode = 0;
    uint16_t links = 0;
    uint32_t flags = 0;
    uint32_t dtime = 0;
    uint64_t size = 0;
    ext::Timestamp atime, mtime, ctime, crtime;
    bool hasCrtime = false;
    bool hasMapping = false;     // block pointers, extents or inline data remain
    bool named = false;          // some directory record names it
    bool fromJournal = false;    // deleted; what it was is known from an older copy in the journal
    int64_t firstChild = -1;     // entries found in this directory's blocks

    bool live() const { return links > 0 && dtime == 0; }
    bool isDirectory() const { return (mode & 0xF000) == 0x4000; }
};

class ext2Class final : public fs::VolumeParser {
public:
    explicit ext2Class(const VolumeView& view);

    fs::ScanOutcome scan(const fs::ScanRequest& request, const fs::RunControl& control) override;
    std::vector<fs::EntryRecord> fillRoot() override;
    std::vector<fs::EntryRecord> children(fs::EntryRef folder) override;
    fs::EntryDescription entryDetails(fs::EntryRef entry) override;
    std::optional<fs::ContentLayout> contentLayout(fs::EntryRef entry) override;
    fs::SaveOutcome saveFile(int fd, fs::EntryRef entry, const fs::RunControl& control) override;
    // True when any block of the range is in use by the block bitmaps.
    std::optional<bool> rangeAllocated(uint64_t offset, uint64_t length) override;
    uint64_t allocationUnit() const override { return super_ ? super_->blockSize : 0; }
    const VolumeView& view() const override { return view_; }

    // Whether the volume starts with an acceptable ext superblock (at byte 1024).
    static bool probe(const VolumeView& view);

    static constexpr const char* kNotExtMessage = "Selected Drive is not in ext2/ext3/ext4 Format";
    static constexpr const char* kOrphanFolder = "ORPHAN_ENTRY";

    // Read-only views for tests and diagnostics.
    const std::optional<ext::Superblock>& superblock() const { return super_; }
    uint64_t superblockOffset() const { return superOffset_; }
    const std::vector<ExtEntry>& entries() const { return entries_; }
    const std::vector<ExtCarvedFile>& carvedFiles() const { return carved_; }
    const ExtInode* inode(uint32_t number) const;
    // Path from ROOT of an entry, "/"-separated (searches the table: for tests, not lists).
    std::string fullPath(fs::EntryRef entry) const;

private:
    // Long ranges (free blocks, the journal, the descriptor table, the superblock search) are
    // read in pieces of this: small enough for the allocator's pools, where a larger buffer is
    // mapped, faulted in and unmapped again for every scan, and for the processor's cache
    // while the piece is tested.
    static constexpr size_t kReadPieceBytes = 64u << 10;
    struct Mapping {
        std::vector<fs::ContentRun> runs;
        uint64_t outsideBytes = 0;
        bool any = false;         // some data block was mapped
        uint64_t blocksUsed = 0;  // data blocks (written or not) and map blocks met
    };
    // Which state of the volume a map is read in: now, or as of a journal transaction.
    struct Snapshot {
        bool journal = false;
        uint32_t sequence = 0;
    };

    bool findSuperblock(const fs::RunControl& control, bool& stopped);
    bool otherFileSystem() const;
    bool readGroupDescriptors();
    void parseGroups(const fs::RunControl& control, bool& stopped);
    void parseDirectories(const fs::RunControl& control, bool& stopped);
    void linkParents(const fs::RunControl& control, bool stopped);

    struct LoggedCopy {
        uint64_t fsBlock = 0;
        uint64_t volumeOffset = 0;  // where the copy lies
        uint32_t sequence = 0;
        bool escaped = false;
    };
    void readJournal(const fs::RunControl& control);
    bool readCopy(const LoggedCopy& c, std::vector<uint8_t>& block) const;
    void inodesFromJournal();
    void directoriesFromJournal();
    void nameFromSpares();

    bool readSlot(const ExtInode& node, std::vector<uint8_t>& slot) const;
    // The inode's blocks as runs, up to ceil(size / block size) blocks.
    Mapping mapInode(const ext::Inode& inode, uint64_t size, Snapshot at) const;
    Mapping mapInodeFresh(const ext::Inode& inode, uint64_t size, Snapshot at) const;
    void forgetLastMap();
    size_t mapExtents(const ext::Inode& inode, uint64_t capBlocks, std::vector<ext::Extent>& out, Snapshot at) const;
    size_t mapBlocks(const ext::Inode& inode, uint64_t capBlocks, std::vector<ext::Extent>& out, Snapshot at) const;
    // A block of a block map or extent tree, as of the snapshot.
    bool readMapBlock(uint64_t block, std::vector<uint8_t>& out, Snapshot at) const;
    std::optional<fs::ContentLayout> layoutOf(fs::EntryRef ref, std::string* why);
    void walkDirectory(ExtInode& dir, const std::vector<uint8_t>& slot);
    void addDirEntries(const ExtInode& dir, const std::vector<ext::DirEntry>& found, bool fromCopy = false);
    // The bytes an inode holds itself (inline data or a fast symlink target); nullopt when
    // its content is in blocks.
    std::optional<std::vector<uint8_t>> inodeHeldContent(const ExtInode& node, const std::vector<uint8_t>& slot,
                                                         const ext::Inode& inode) const;
    bool contentTrusted(const ExtEntry& e, const ExtInode* node) const;

    // Deleted files whose maps the driver wiped, found again in the free blocks (ExtCarve.cpp).
    void carveFreeBlocks(const fs::RunControl& control, bool& stopped);
    void nameCarvedFiles();
    void addCarvedOrphans();
    std::optional<fs::ContentLayout> carvedLayout(const ExtEntry& e) const;
    ExtInode* findInode(uint32_t number);
    void indexInodes();  // after the group pass; inodes_ is not added to after it
    uint64_t groupFirstBlock(uint64_t group) const;
    bool groupHasSuper(uint64_t group) const;

    VolumeView view_;
    std::optional<ext::Superblock> super_;
    uint64_t superOffset_ = 0;
    uint64_t superGroup_ = 0;                               // the group whose descriptor copy is read
    std::vector<ext::GroupDescriptor> groups_;
    std::vector<ExtInode> inodes_;                          // ascending inode number
    // Inode number -> its place in inodes_ + 1 (0: none); empty where the numbers are sparse.
    std::vector<uint32_t> inodeAt_;
    static constexpr uint64_t kDenseInodeFactor = 8, kDenseInodeSlack = 4096;
    std::unordered_map<uint32_t, std::vector<uint8_t>> dirSlots_;  // during the scan only
    std::vector<ExtEntry> entries_;
    std::vector<ExtCarvedFile> carved_;
    int64_t orphanRef_ = -1;                                // the ORPHAN_ENTRY folder's entry
    int64_t orphanFirst_ = -1;
    std::unordered_map<uint64_t, std::vector<LoggedCopy>> copiesOf_;  // block -> its copies in the journal
    struct JournalInode {
        std::vector<uint8_t> slot;
        uint32_t sequence = 0;
    };
    std::unordered_map<uint32_t, JournalInode> journalInodes_;  // deleted inode -> its last live copy
    struct DirBlock {
        uint32_t dir = 0;
        bool skipSlack = false;
    };
    std::unordered_map<uint64_t, DirBlock> dirBlocks_;      // directory blocks walked (scan only)
    // Records of blocks more than one folder's map names, by block << 1 | root of a hashed
    // folder (scan only).
    std::unordered_map<uint64_t, std::vector<ext::DirEntry>> sharedDirBlocks_;
    std::unordered_multimap<uint64_t, size_t> entryKeys_;    // hash of (folder, inode, name) -> entry (scan only)
    bool claimEntry(uint32_t folder, uint32_t inodeNumber, const std::string& name);
    std::vector<ExtEntry> spareNames_;                      // past names of live inodes (scan only)
    std::vector<uint8_t> blockBitmap_;                      // one bit per block; empty: unknown
    std::vector<uint8_t> bitmapKnown_;                      // one byte per group
    std::vector<uint8_t> cachedBitmap_;                     // without those: the last group's bitmap
    uint64_t cachedGroup_ = UINT64_MAX;
    // The last map read, by what it is read from: a file is mapped for its layout and again
    // for its saving, and a damaged table can hold one folder's inode many times over.
    struct MapKey {
        uint8_t block[60] = {};
        bool extents = false;
        uint64_t size = 0;
        bool journal = false;
        uint32_t sequence = 0;
        bool operator==(const MapKey&) const = default;
    };
    mutable std::mutex mapMutex_;  // the map is asked for from more than one thread
    mutable std::optional<std::pair<MapKey, Mapping>> lastMap_;
};

} // namespace velmora
