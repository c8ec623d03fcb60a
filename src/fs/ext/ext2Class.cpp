#include "fs/ext/ext2Class.h"

#include "fs/common/DisplayFormats.h"
#include "fs/ext/ExtJournal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <unistd.h>
#include <unordered_set>
#include <utility>

namespace velmora {

using namespace ext;

namespace {

constexpr uint32_t kRootInode = 2;
// Limits that only a damaged volume reaches.
constexpr uint64_t kMaxDescriptorBytes = 256ull << 20;
constexpr uint64_t kMaxTableRead = 4ull << 20;            // inode table read in pieces of this
constexpr uint64_t kMaxDirectoryBytes = 1ull << 30;        // blocks of one directory walked
constexpr size_t kMaxExtents = 1u << 21;                   // extents of one file
constexpr uint64_t kMaxBitmapBytes = 64ull << 20;
constexpr uint64_t kMaxJournalBytes = 4ull << 30;

std::string format(const char* fmt, long long a, long long b) {
    char buf[256];
    std::snprintf(buf, sizeof buf, fmt, a, b);
    return buf;
}

bool validType(uint16_t mode) {
    switch (mode & 0xF000) {
    case 0x1000: case 0x2000: case 0x4000: case 0x6000: case 0x8000: case 0xA000: case 0xC000:
        return true;
    default:
        return false;
    }
}

// The directory record's type byte for an inode mode.
uint8_t typeOfMode(uint16_t mode) {
    switch (mode & 0xF000) {
    case 0x8000: return 1;
    case 0x4000: return 2;
    case 0x2000: return 3;
    case 0x6000: return 4;
    case 0x1000: return 5;
    case 0xC000: return 6;
    case 0xA000: return 7;
    default: return 0;
    }
}

bool mappingPresent(const Inode& n) {
    if (n.inlineData())
        return true;
    if (n.usesExtents()) {
        auto h = decodeExtentHeader(Bytes(n.block, 60));
        return h && h->entries > 0;
    }
    for (int i = 0; i < 15; ++i)
        if (le32(n.block + 4 * i))
            return true;
    return false;
}

std::optional<fs::UnixTime> unixTime(const Timestamp& t) { return fs::UnixTime{t.seconds, t.nanoseconds}; }

// Blocks of data and maps an inode says it uses, without its attribute block.
uint64_t ownBlocks(const Inode& n, uint32_t blockSize) {
    uint64_t used = n.blocksUsed(blockSize);
    return n.fileAcl && used ? used - 1 : used;
}

} // namespace

ext2Class::ext2Class(const VolumeView& view) : view_(view) {}

bool ext2Class::probe(const VolumeView& view) {
    std::vector<uint8_t> b(kSuperblockBytes);
    return view.read(kSuperblockOffset, b.data(), b.size()) && decodeSuperblock(b).has_value();
}

const ExtInode* ext2Class::inode(uint32_t number) const {
    if (!inodeAt_.empty()) {
        if (number >= inodeAt_.size() || inodeAt_[number] == 0)
            return nullptr;
        return &inodes_[inodeAt_[number] - 1];
    }
    auto it = std::lower_bound(inodes_.begin(), inodes_.end(), number,
                               [](const ExtInode& n, uint32_t v) { return n.number < v; });
    return it != inodes_.end() && it->number == number ? &*it : nullptr;
}

void ext2Class::indexInodes() {
    inodeAt_.clear();
    // Inodes are looked up by number for every name; a table by number where the numbers are
    // not too sparse for one (a real volume's used inodes can be spread over millions).
    if (inodes_.empty() || inodes_.back().number > kDenseInodeFactor * inodes_.size() + kDenseInodeSlack)
        return;
    inodeAt_.assign(size_t(inodes_.back().number) + 1, 0);
    for (size_t i = 0; i < inodes_.size(); ++i)
        inodeAt_[inodes_[i].number] = uint32_t(i + 1);
}

ExtInode* ext2Class::findInode(uint32_t number) { return const_cast<ExtInode*>(std::as_const(*this).inode(number)); }

uint64_t ext2Class::groupFirstBlock(uint64_t group) const {
    return uint64_t(super_->firstDataBlock) + group * super_->blocksPerGroup;
}

bool ext2Class::groupHasSuper(uint64_t g) const {
    if (g <= 1 || !super_->sparseSuper())
        return true;
    for (uint64_t base : {3u, 5u, 7u}) {
        uint64_t p = base;
        while (p < g)
            p *= base;
        if (p == g)
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------
// Scan

fs::ScanOutcome ext2Class::scan(const fs::ScanRequest&, const fs::RunControl& given) {
    const fs::RunControl control = fs::withStop(given, stopRequested);
    super_.reset();
    groups_.clear();
    inodes_.clear();
    inodeAt_.clear();
    entries_.clear();
    carved_.clear();
    dirSlots_.clear();
    orphanRef_ = orphanFirst_ = -1;
    blockBitmap_.clear();
    bitmapKnown_.clear();
    copiesOf_.clear();
    journalInodes_.clear();
    cachedGroup_ = UINT64_MAX;
    forgetLastMap();
    dirBlocks_.clear();
    sharedDirBlocks_.clear();
    entryKeys_.clear();
    spareNames_.clear();

    bool stopped = false;
    if (!findSuperblock(control, stopped)) {
        if (stopped)
            return fs::ScanOutcome::aborted("Stopped before an ext superblock was found: the volume was not read");
        return fs::ScanOutcome::notThisFs(kNotExtMessage);
    }
    if (!readGroupDescriptors())
        return fs::ScanOutcome::aborted("The group descriptor table of the ext volume could not be read or places no inode table");

    parseGroups(control, stopped);
    indexInodes();
    entryKeys_.reserve(inodes_.size() + inodes_.size() / 2);
    if (!stopped) {
        readJournal(control);
        forgetLastMap();  // maps as of a transaction read the journal's copies from here on
        inodesFromJournal();
    }
    // A stop during the group pass ends that pass only: the folders among the inodes read
    // so far are still walked (a pass bounded by what was read), so they show in their tree.
    fs::RunControl directories = control;
    if (stopped)
        directories.stop = nullptr;
    bool directoriesStopped = false;
    parseDirectories(directories, directoriesStopped);
    stopped = stopped || directoriesStopped;
    if (!directoriesStopped) {
        directoriesFromJournal();
        nameFromSpares();
    }
    if (!stopped) {
        carveFreeBlocks(control, stopped);
        nameCarvedFiles();
    }
    control.status("clearing vector....");
    dirSlots_.clear();
    dirBlocks_.clear();
    sharedDirBlocks_.clear();
    entryKeys_.clear();
    spareNames_.clear();
    linkParents(control, stopped);
    addCarvedOrphans();
    control.status("filling root entries in  tree....");
    return stopped ? fs::ScanOutcome::stopped() : fs::ScanOutcome::ok();
}

// The group whose superblock belongs at `offset` under the geometry of `s`; nullopt when no
// superblock belongs there (a copy in the journal, say).
static std::optional<uint64_t> superGroupAt(const Superblock& s, uint64_t offset) {
    if (offset == kSuperblockOffset)
        return 0;
    if (offset % s.blockSize)
        return std::nullopt;
    uint64_t block = offset / s.blockSize;
    if (block < s.firstDataBlock || (block - s.firstDataBlock) % s.blocksPerGroup)
        return std::nullopt;
    uint64_t g = (block - s.firstDataBlock) / s.blocksPerGroup;
    if (g == 0 || g >= s.groupCount)
        return std::nullopt;
    return g;
}

bool ext2Class::findSuperblock(const fs::RunControl& control, bool& stopped) {
    std::vector<uint8_t> b(kSuperblockBytes);
    auto decodeAt = [&](uint64_t offset) -> std::optional<Superblock> {
        if (offset + kSuperblockBytes > view_.length() || !view_.read(offset, b.data(), b.size()))
            return std::nullopt;
        return decodeSuperblock(b);
    };
    // A superblock is taken where it belongs; its descriptors follow it.
    auto accept = [&](const Superblock& s, uint64_t offset, uint64_t group) {
        super_ = s;
        superOffset_ = offset;
        superGroup_ = group;
        return true;
    };
    auto tryPlaced = [&](uint64_t offset) {
        auto s = decodeAt(offset);
        if (!s)
            return false;
        auto g = superGroupAt(*s, offset);
        return g && accept(*s, offset, *g);
    };
    // The backups of the groups that keep one, under the geometry of `s`.
    auto tryBackupsOf = [&](const Superblock& s) {
        super_ = s;  // groupFirstBlock and groupHasSuper read the geometry
        for (uint64_t g = 1; g < s.groupCount && g < 1024; ++g) {
            if (!groupHasSuper(g))
                continue;
            uint64_t at = groupFirstBlock(g) * s.blockSize;
            auto c = decodeAt(at);
            if (c && c->blockSize == s.blockSize && superGroupAt(*c, at) == g)
                return accept(*c, at, g);
        }
        super_.reset();
        return false;
    };
    if (tryPlaced(kSuperblockOffset))
        return true;
    // The first backups where mke2fs puts them for each block size.
    for (uint32_t log = 0; log <= 6; ++log) {
        uint64_t bs = 1024ull << log, perGroup = bs * 8, first = log == 0 ? 1 : 0;
        for (uint64_t g : {1u, 3u, 5u, 7u, 9u})
            if (tryPlaced((first + g * perGroup) * bs))
                return true;
    }
    // A volume that carries another file system's signature is that file system: Linux
    // partitions of one type hold XFS or btrfs as often as ext, and reading all of them for a
    // superblock would take hours for nothing.
    if (otherFileSystem())
        return false;
    // Then every 512 bytes of the volume. A superblock found out of place (a copy kept in the
    // journal) still gives the geometry: its backups are tried, else its group's descriptors.
    const uint64_t end = view_.length() == UINT64_MAX ? 0 : view_.length();
    if (end < kSuperblockOffset + kSuperblockBytes)
        return false;
    std::vector<uint8_t> chunk;
    try {
        chunk.resize(kReadPieceBytes + kSuperblockBytes);
    } catch (const std::bad_alloc&) {
        return false;
    }
    control.range(0, int64_t(end >> 20) + 1);
    for (uint64_t at = kSuperblockOffset + 512; at + kSuperblockBytes <= end; at += kReadPieceBytes) {
        if (control.stopped()) {
            stopped = true;
            return false;
        }
        control.position(int64_t(at >> 20));
        size_t n = size_t(std::min<uint64_t>(chunk.size(), end - at));
        view_.read(at, chunk.data(), n);
        for (size_t k = 0; k + kSuperblockBytes <= n && k < kReadPieceBytes; k += 512) {
            if (le16(chunk.data() + k + 0x38) != kSuperMagic)
                continue;
            auto s = decodeSuperblock(Bytes(chunk.data() + k, kSuperblockBytes));
            if (!s)
                continue;
            if (auto g = superGroupAt(*s, at + k))
                return accept(*s, at + k, *g);
            if (tryBackupsOf(*s))
                return true;
            return accept(*s, at + k, s->blockGroupNr < s->groupCount ? s->blockGroupNr : 0);
        }
    }
    return false;
}

bool ext2Class::otherFileSystem() const {
    std::vector<uint8_t> head(4096, 0), btrfs(8, 0);
    view_.read(0, head.data(), head.size());
    view_.read(0x10040, btrfs.data(), btrfs.size());
    Bytes h(head);
    return bytesEqual(h, 0, "XFSB") || bytesEqual(h, 0, "LUKS\xba\xbe") || bytesEqual(h, 3, "NTFS    ") ||
           bytesEqual(h, 3, "EXFAT   ") || bytesEqual(h, 4086, "SWAPSPACE2") || bytesEqual(h, 4086, "SWAP-SPACE") ||
           bytesEqual(h, 512, "LABELONE") || le32(h, 1024) == 0xF2F52010 /* f2fs */ ||
           bytesEqual(Bytes(btrfs), 0, "_BHRfS_M");
}

bool ext2Class::readGroupDescriptors() {
    const Superblock& s = *super_;
    const uint64_t bs = s.blockSize;
    const uint64_t total = uint64_t(s.groupCount) * s.descSize;
    if (total > kMaxDescriptorBytes || total > view_.length())
        return false;
    // Groups that start on the medium; a damaged block count or a cut image claims more.
    const uint64_t onMedium = view_.length() / bs > s.firstDataBlock
                                  ? (view_.length() / bs - s.firstDataBlock + s.blocksPerGroup - 1) / s.blocksPerGroup
                                  : 1;
    const uint64_t tableBlock = groupFirstBlock(superGroup_) + 1;  // the block after the superblock's
    const uint64_t perBlock = bs / s.descSize;
    const uint64_t descBlocks = (total + bs - 1) / bs;
    const bool contiguous = !s.metaBg() || s.firstMetaBg >= descBlocks;
    // A damaged block count claims more groups than the table holds: its end then runs over
    // group 0's own bitmaps and inode table, whose bytes would be taken for descriptors of
    // groups that do not exist (and their "inodes" listed). The table ends before the first of
    // those blocks; groups that start on the medium are kept whatever group 0 says, so one
    // damaged pointer in it cannot cut real groups off. Decided from the first descriptor
    // before the table is read, so such a count costs no memory either.
    if (superGroup_ == 0 && contiguous) {
        std::vector<uint8_t> firstBytes(s.descSize);
        if (view_.read(tableBlock * bs, firstBytes.data(), firstBytes.size()))
            if (auto first = decodeGroupDescriptor(Bytes(firstBytes), s.has64bit())) {
                uint64_t limit = UINT64_MAX;
                for (uint64_t b : {first->blockBitmap, first->inodeBitmap, first->inodeTable})
                    if (b > tableBlock)
                        limit = std::min(limit, b);
                if (limit - tableBlock < descBlocks) {
                    const uint64_t fits = std::max((limit - tableBlock) * perBlock, onMedium);
                    if (fits < s.groupCount)
                        super_->groupCount = uint32_t(fits);
                }
            }
    }
    auto describedGroup = [&](Bytes b) {
        GroupDescriptor gd = decodeGroupDescriptor(b, s.has64bit()).value_or(GroupDescriptor{});
        if (superGroup_ != 0) {
            // A backup copy is as old as the last resize or mkfs: the groups it calls unused
            // have been used since. Every slot and bitmap is read; the slots it calls unused
            // may still hold bytes from before the volume was made, so with checksums there
            // only inodes whose checksum matches are believed.
            if (s.groupChecksums() && s.metadataChecksums())
                gd.doubtfulFrom = gd.flags & kGroupInodeUninit ? 0 : s.inodesPerGroup - std::min(gd.itableUnused, s.inodesPerGroup);
            gd.flags &= uint16_t(~(kGroupInodeUninit | kGroupBlockUninit));
            gd.itableUnused = 0;
        }
        return gd;
    };
    // Where a block of descriptors is: after the superblock's block, or with meta_bg (after
    // the first s_first_meta_bg blocks) in the first group of the meta group it describes.
    auto blockOf = [&](uint64_t i) {
        if (!s.metaBg() || i < s.firstMetaBg)
            return tableBlock + i;
        uint64_t g = i * perBlock;
        return groupFirstBlock(g) + (groupHasSuper(g) ? 1 : 0);
    };
    const uint64_t pieceBlocks = std::max<uint64_t>(1, kReadPieceBytes / bs);
    std::vector<uint8_t> table;
    // Each descriptor of groups [from, to) to `take` until it returns false; false when none
    // could be read. Read a piece at a time: a damaged count can make the table megabytes of
    // other blocks, and one buffer that size costs more than its decoding.
    auto eachDescriptor = [&](uint64_t from, uint64_t to, auto&& take) {
        const uint64_t firstBlock = from * s.descSize / bs, bytesEnd = to * s.descSize;
        const uint64_t blocksEnd = (bytesEnd + bs - 1) / bs;
        table.resize(size_t(std::min(pieceBlocks, blocksEnd - std::min(firstBlock, blocksEnd)) * bs));
        bool anyRead = false;
        for (uint64_t first = firstBlock; first < blocksEnd; first += pieceBlocks) {
            const uint64_t blocks = std::min(pieceBlocks, blocksEnd - first);
            const uint64_t bytes = std::min(blocks * bs, bytesEnd - first * bs);
            const bool together = !s.metaBg() || first + blocks <= s.firstMetaBg;
            bool pieceRead = together && view_.read(blockOf(first) * bs, table.data(), size_t(bytes));
            if (!pieceRead) {
                // Keep what can be read block by block; what cannot reads as zeros.
                std::fill(table.begin(), table.end(), 0);
                for (uint64_t i = 0; i < blocks; ++i) {
                    uint64_t n = std::min<uint64_t>(bs, bytes - i * bs);
                    pieceRead |= view_.read(blockOf(first + i) * bs, table.data() + i * bs, size_t(n));
                }
            }
            anyRead |= pieceRead;
            for (uint64_t at = std::max(from * s.descSize, first * bs) - first * bs; at + s.descSize <= bytes; at += s.descSize)
                if (!take(Bytes(table.data() + at, s.descSize)))
                    return anyRead;
        }
        return anyRead;
    };
    // The descriptors of the first `count` groups into groups_; false when none could be read.
    auto describe = [&](uint64_t count) {
        groups_.clear();
        try {
            groups_.reserve(size_t(count));
        } catch (const std::bad_alloc&) {
            return false;
        }
        bool anyRead = eachDescriptor(0, count, [&](Bytes b) {
            groups_.push_back(describedGroup(b));
            return true;
        });
        if (!anyRead)
            groups_.clear();
        return anyRead;
    };
    // Descriptors that place no inode table on the volume are not this volume's.
    auto places = [&](const GroupDescriptor& g) { return g.inodeTable && g.inodeTable < s.blocksCount; };
    auto placesTable = [&] { return std::any_of(groups_.begin(), groups_.end(), places); };
    // Without flex_bg a group's bitmaps and inode table lie inside the group, so groups past
    // the medium's end (a damaged block count makes them tens of thousands) hold nothing to
    // read; their "descriptors" are other blocks, whose pointers list copies of real inodes
    // as orphans. They are described only when the groups on the medium place no inode table
    // (group 0's descriptor damaged too), where such a pointer may be all that finds one.
    if (!s.flexBg() && view_.length() > 0 && onMedium < s.groupCount && describe(onMedium) && placesTable()) {
        super_->groupCount = uint32_t(onMedium);
        return true;
    }
    // Groups past the medium's end whose inode numbers are past the volume's count hold no
    // inode and no bitmap that can be read, whatever their descriptors say: those are only
    // asked whether one places a table (the volume is read then), not kept.
    const uint64_t numbered = s.inodesPerGroup ? (uint64_t(s.inodesCount) + s.inodesPerGroup - 1) / s.inodesPerGroup
                                               : s.groupCount;
    const uint64_t kept = std::min<uint64_t>(s.groupCount, std::max(onMedium, numbered));
    bool anyRead = describe(kept);
    bool found = placesTable();
    if (kept < s.groupCount) {
        if (!found) {
            // Decoded as they stand: what a backup copy's descriptors would change is not the
            // table's place.
            bool restRead = eachDescriptor(kept, s.groupCount, [&](Bytes b) {
                found = places(decodeGroupDescriptor(b, s.has64bit()).value_or(GroupDescriptor{}));
                return !found;
            });
            if (!anyRead && restRead) {  // the kept ones then read as zeros
                const std::vector<uint8_t> zeros(s.descSize, 0);
                groups_.assign(size_t(kept), describedGroup(Bytes(zeros)));
                anyRead = true;
            }
        }
        super_->groupCount = uint32_t(kept);
    }
    return anyRead && found;
}

void ext2Class::parseGroups(const fs::RunControl& control, bool& stopped) {
    const Superblock& s = *super_;
    const uint64_t bs = s.blockSize, isz = s.inodeSize;
    const uint32_t count = s.groupCount;
    control.range(0, count);
    std::vector<uint8_t> table;
    const bool bitmaps = !s.bigalloc() && (s.blocksCount + 7) / 8 <= kMaxBitmapBytes;
    // Blocks past the medium's end (a damaged block count, a cut image) are not kept: what
    // asks about them hears "unknown".
    const uint64_t bitmapBlocks = std::min<uint64_t>(s.blocksCount, view_.length() / bs);
    if (bitmaps) {
        blockBitmap_.assign(size_t((bitmapBlocks + 7) / 8), 0);
        bitmapKnown_.assign(count, 0);
    }
    const bool checksums = s.groupChecksums();
    const uint64_t mediumEnd = view_.length();  // a read at or past it fails
    std::vector<uint8_t> bm(bitmaps ? bs : 0);
    for (uint32_t g = 0; g < count; ++g) {
        if (control.stopped()) {
            stopped = true;
            return;
        }
        if (control.progress)  // the text only where it is shown: a group can be a few blocks
            control.status(format("parsing group %lld  of %lld ", g + 1, count));
        control.position(g + 1);
        const GroupDescriptor& gd = groups_[g];

        if (bitmaps) {
            // Blocks of groups never initialised are free; a bitmap block outside the volume
            // leaves the group unknown.
            uint64_t first = groupFirstBlock(g);
            uint64_t n = std::min<uint64_t>(s.blocksPerGroup, s.blocksCount - std::min(first, s.blocksCount));
            if (checksums && (gd.flags & kGroupBlockUninit)) {
                bitmapKnown_[g] = 1;
            } else if (gd.blockBitmap && gd.blockBitmap < s.blocksCount && n) {
                if (view_.read(gd.blockBitmap * bs, bm.data(), bm.size())) {
                    bitmapKnown_[g] = 1;
                    const uint64_t kept = std::min(n, bitmapBlocks - std::min(first, bitmapBlocks));
                    uint64_t k = 0;
                    if (first % 8 == 0) {  // whole bytes where the group starts on one
                        std::memcpy(blockBitmap_.data() + first / 8, bm.data(), size_t(kept / 8));
                        k = kept / 8 * 8;
                    }
                    for (; k < kept; ++k)
                        if (bm[k >> 3] & (1u << (k & 7))) {
                            uint64_t blk = first + k;
                            blockBitmap_[blk >> 3] |= uint8_t(1u << (blk & 7));
                        }
                }
            }
        }

        if (checksums && (gd.flags & kGroupInodeUninit))
            continue;  // never used since the volume was made: old disk bytes
        uint64_t used = s.inodesPerGroup;
        if (checksums)
            used -= std::min<uint64_t>(gd.itableUnused, used);
        const uint64_t firstNumber = uint64_t(g) * s.inodesPerGroup + 1;
        if (firstNumber > s.inodesCount)
            break;
        used = std::min<uint64_t>(used, s.inodesCount - firstNumber + 1);
        if (used == 0 || gd.inodeTable == 0 || gd.inodeTable >= s.blocksCount)
            continue;
        const uint64_t tableAt = gd.inodeTable * bs;
        const uint64_t perPiece = std::max<uint64_t>(1, kMaxTableRead / isz);
        for (uint64_t from = 0; from < used; from += perPiece) {
            // Slots past the medium's end (a damaged pointer or count) hold nothing to read.
            if (tableAt + from * isz >= mediumEnd)
                break;
            uint64_t n = std::min(perPiece, used - from);
            table.resize(size_t(n * isz));
            if (!view_.read(tableAt + from * isz, table.data(), table.size())) {
                // Read what can be read, slot by slot, so one bad sector costs one inode.
                for (uint64_t j = 0; j < n; ++j)
                    if (!view_.read(tableAt + (from + j) * isz, table.data() + j * isz, size_t(isz)))
                        std::memset(table.data() + j * isz, 0, size_t(isz));
            }
            for (uint64_t j = 0; j < n; ++j) {
                Bytes slot(table.data() + j * isz, size_t(isz));
                // Most slots are free (mode 0): passed over before the whole slot is decoded.
                const uint16_t mode = le16(slot, 0);
                if (mode == 0 || !validType(mode))
                    continue;
                auto ino = decodeInode(slot);
                if (!ino)
                    continue;
                ExtInode node;
                node.number = uint32_t(firstNumber + from + j);
                if (from + j >= gd.doubtfulFrom && !inodeChecksumMatches(slot, node.number, s.checksumSeed))
                    continue;
                node.slotOffset = tableAt + (from + j) * isz;
                node.mode = ino->mode;
                node.links = ino->links;
                node.flags = ino->flags;
                node.dtime = ino->dtime;
                node.size = ino->size;
                node.atime = ino->atime;
                node.mtime = ino->mtime;
                node.ctime = ino->ctime;
                if (ino->crtime) {
                    node.crtime = *ino->crtime;
                    node.hasCrtime = true;
                }
                node.hasMapping = mappingPresent(*ino);
                if (node.isDirectory() && (node.live() || node.hasMapping))
                    dirSlots_[node.number] = std::vector<uint8_t>(slot.begin(), slot.end());
                inodes_.push_back(node);
            }
        }
    }
}

void ext2Class::parseDirectories(const fs::RunControl& control, bool& stopped) {
    const Superblock& s = *super_;
    const uint32_t count = s.inodesCount;
    control.range(0, count);
    // Every directory inode in inode order, one group at a time as the status shows.
    uint32_t lastGroup = UINT32_MAX;
    for (ExtInode& node : inodes_) {
        if (!node.isDirectory())
            continue;
        auto slot = dirSlots_.find(node.number);
        if (slot == dirSlots_.end())
            continue;
        uint32_t group = (node.number - 1) / s.inodesPerGroup;
        if (group != lastGroup) {
            if (control.stopped()) {
                stopped = true;
                break;
            }
            lastGroup = group;
            long long a = (long long)group * s.inodesPerGroup;
            if (control.progress)
                control.status(format("parsing inode entry %lld  of %lld ", a + 1, count));
            control.position(a + 1);
        }
        walkDirectory(node, slot->second);
    }
    control.status(format("parsed inode entry %lld  of %lld ", count, count));
    control.position(count);
}

void ext2Class::walkDirectory(ExtInode& dir, const std::vector<uint8_t>& slotBytes) {
    const Superblock& s = *super_;
    auto ino = decodeInode(slotBytes);
    if (!ino)
        return;
    if (ino->inlineData()) {
        // Four bytes of parent inode, then records in the rest of i_block and in system.data.
        std::vector<ext::DirEntry> found = decodeDirBlock(Bytes(ino->block + 4, 56), s.typedEntries(), s.inodesCount);
        auto tail = inlineDataTail(slotBytes, ino->extraIsize);
        if (!tail.empty()) {
            auto more = decodeDirBlock(tail, s.typedEntries(), s.inodesCount);
            found.insert(found.end(), more.begin(), more.end());
        }
        addDirEntries(dir, found);
        return;
    }
    uint64_t size = std::min<uint64_t>(ino->size, kMaxDirectoryBytes);
    Snapshot at;
    if (auto j = journalInodes_.find(dir.number); j != journalInodes_.end())
        at = {true, j->second.sequence};
    Mapping m = mapInode(*ino, size, at);
    std::vector<uint8_t> block(s.blockSize);
    const bool hashed = ino->flags & kFlagIndex;
    for (const fs::ContentRun& r : m.runs) {
        if (r.hole)
            continue;
        for (uint64_t off = 0; off + s.blockSize <= r.length; off += s.blockSize) {
            // A damaged map can name one block many times over: its records are this folder's
            // once, and a million reads of it would add nothing.
            const uint64_t fsBlock = (r.volumeOffset + off) / s.blockSize;
            auto [walked, first] = dirBlocks_.try_emplace(fsBlock);
            if (!first && walked->second.dir == dir.number)
                continue;
            const bool root = hashed && (r.fileOffset + off) / s.blockSize == 0;
            // Recorded before it is read: the journal's copies of a block that cannot be read
            // still give this folder its names.
            walked->second = {dir.number, root};
            // A block that another folder's map names too is decoded once more and kept: a
            // damaged table can hold many folders that share one map.
            const uint64_t key = fsBlock << 1 | uint64_t(root);
            if (!first) {
                if (auto kept = sharedDirBlocks_.find(key); kept != sharedDirBlocks_.end()) {
                    addDirEntries(dir, kept->second);
                    continue;
                }
            }
            if (!view_.read(r.volumeOffset + off, block.data(), block.size()))
                continue;
            bool skipSlack = root || isHtreeNode(block);
            auto found = decodeDirBlock(block, s.typedEntries(), s.inodesCount, skipSlack);
            addDirEntries(dir, found);
            if (!first)
                sharedDirBlocks_.emplace(key, std::move(found));
        }
    }
}

void ext2Class::addDirEntries(const ExtInode& dir, const std::vector<ext::DirEntry>& found, bool fromCopy) {
    const Superblock& s = *super_;
    for (const DirEntry& d : found) {
        if (d.inode == 0 || d.inode > s.inodesCount || d.name == "." || d.name == "..")
            continue;
        ExtInode* target = findInode(d.inode);
        ExtEntry e;
        e.name = d.name;
        e.index = d.inode;
        e.parent = dir.number;
        e.fileType = d.fileType;
        // Records of a deleted folder, deleted records and old copies name what was: a live
        // inode they name is another file's now (a rename, or a number reused since), and its
        // live name stands for it.
        bool past = d.deleted || fromCopy || !dir.live();
        if (d.inode == dir.number)
            continue;
        if (past && target && target->live()) {
            // Kept in case no live record names that inode (its own record was damaged).
            if (dir.live())
                spareNames_.push_back(std::move(e));
            continue;
        }
        if (!claimEntry(dir.number, d.inode, d.name))
            continue;
        e.deleted = past || !target || !target->live();
        if (target && s.typedEntries() && d.fileType != 0 && d.fileType != typeOfMode(target->mode))
            e.staleInode = true;
        if (target && !e.staleInode)
            target->named = true;
        entries_.push_back(std::move(e));
    }
}

// True the first time (folder, inode, name) is met: the entry about to be appended is its one.
// Keyed by a hash, with the entries themselves telling apart names whose hashes meet.
bool ext2Class::claimEntry(uint32_t folder, uint32_t inodeNumber, const std::string& name) {
    uint64_t h = std::hash<std::string>{}(name) ^ ((uint64_t(folder) << 32 | inodeNumber) * 0x9E3779B97F4A7C15ull);
    auto [from, to] = entryKeys_.equal_range(h);
    for (auto it = from; it != to; ++it) {
        const ExtEntry& e = entries_[it->second];
        if (e.parent == folder && e.index == inodeNumber && e.name == name)
            return false;
    }
    entryKeys_.emplace(h, entries_.size());
    return true;
}

// Live files that no live record names (a damaged folder block) take a name that a deleted
// record or an older copy of the block still gives them, in the folder it was found in.
void ext2Class::nameFromSpares() {
    for (ExtEntry& e : spareNames_) {
        ExtInode* target = findInode(e.index);
        if (!target || target->named)
            continue;
        if (!claimEntry(e.parent, e.index, e.name))
            continue;
        target->named = true;
        e.deleted = false;
        entries_.push_back(std::move(e));
    }
    spareNames_.clear();
}

// ---------------------------------------------------------------------------------------
// The journal: older copies of metadata blocks

void ext2Class::readJournal(const fs::RunControl& control) {
    const Superblock& s = *super_;
    const ExtInode* jn = s.journalInode ? inode(s.journalInode) : nullptr;
    if (!jn || jn->size < 2ull * s.blockSize)
        return;
    std::vector<uint8_t> slot;
    if (!readSlot(*jn, slot))
        return;
    auto ino = decodeInode(slot);
    if (!ino || ino->inlineData())
        return;
    const uint64_t bs = s.blockSize;
    Mapping m = mapInode(*ino, std::min(jn->size, kMaxJournalBytes), Snapshot{});
    // Volume offset of a journal block, and how many blocks from it on follow it on the volume
    // (to the end of its run).
    struct Place {
        uint64_t at = 0, blocks = 0;
    };
    auto place = [&](uint64_t j) -> std::optional<Place> {
        uint64_t at = j * bs;
        auto it = std::upper_bound(m.runs.begin(), m.runs.end(), at,
                                   [](uint64_t v, const fs::ContentRun& r) { return v < r.fileOffset; });
        if (it == m.runs.begin())
            return std::nullopt;
        --it;
        if (it->hole || at >= it->fileOffset + it->length)
            return std::nullopt;
        return Place{it->volumeOffset + (at - it->fileOffset), (it->fileOffset + it->length - at) / bs};
    };
    auto where = [&](uint64_t j) -> std::optional<uint64_t> {
        auto p = place(j);
        return p ? std::optional<uint64_t>(p->at) : std::nullopt;
    };
    std::vector<uint8_t> block(bs);
    auto first = where(0);
    if (!first || !view_.read(*first, block.data(), block.size()))
        return;
    auto js = decodeJournalSuperblock(block, s.blockSize, std::min(jn->size, kMaxJournalBytes) / bs);
    if (!js)
        return;
    // Every descriptor block of the log, whatever transaction it belongs to: the old ones the
    // journal no longer replays are the interesting ones. Read in pieces of contiguous blocks.
    const uint64_t piece = std::max<uint64_t>(1, kReadPieceBytes / bs);
    // Not zeroed: a piece is read whole or skipped.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[size_t(piece * bs)]);
    for (uint64_t j = js->first; j < js->maxLen;) {
        if (control.stopped())
            return;
        auto at = place(j);
        const uint64_t n = at ? std::clamp<uint64_t>(at->blocks, 1, std::min(piece, js->maxLen - j)) : 1;
        if (!at || !view_.read(at->at, buf.get(), size_t(n * bs))) {
            j += n;
            continue;
        }
        for (uint64_t k = 0; k < n; ++k) {
            Bytes b(buf.get() + k * bs, size_t(bs));
            auto h = decodeJournalHeader(b);
            if (!h || h->type != kJournalDescriptor)
                continue;
            auto tags = decodeDescriptorTags(b, *js);
            for (size_t i = 0; i < tags.size(); ++i) {
                uint64_t d = j + k + 1 + i;
                if (d >= js->maxLen)
                    d = js->first + (d - js->maxLen);  // the log wraps
                auto copyAt = where(d);
                if (!copyAt || tags[i].block >= s.blocksCount)
                    continue;
                auto& list = copiesOf_[tags[i].block];
                if (list.size() < 64)
                    list.push_back({tags[i].block, *copyAt, h->sequence, tags[i].escaped});
            }
        }
        j += n;
    }
}

bool ext2Class::readCopy(const LoggedCopy& c, std::vector<uint8_t>& block) const {
    block.assign(super_->blockSize, 0);
    if (!view_.read(c.volumeOffset, block.data(), block.size()))
        return false;
    if (c.escaped) {
        block[0] = 0xC0;
        block[1] = 0x3B;
        block[2] = 0x39;
        block[3] = 0x98;
    }
    return true;
}

// Deleted inodes whose maps the driver wiped: their last live copy in the journal says what
// they were (size, times, blocks).
void ext2Class::inodesFromJournal() {
    const Superblock& s = *super_;
    if (copiesOf_.empty())
        return;
    const uint64_t bs = s.blockSize, isz = s.inodeSize;
    const uint64_t tableBlocks = (uint64_t(s.inodesPerGroup) * isz + bs - 1) / bs;
    std::vector<std::pair<uint64_t, uint32_t>> tables;  // first block, group
    for (uint32_t g = 0; g < groups_.size(); ++g)
        if (groups_[g].inodeTable)
            tables.push_back({groups_[g].inodeTable, g});
    std::sort(tables.begin(), tables.end());
    std::vector<uint8_t> block;
    for (const auto& [fsBlock, copies] : copiesOf_) {
        auto it = std::upper_bound(tables.begin(), tables.end(), std::make_pair(fsBlock, UINT32_MAX));
        if (it == tables.begin())
            continue;
        --it;
        if (fsBlock >= it->first + tableBlocks)
            continue;
        const uint64_t firstNumber = uint64_t(it->second) * s.inodesPerGroup + (fsBlock - it->first) * (bs / isz) + 1;
        for (const LoggedCopy& c : copies) {
            if (!readCopy(c, block))
                continue;
            for (uint64_t k = 0; k < bs / isz; ++k) {
                uint64_t number = firstNumber + k;
                if (number > s.inodesCount)
                    break;
                ExtInode* cur = findInode(uint32_t(number));
                if (!cur || cur->live() || cur->hasMapping)
                    continue;
                Bytes slot(block.data() + k * isz, size_t(isz));
                auto was = decodeInode(slot);
                if (!was || was->links == 0 || was->dtime != 0 || was->type() != (cur->mode & 0xF000) ||
                    !mappingPresent(*was))
                    continue;
                auto& best = journalInodes_[uint32_t(number)];
                if (!best.slot.empty() && int32_t(c.sequence - best.sequence) <= 0)
                    continue;
                best.slot.assign(slot.begin(), slot.end());
                best.sequence = c.sequence;
            }
        }
    }
    for (auto& [number, j] : journalInodes_) {
        ExtInode* cur = findInode(number);
        auto was = decodeInode(j.slot);
        cur->fromJournal = true;
        cur->hasMapping = true;
        cur->size = was->size;
        cur->atime = was->atime;
        cur->mtime = was->mtime;
        cur->ctime = was->ctime;
        if (was->crtime) {
            cur->crtime = *was->crtime;
            cur->hasCrtime = true;
        }
        if (cur->isDirectory())
            dirSlots_[number] = j.slot;
    }
}

// Names the driver wiped from directory blocks, from older copies of those blocks.
void ext2Class::directoriesFromJournal() {
    const Superblock& s = *super_;
    std::vector<uint8_t> block;
    for (const auto& [fsBlock, copies] : copiesOf_) {
        auto owner = dirBlocks_.find(fsBlock);
        if (owner == dirBlocks_.end())
            continue;
        const ExtInode* dir = inode(owner->second.dir);
        if (!dir)
            continue;
        for (const LoggedCopy& c : copies) {
            if (!readCopy(c, block))
                continue;
            bool skipSlack = owner->second.skipSlack || isHtreeNode(block);
            addDirEntries(*dir, decodeDirBlock(block, s.typedEntries(), s.inodesCount, skipSlack), true);
        }
    }
}

void ext2Class::linkParents(const fs::RunControl& control, bool stopped) {
    const Superblock& s = *super_;
    control.status("Maintaining Parent Child....");
    const int64_t total = int64_t(entries_.size());
    control.range(0, total);
    // Children in the order their records were found: link from the back.
    for (int64_t i = total - 1; i >= 0; --i) {
        int64_t done = total - 1 - i;
        if ((done & 4095) == 0) {
            control.status(format("Maintaining Parent Child for record %lld of %lld....", done, total));
            control.position(done + 1);
        }
        ExtEntry& e = entries_[size_t(i)];
        ExtInode* dir = findInode(e.parent);
        if (!dir)
            continue;
        e.nextSibling = dir->firstChild;
        dir->firstChild = i;
    }

    // Folders not reachable from the root, and inodes no record names, go below ORPHAN_ENTRY.
    // A damaged descriptor can point a group at another group's inode table: the same slots
    // then stand under a second set of numbers. An orphan whose slot is already shown (a
    // reached folder, a named file, an earlier orphan) or the system's is that alias, and is
    // left out.
    auto systemInode = [&](uint32_t number) {
        return number < s.firstIno || std::find(s.systemInodes.begin(), s.systemInodes.end(), number) != s.systemInodes.end();
    };
    std::unordered_set<uint32_t> reached;
    std::unordered_set<uint64_t> shownSlots;
    for (const ExtInode& n : inodes_)
        if ((n.named && !n.isDirectory()) || systemInode(n.number))
            shownSlots.insert(n.slotOffset);
    std::vector<uint32_t> queue;
    auto reach = [&](uint32_t start) {
        if (!reached.insert(start).second)
            return;
        queue.push_back(start);
        while (!queue.empty()) {
            uint32_t d = queue.back();
            queue.pop_back();
            const ExtInode* n = inode(d);
            if (!n)
                continue;
            shownSlots.insert(n->slotOffset);
            size_t guard = 0;
            for (int64_t c = n->firstChild; c >= 0 && guard <= entries_.size(); c = entries_[size_t(c)].nextSibling, ++guard) {
                const ExtEntry& ce = entries_[size_t(c)];
                const ExtInode* cn = inode(ce.index);
                if (cn && cn->isDirectory() && !ce.staleInode && reached.insert(ce.index).second)
                    queue.push_back(ce.index);
            }
        }
    };
    reach(kRootInode);

    std::vector<ExtEntry> orphans;
    auto addOrphan = [&](const ExtInode& n) {
        ExtEntry e;
        e.name = "#" + std::to_string(n.number);
        e.index = n.number;
        e.parent = 0;
        e.deleted = !n.live();
        e.fileType = typeOfMode(n.mode);
        orphans.push_back(std::move(e));
    };
    // Folders holding entries that no reached folder names: first those whose own name sits
    // in no unreached folder (the tops of lost subtrees), then whatever a loop kept out.
    std::unordered_map<uint32_t, std::vector<uint32_t>> namedIn;  // folder inode -> folders naming it
    for (const ExtEntry& e : entries_)
        if (!e.staleInode && e.parent != e.index)
            if (const ExtInode* t = inode(e.index); t && t->isDirectory())
                namedIn[e.index].push_back(e.parent);
    for (int round = 0; round < 2; ++round) {
        for (const ExtInode& n : inodes_) {
            if (!n.isDirectory() || n.firstChild < 0 || n.number == kRootInode || reached.count(n.number))
                continue;
            if (round == 0) {
                bool namedInLostFolder = false;
                if (auto it = namedIn.find(n.number); it != namedIn.end())
                    for (uint32_t p : it->second)
                        if (!reached.count(p) && inode(p))
                            namedInLostFolder = true;
                if (namedInLostFolder)
                    continue;
            }
            if (shownSlots.count(n.slotOffset))
                continue;
            addOrphan(n);
            reach(n.number);
        }
    }
    // After a stop, files of folders not walked yet are not lost: they are left out.
    for (const ExtInode& n : inodes_) {
        if (stopped || n.named || n.isDirectory() || systemInode(n.number) || (n.flags & kFlagEaInode))
            continue;
        if ((n.live() || n.hasMapping) && shownSlots.insert(n.slotOffset).second)
            addOrphan(n);
    }
    if (!orphans.empty()) {
        ExtEntry folder;
        folder.name = kOrphanFolder;
        orphanRef_ = int64_t(entries_.size());
        entries_.push_back(folder);
        for (auto it = orphans.rbegin(); it != orphans.rend(); ++it) {
            entries_.push_back(std::move(*it));
            entries_.back().nextSibling = orphanFirst_;
            orphanFirst_ = int64_t(entries_.size()) - 1;
        }
    }
    control.position(total);
}

// ---------------------------------------------------------------------------------------
// Browsing

std::vector<fs::EntryRecord> ext2Class::fillRoot() {
    std::vector<fs::EntryRecord> out = children(-2);
    if (orphanRef_ >= 0)
        out.push_back({orphanRef_, kOrphanFolder, true, false});
    return out;
}

std::vector<fs::EntryRecord> ext2Class::children(fs::EntryRef folder) {
    std::vector<fs::EntryRecord> out;
    int64_t first = -1;
    if (folder == -2) {  // the root directory
        if (const ExtInode* root = inode(kRootInode))
            first = root->firstChild;
    } else if (folder == orphanRef_ && folder >= 0) {
        first = orphanFirst_;
    } else {
        if (folder < 0 || size_t(folder) >= entries_.size())
            return out;
        const ExtEntry& e = entries_[size_t(folder)];
        if (e.madeFolder) {
            first = e.madeFirst;
        } else {
            const ExtInode* n = inode(e.index);
            if (!n || !n->isDirectory() || e.staleInode)
                return out;
            first = n->firstChild;
        }
    }
    size_t guard = 0;
    for (int64_t c = first; c >= 0 && size_t(c) < entries_.size() && guard <= entries_.size();
         c = entries_[size_t(c)].nextSibling, ++guard) {
        const ExtEntry& e = entries_[size_t(c)];
        const ExtInode* n = e.madeFolder || e.index == 0 ? nullptr : inode(e.index);
        bool dir = n && !e.staleInode ? n->isDirectory() : e.fileType == 2;
        out.push_back({c, e.name, dir, e.deleted});
    }
    return out;
}

std::string ext2Class::fullPath(fs::EntryRef ref) const {
    if (ref < 0 || size_t(ref) >= entries_.size())
        return {};
    // Up through the first live name of each folder.
    std::vector<std::string> parts{entries_[size_t(ref)].name};
    uint32_t dir = entries_[size_t(ref)].parent;
    for (int guard = 0; dir != kRootInode && dir != 0 && guard < 4096; ++guard) {
        const ExtEntry* up = nullptr;
        for (const ExtEntry& e : entries_)
            if (e.index == dir && !e.staleInode && (!up || (up->deleted && !e.deleted)))
                up = &e;
        if (!up)
            break;
        parts.push_back(up->name);
        dir = up->parent;
    }
    std::string out;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it)
        out += (out.empty() ? "" : "/") + *it;
    return out;
}

fs::EntryDescription ext2Class::entryDetails(fs::EntryRef ref) {
    fs::EntryDescription d;
    if (ref < 0 || size_t(ref) >= entries_.size())
        return d;
    const ExtEntry& e = entries_[size_t(ref)];
    d.name = e.name;
    d.deleted = e.deleted;
    if (ref == orphanRef_ || e.madeFolder) {
        d.directory = true;
        d.sizeText = display::sizeText(0);
        return d;
    }
    const ExtInode* n = e.index ? inode(e.index) : nullptr;
    if (!n && e.carved >= 0) {
        d.size = carved_[size_t(e.carved)].size;
        d.sizeText = display::sizeText(d.size);
        return d;
    }
    if (!n || e.staleInode) {
        d.directory = e.fileType == 2;
        d.sizeText = display::sizeText(0);
        return d;
    }
    d.directory = n->isDirectory();
    d.size = d.directory ? 0 : n->size;
    // The driver zeroed the size of what it deleted; the found file's length stands for it.
    if (e.carved >= 0 && !d.directory)
        d.size = carved_[size_t(e.carved)].size;
    // Inodes without room for a creation time give their change time instead, the time the
    // file's inode was last written, which for most files is when it was made.
    d.creation = unixTime(n->hasCrtime ? n->crtime : n->ctime);
    d.access = unixTime(n->atime);
    d.modification = unixTime(n->mtime);
    d.metadataChange = unixTime(n->ctime);
    d.sizeText = display::sizeText(d.size);
    if (d.creation)
        d.creationText = display::unixTimeText(d.creation->seconds);
    d.accessText = display::unixTimeText(n->atime.seconds);
    d.modificationText = display::unixTimeText(n->mtime.seconds);
    d.attributeText = display::extModeText(n->mode);
    return d;
}

// ---------------------------------------------------------------------------------------
// Content

bool ext2Class::readSlot(const ExtInode& node, std::vector<uint8_t>& slot) const {
    if (auto j = journalInodes_.find(node.number); j != journalInodes_.end()) {
        slot = j->second.slot;
        return true;
    }
    slot.assign(super_->inodeSize, 0);
    return view_.read(node.slotOffset, slot.data(), slot.size());
}

bool ext2Class::readMapBlock(uint64_t block, std::vector<uint8_t>& out, Snapshot at) const {
    if (at.journal) {
        // The newest copy logged no later than the inode's: the map as it was then.
        if (auto it = copiesOf_.find(block); it != copiesOf_.end()) {
            const LoggedCopy* best = nullptr;
            for (const LoggedCopy& c : it->second)
                if (int32_t(c.sequence - at.sequence) <= 0 && (!best || int32_t(c.sequence - best->sequence) > 0))
                    best = &c;
            if (best && readCopy(*best, out))
                return true;
        }
    }
    out.assign(super_->blockSize, 0);
    return view_.read(block * super_->blockSize, out.data(), out.size());
}

size_t ext2Class::mapExtents(const Inode& inode, uint64_t capBlocks, std::vector<Extent>& out, Snapshot at) const {
    const Superblock& s = *super_;
    struct Pending {
        uint64_t block;
        uint16_t depth;  // the depth its header must show
    };
    auto root = decodeExtentHeader(Bytes(inode.block, 60));
    if (!root)
        return 0;
    std::vector<Pending> stack;
    std::unordered_set<uint64_t> visited;
    std::vector<uint8_t> node;
    size_t nodes = 0;
    auto take = [&](Bytes b, const ExtentHeader& h) {
        if (h.depth == 0) {
            for (const Extent& x : decodeExtents(b, h)) {
                if (x.logical >= capBlocks || out.size() >= kMaxExtents)
                    continue;
                Extent c = x;
                c.length = uint32_t(std::min<uint64_t>(c.length, capBlocks - c.logical));
                out.push_back(c);
            }
            return;
        }
        auto idx = decodeExtentIndexes(b, h);
        // Depth-first in logical order: push in reverse.
        for (auto it = idx.rbegin(); it != idx.rend(); ++it)
            if (it->logical < capBlocks && it->child < s.blocksCount)
                stack.push_back({it->child, uint16_t(h.depth - 1)});
    };
    take(Bytes(inode.block, 60), *root);
    while (!stack.empty() && out.size() < kMaxExtents) {
        Pending p = stack.back();
        stack.pop_back();
        if (!visited.insert(p.block).second)
            continue;  // a node met twice: the tree loops
        if (!readMapBlock(p.block, node, at))
            continue;
        auto h = decodeExtentHeader(node);
        // Each level must sit exactly one below its parent.
        if (!h || h->depth != p.depth)
            continue;
        ++nodes;
        take(node, *h);
    }
    return nodes;
}

size_t ext2Class::mapBlocks(const Inode& inode, uint64_t capBlocks, std::vector<Extent>& out, Snapshot at) const {
    const Superblock& s = *super_;
    const uint64_t per = s.blockSize / 4;
    std::unordered_set<uint64_t> visited;
    // Blocks [lb, lb + count) at pb on: the last extent grown where they follow it.
    auto add = [&](uint64_t lb, uint32_t pb, uint64_t count) {
        if (!pb || lb >= capBlocks || out.size() >= kMaxExtents)
            return;
        count = std::min(count, capBlocks - lb);
        if (!out.empty()) {
            Extent& last = out.back();
            if (!last.uninitialised && uint64_t(last.logical) + last.length == lb && last.start + last.length == pb) {
                const uint64_t more = std::min<uint64_t>(count, UINT32_MAX - last.length);
                last.length += uint32_t(more);
                lb += more;
                pb += uint32_t(more);
                count -= more;
                if (count == 0)
                    return;
            }
        }
        out.push_back({uint32_t(lb), uint32_t(count), pb, false});
    };
    for (int i = 0; i < 12; ++i)
        add(uint64_t(i), le32(inode.block + 4 * i), 1);
    // An indirect block of `level` 1 holds data pointers, of level 2 pointers to level 1 ...
    size_t nodes = 0;
    // The first pointer from `k` on that may not be a hole (zero): eight pointers a test.
    auto pastHoles = [](const uint8_t* pointers, uint64_t k, uint64_t n) {
        while (k + 8 <= n && zeroWords(pointers + 4 * k, 32))
            k += 8;
        return k;
    };
    // Recursive through itself, not a std::function: most files have no map block at all, and
    // this runs for every file listed, described and saved.
    auto walk = [&](auto& self, uint32_t ptr, int level, uint64_t firstLogical) -> void {
        uint64_t span = 1;
        for (int l = 1; l < level; ++l)
            span *= per;
        if (firstLogical >= capBlocks)
            return;
        if (ptr == 0 || ptr >= s.blocksCount || !visited.insert(ptr).second)
            return;  // a hole, a pointer off the volume, or a block already used as a map
        std::vector<uint8_t> b;
        if (!readMapBlock(ptr, b, at))
            return;
        ++nodes;
        if (level == 1) {
            // Data pointers, mostly runs of consecutive blocks: a run at a time.
            const uint64_t n = std::min<uint64_t>(per, capBlocks - firstLogical);
            for (uint64_t k = 0; k < n;) {
                const uint32_t p = le32(b.data() + 4 * k);
                if (!p) {  // a hole, often the rest of the block
                    k = pastHoles(b.data(), k + 1, n);
                    continue;
                }
                uint64_t run = 1;
                while (k + run < n && le32(b.data() + 4 * (k + run)) == uint64_t(p) + run)
                    ++run;
                add(firstLogical + k, p, run);
                k += run;
            }
            return;
        }
        for (uint64_t k = 0; k < per;) {
            uint64_t lb = firstLogical + k * span;
            if (lb >= capBlocks)
                break;
            if (const uint32_t p = le32(b.data() + 4 * k)) {
                self(self, p, level - 1, lb);
                ++k;
            } else {
                k = pastHoles(b.data(), k + 1, per);
            }
        }
    };
    uint64_t logical = 12, span = per;
    for (int level = 1; level <= 3; ++level) {
        walk(walk, le32(inode.block + 4 * (11 + level)), level, logical);
        logical += span;
        span *= per;
    }
    return nodes;
}

ext2Class::Mapping ext2Class::mapInode(const Inode& inode, uint64_t size, Snapshot at) const {
    MapKey key;
    std::memcpy(key.block, inode.block, sizeof key.block);
    key.extents = inode.usesExtents();
    key.size = size;
    key.journal = at.journal;
    key.sequence = at.journal ? at.sequence : 0;
    {
        std::lock_guard lock(mapMutex_);
        if (lastMap_ && lastMap_->first == key)
            return lastMap_->second;
    }
    Mapping m = mapInodeFresh(inode, size, at);
    std::lock_guard lock(mapMutex_);
    lastMap_.emplace(key, m);
    return m;
}

void ext2Class::forgetLastMap() {
    std::lock_guard lock(mapMutex_);
    lastMap_.reset();
}

ext2Class::Mapping ext2Class::mapInodeFresh(const Inode& inode, uint64_t size, Snapshot at) const {
    const Superblock& s = *super_;
    const uint64_t bs = s.blockSize;
    // Logical block numbers are 32-bit.
    const uint64_t capBlocks = std::min<uint64_t>(size / bs + (size % bs ? 1 : 0), UINT32_MAX);
    std::vector<Extent> ex;
    Mapping m;
    if (inode.usesExtents())
        m.blocksUsed = mapExtents(inode, capBlocks, ex, at);
    else
        m.blocksUsed = mapBlocks(inode, capBlocks, ex, at);
    // Block maps come in logical order, and so do the extents of most trees.
    auto byLogical = [](const Extent& a, const Extent& b) { return a.logical < b.logical; };
    if (!std::is_sorted(ex.begin(), ex.end(), byLogical))
        std::sort(ex.begin(), ex.end(), byLogical);
    uint64_t next = 0;  // first logical block not yet covered
    for (const Extent& x : ex) {
        uint64_t from = std::max<uint64_t>(x.logical, next);
        uint64_t end = uint64_t(x.logical) + x.length;
        if (from >= end)
            continue;  // overlaps what an earlier extent already gave
        next = end;
        uint64_t phys = x.start + (from - x.logical);
        uint64_t count = end - from;
        m.blocksUsed += count;
        fs::ContentRun r;
        r.fileOffset = from * bs;
        r.length = count * bs;
        if (x.uninitialised) {
            r.hole = true;
            m.runs.push_back(r);
            continue;
        }
        // Blocks off the volume (or past what it says it has) are left out and counted, as
        // far as they hold the file's bytes.
        auto fileBytes = [&](uint64_t lo, uint64_t hi) { return std::min(hi, size) - std::min(lo, size); };
        uint64_t limit = std::min<uint64_t>(s.blocksCount, view_.length() / bs);
        if (phys >= limit) {
            m.outsideBytes += fileBytes(r.fileOffset, r.fileOffset + r.length);
            continue;
        }
        if (phys + count > limit) {
            uint64_t inside = limit - phys;
            m.outsideBytes += fileBytes(r.fileOffset + inside * bs, r.fileOffset + r.length);
            count = inside;
            r.length = count * bs;
        }
        r.volumeOffset = phys * bs;
        m.any = true;
        if (!m.runs.empty()) {
            fs::ContentRun& last = m.runs.back();
            if (!last.hole && last.fileOffset + last.length == r.fileOffset &&
                last.volumeOffset + last.length == r.volumeOffset) {
                last.length += r.length;
                continue;
            }
        }
        m.runs.push_back(r);
    }
    // Counted bytes past the file's end are not the file's.
    while (!m.runs.empty() && m.runs.back().fileOffset >= size)
        m.runs.pop_back();
    if (!m.runs.empty()) {
        fs::ContentRun& last = m.runs.back();
        if (last.fileOffset + last.length > size)
            last.length = size - last.fileOffset;
    }
    return m;
}

bool ext2Class::contentTrusted(const ExtEntry& e, const ExtInode* n) const {
    return n && !e.staleInode && !n->isDirectory() && ((n->mode & 0xF000) == 0x8000 || (n->mode & 0xF000) == 0xA000);
}

std::optional<std::vector<uint8_t>> ext2Class::inodeHeldContent(const ExtInode& node, const std::vector<uint8_t>& slot,
                                                                const Inode& ino) const {
    if (ino.inlineData()) {
        std::vector<uint8_t> data(ino.block, ino.block + 60);
        auto tail = inlineDataTail(slot, ino.extraIsize);
        data.insert(data.end(), tail.begin(), tail.end());
        data.resize(size_t(std::min<uint64_t>(data.size(), node.size)));
        return data;
    }
    if ((node.mode & 0xF000) == 0xA000 && node.size < 60 && ownBlocks(ino, super_->blockSize) == 0) {
        // A fast symlink keeps its target in the block map's place (and uses no block).
        return std::vector<uint8_t>(ino.block, ino.block + node.size);
    }
    return std::nullopt;
}

std::optional<fs::ContentLayout> ext2Class::contentLayout(fs::EntryRef ref) { return layoutOf(ref, nullptr); }

std::optional<fs::ContentLayout> ext2Class::layoutOf(fs::EntryRef ref, std::string* why) {
    auto fail = [&](const char* reason) -> std::optional<fs::ContentLayout> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    if (!super_ || ref < 0 || size_t(ref) >= entries_.size())
        return fail("no such entry");
    const ExtEntry& e = entries_[size_t(ref)];
    if (e.carved >= 0)
        return carvedLayout(e);
    const ExtInode* n = inode(e.index);
    if (!contentTrusted(e, n))
        return fail("not a file");
    std::vector<uint8_t> slot;
    readSlot(*n, slot);
    auto ino = decodeInode(slot);
    if (!ino || inodeHeldContent(*n, slot, *ino))
        return fail("its content is in its inode");
    Snapshot at;
    if (auto j = journalInodes_.find(n->number); j != journalInodes_.end())
        at = {true, j->second.sequence};
    Mapping m = mapInode(*ino, n->size, at);
    if (!n->live() && !m.any)
        return fail("deleted, and its blocks are no longer mapped: the content is not recoverable from metadata");
    if (n->fromJournal) {
        // What an old copy says is offered only while it is whole and its blocks are free:
        // a map that lost blocks, or blocks given to another file since, would be wrong bytes.
        uint64_t expected = ownBlocks(*ino, super_->blockSize);
        if (ino->blocks && m.blocksUsed != expected && n->size <= UINT32_MAX * uint64_t(super_->blockSize))
            return fail("deleted, and the journal's copy of its block map is incomplete");
        for (const fs::ContentRun& r : m.runs)
            if (!r.hole && rangeAllocated(r.volumeOffset, r.length).value_or(true))
                return fail("deleted, and its blocks are in use by other files now");
    }
    fs::ContentLayout layout;
    layout.size = n->size;
    layout.validBytes = n->size;
    layout.runs = std::move(m.runs);
    layout.outsideBytes = m.outsideBytes;
    return layout;
}

fs::SaveOutcome ext2Class::saveFile(int fd, fs::EntryRef ref, const fs::RunControl& control) {
    fs::SaveOutcome r;
    if (!super_ || ref < 0 || size_t(ref) >= entries_.size()) {
        r.error = "no such entry";
        return r;
    }
    const ExtEntry& e = entries_[size_t(ref)];
    if (e.carved >= 0) {
        auto layout = carvedLayout(e);
        if (!layout) {
            r.error = "no such entry";
            return r;
        }
        return fs::writeContent(fd, view_, *layout, fs::withStop(control, stopRequested));
    }
    const ExtInode* n = inode(e.index);
    if (!n || e.staleInode) {
        r.error = "its inode now belongs to another file: the content is not recoverable from metadata";
        return r;
    }
    if (n->isDirectory()) {
        r.error = "a folder";
        return r;
    }
    if (!contentTrusted(e, n)) {
        r.error = "a device, socket or FIFO holds no data";
        return r;
    }
    std::vector<uint8_t> slot;
    bool slotRead = readSlot(*n, slot);
    auto ino = decodeInode(slot);
    if (ino) {
        if (auto held = inodeHeldContent(*n, slot, *ino)) {
            if (!fs::writeAllAt(fd, held->data(), held->size(), 0) || ::ftruncate(fd, off_t(held->size())) != 0) {
                r.error = std::string("write failed: ") + std::strerror(errno);
                return r;
            }
            r.ok = true;
            r.bytes = held->size();
            r.unreadableBytes = slotRead ? 0 : held->size();
            return r;
        }
    }
    auto layout = layoutOf(ref, &r.error);
    if (!layout)
        return r;
    return fs::writeContent(fd, view_, *layout, fs::withStop(control, stopRequested));
}

std::optional<bool> ext2Class::rangeAllocated(uint64_t offset, uint64_t length) {
    if (!super_ || length == 0 || super_->bigalloc() || offset + length < offset)
        return std::nullopt;
    const Superblock& s = *super_;
    const uint64_t bs = s.blockSize;
    const uint64_t first = offset / bs, last = (offset + length - 1) / bs;
    if (last >= s.blocksCount)
        return std::nullopt;
    // Blocks before the first group (the boot block of 1 KiB volumes) are the volume's own.
    if (first < s.firstDataBlock)
        return true;
    for (uint64_t b = first; b <= last;) {
        const uint64_t g = (b - s.firstDataBlock) / s.blocksPerGroup;
        const uint64_t groupStart = groupFirstBlock(g);
        const uint64_t end = std::min(last + 1, groupStart + s.blocksPerGroup);
        if (g >= groups_.size())
            return std::nullopt;
        if (!blockBitmap_.empty()) {
            if (!bitmapKnown_[g] || last >= uint64_t(blockBitmap_.size()) * 8)
                return std::nullopt;
            for (uint64_t k = b; k < end; ++k)
                if (blockBitmap_[k >> 3] & (1u << (k & 7)))
                    return true;
        } else {
            // Volumes too large to keep every bitmap: one group's bitmap at a time.
            if (cachedGroup_ != g) {
                const GroupDescriptor& gd = groups_[g];
                cachedBitmap_.assign(bs, 0);
                if (!(s.groupChecksums() && (gd.flags & kGroupBlockUninit))) {
                    if (!gd.blockBitmap || gd.blockBitmap >= s.blocksCount ||
                        !view_.read(gd.blockBitmap * bs, cachedBitmap_.data(), cachedBitmap_.size())) {
                        cachedGroup_ = UINT64_MAX;
                        return std::nullopt;
                    }
                }
                cachedGroup_ = g;
            }
            for (uint64_t k = b - groupStart; k < end - groupStart; ++k)
                if (cachedBitmap_[k >> 3] & (1u << (k & 7)))
                    return true;
        }
        b = end;
    }
    return false;
}

} // namespace velmora
