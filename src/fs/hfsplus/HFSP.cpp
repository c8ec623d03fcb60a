/*
 * Reads an HFS+ volume into one flat table of catalog entries, deleted ones included, and answers
 * tree, detail and layout queries from that table. scan drives the work: it decodes the volume
 * header, then reads the extents overflow tree so that forks longer than their inline extents can
 * be followed. It then walks the live catalog's leaf chain and, outside Standard mode, sweeps the
 * raw volume and the slack inside nodes for old records. After that, folder threads rebuild lost
 * folders, link entries are matched to targets in the private folders, and linkParents builds the
 * child lists, the top-level list and an orphan folder. The query methods only read this state, so
 * they are meaningful only after a scan; reset clears it all at the start of each scan.
 */
#include "fs/hfsplus/HFSP.h"

#include "fs/common/DisplayFormats.h"
#include "fs/hfsplus/HfsNames.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace velmora::fs {

using namespace hfsplus;

namespace {

// "\0\0\0\0HFS+ Private Data": the folder that holds the files hard links refer to.
bool isPrivateDataName(const std::vector<uint16_t>& name) {
    // Each 16-bit unit of the name is compared with the ASCII text widened, so a match is exactly
    // four zero units followed by these 17 characters; any other length fails at once.
    static const char* text = "HFS+ Private Data";
    size_t n = std::strlen(text);
    if (name.size() != 4 + n)
        return false;
    for (size_t i = 0; i < 4; ++i)
        if (name[i] != 0)
            return false;
    for (size_t i = 0; i < n; ++i)
        if (name[4 + i] != uint16_t(text[i]))
            return false;
    return true;
}

// ".HFS+ Private Directory Data\r": the folder that holds the folders of directory links.
bool isPrivateDirectoryName(const std::vector<uint16_t>& name) {
    static const char* text = ".HFS+ Private Directory Data\r";
    size_t n = std::strlen(text);
    // The whole name must match unit for unit, including the leading dot and the trailing carriage
    // return.
    if (name.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (name[i] != uint16_t(text[i]))
            return false;
    return true;
}

std::optional<UnixTime> hfsTime(uint32_t t) {
    // A zero stamp yields no time instead of the converted zero date; any other value becomes Unix
    // seconds with zero nanoseconds.
    if (t == 0)
        return std::nullopt;  // never set
    return UnixTime{display::hfsTimeToUnix(t), 0};
}

// Rounds up: ceilDiv(5000, 4096) is 0 + 1... rather 1 + 1 = 2, while ceilDiv(8192, 4096) is
// exactly 2.
uint64_t ceilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

} // namespace

HFSP::HFSP(const VolumeView& view) : view_(view) {}

bool HFSP::probe(const VolumeView& view) {
    // Only the header bytes at their fixed offset are read; a failed read counts the same as a
    // header that does not decode.
    std::vector<uint8_t> b(kVolumeHeaderBytes);
    if (!view.read(kVolumeHeaderOffset, b.data(), b.size()))
        return false;
    return decodeVolumeHeader(b).has_value();
}

void HFSP::reset() {
    // Every field goes back to its empty value, with -1 meaning no orphan folder and 0 meaning no
    // private folder; scan calls this first so a second scan on the same object starts clean.
    header_.reset();
    overflow_.clear();
    catalog_.reset();
    entries_.clear();
    byCnid_.clear();
    kids_.clear();
    top_.clear();
    orphan_ = -1;
    privateFolder_ = 0;
    privateDirFolder_ = 0;
    threads_.clear();
    liveCatalog_ = false;
    overflowRead_ = false;
    scannedNodes_ = 0;
    allocation_.reset();
    allocationBits_.clear();
    allocationLoaded_ = false;
}

bool HFSP::readHeader(std::string* why) {
    // why must be non-null, since every failure writes it. On success header_ holds the header
    // that the later read and scan steps dereference without checking.
    if (!view_.valid()) {
        *why = "no reader";
        return false;
    }
    std::vector<uint8_t> b(kVolumeHeaderBytes);
    if (!view_.read(kVolumeHeaderOffset, b.data(), b.size())) {
        *why = "the volume header cannot be read";
        return false;
    }
    header_ = decodeVolumeHeader(b, why);
    return header_.has_value();
}

void HFSP::readExtentsTree(const RunControl& control) {
    const VolumeHeader& h = *header_;
    // The extents file never has overflow extents of its own.
    auto ext = gatherExtents(h.extentsFile.extents, kExtentsFileId, 0, {}, h.extentsFile.totalBlocks);
    // Fills overflow_, keyed by file id, fork type and start block. It first follows the leaf
    // chain from firstLeafNode along forward links, and falls back to every in-use height-1 leaf
    // not yet seen when the chain breaks or yields fewer records than the tree header counts.
    BTreeFile tree;
    if (!tree.open(ForkReader(view_, h.blockSize, ext)))
        return;  // no overflow extents: files with more than eight extents end short
    // Set only once the tree opens, so it records whether overflow extents were available at all.
    overflowRead_ = true;
    std::vector<uint8_t> node;
    // Visited nodes in a set: a damaged header may claim billions of nodes.
    std::unordered_set<uint32_t> seen;
    control.range(0, tree.nodeCount());
    uint64_t leafRecords = 0;
    // Each adjacent pair of record offsets brackets one record; undecodable records are skipped, a
    // repeated key overwrites the earlier extents, and once kMaxOverflowRecords keys are held
    // nothing more is stored.
    auto addRecords = [&](const NodeDescriptor& d) {
        leafRecords += d.numRecords;
        auto offsets = recordOffsets(node, d.numRecords);
        for (size_t i = 0; i + 1 < offsets.size(); ++i) {
            auto r = decodeExtentLeafRecord(node, offsets[i], offsets[i + 1]);
            if (r && overflow_.size() < kMaxOverflowRecords)
                overflow_[{r->first.fileId, r->first.forkType, r->first.startBlock}] = r->second;
        }
    };
    uint32_t n = tree.header().firstLeafNode;
    bool chainWhole = true;
    for (uint32_t step = 0; n != 0; ++step) {
        if (control.stopped())
            return;
        control.position(step);
        // A node number past the node count, one already visited (insert returns false on a loop),
        // or an unreadable node ends the chain walk as broken.
        auto d = n < tree.nodeCount() && seen.insert(n).second && tree.readNode(n, node)
                     ? decodeNodeDescriptor(node)
                     : std::nullopt;
        if (!d || d->kind != kLeafNode) {
            chainWhole = false;
            break;
        }
        addRecords(*d);
        n = d->fLink;
    }
    // A whole chain that produced at least the header's leaf record count needs no full node
    // sweep.
    if (chainWhole && leafRecords >= tree.header().leafRecords)
        return;
    // A broken chain: the used leaf nodes it did not reach.
    for (uint32_t k = 1; k < tree.nodeCount() && !control.stopped(); ++k) {
        if (seen.count(k) || !tree.inUse(k) || !tree.readNode(k, node))
            continue;
        auto d = decodeNodeDescriptor(node);
        if (d->kind == kLeafNode && d->height == 1)
            addRecords(*d);
    }
}

// Walks the catalog fork's extents in order, summing their byte lengths to get the offset within
// the fork. Example: block size 4096, node size 8192, extents (100, 4 blocks) then (500, 4
// blocks); offset 500*4096 falls in the second extent at fork offset 16384, which is node 2.
// Offsets not on a node boundary, outside the fork, or past the node count give nothing.
std::optional<uint32_t> HFSP::catalogNodeAt(uint64_t volumeOffset) const {
    if (!catalog_)
        return std::nullopt;
    const ForkReader& f = catalog_->fork();
    uint64_t forkAt = 0;
    uint64_t bs = header_->blockSize;
    for (const Extent& e : f.extents()) {
        uint64_t start = uint64_t(e.startBlock) * bs, len = uint64_t(e.blockCount) * bs;
        if (volumeOffset >= start && volumeOffset - start < len) {
            uint64_t at = forkAt + (volumeOffset - start);
            if (at % catalog_->nodeSize() != 0)
                return std::nullopt;
            uint64_t n = at / catalog_->nodeSize();
            return n < catalog_->nodeCount() ? std::optional<uint32_t>(uint32_t(n)) : std::nullopt;
        }
        forkAt += len;
    }
    return std::nullopt;
}

bool HFSP::addRecord(const CatalogKey& key, const CatalogRecord& rec, uint64_t nodeOffset, uint32_t recordOffset,
                     bool deleted) {
    // For a thread the key's parent id is the folder's own CNID and the record's id is the
    // folder's parent, so threads_ maps a folder CNID to its parent and name, which is how
    // rebuildFoldersFromThreads reads it. Returns true only when an entry was stored.
    if (rec.type == kFolderThread && key.name.empty() && !rec.threadName.empty()) {
        // A folder's thread names it and its parent; it can stand in for a lost folder record.
        auto [it, added] = threads_.try_emplace(key.parentId, Thread{rec.id, rec.threadName, deleted});
        // A live thread replaces a deleted one already held; otherwise the first one met is kept.
        if (!added && it->second.deleted && !deleted)
            it->second = Thread{rec.id, rec.threadName, deleted};
        return false;
    }
    if (rec.type != kFolderRecord && rec.type != kFileRecord)
        return false;
    // Records without a name, with id 0, or with a reserved id below kFirstUserId other than the
    // root folder are dropped.
    if (key.name.empty() || rec.id == 0 || (rec.id < kFirstUserId && rec.id != kRootFolderId))
        return false;
    auto known = byCnid_.find(rec.id);
    if (known != byCnid_.end()) {
        // A live record wins over any old copy, whichever was met first; among old copies,
        // one that still knows where the data lies replaces one that does not.
        HfsEntry& old = entries_[size_t(known->second)];
        // A live entry is never replaced, so the first live copy of a CNID wins. Example: a
        // deleted file copy whose first extent has 0 blocks is replaced by a later deleted copy
        // whose first extent has blocks, but not the other way round.
        bool better = old.deleted && !deleted;
        better = better || (old.deleted && deleted && old.type == rec.type && rec.type == kFileRecord &&
                            old.extents[0].blockCount == 0 && rec.dataFork.extents[0].blockCount != 0);
        if (!better)
            return false;
    }
    // The cap is checked before the replacement below, so once the table is full even better
    // copies are refused.
    if (entries_.size() >= kMaxEntries)
        return false;
    HfsEntry e;
    e.type = uint16_t(rec.type);
    e.parentId = key.parentId;
    e.cnid = rec.id;
    e.rawName = key.name;
    e.name = displayName(key.name.data(), key.name.size());
    e.nodeOffset = nodeOffset;
    e.recordOffset = recordOffset;
    e.createDate = rec.createDate;
    e.contentModDate = rec.contentModDate;
    e.attributeModDate = rec.attributeModDate;
    e.accessDate = rec.accessDate;
    e.fileMode = rec.fileMode;
    e.deleted = deleted;
    if (rec.type == kFileRecord) {
        e.size = rec.dataFork.logicalSize;
        e.totalBlocks = rec.dataFork.totalBlocks;
        e.extents = rec.dataFork.extents;
        // For hard and directory links the special field carries the link number that
        // resolveHardLinks matches against iNode and dir_ names.
        if (rec.isHardLink() || rec.isDirectoryLink()) {
            e.linkInode = rec.special;
            e.directoryLink = rec.isDirectoryLink();
        }
    }
    // A replacement keeps the entry's index, so byCnid_ stays valid; the private-folder check
    // below runs only for a new CNID.
    if (known != byCnid_.end()) {
        entries_[size_t(known->second)] = std::move(e);
        return true;
    }
    // Only live folders directly under the root can become the private folders.
    if (e.type == kFolderRecord && e.parentId == kRootFolderId && !deleted) {
        if (isPrivateDataName(e.rawName))
            privateFolder_ = e.cnid;
        else if (isPrivateDirectoryName(e.rawName))
            privateDirFolder_ = e.cnid;
    }
    byCnid_[e.cnid] = int64_t(entries_.size());
    entries_.push_back(std::move(e));
    return true;
}

void HFSP::addLeafRecords(const std::vector<uint8_t>& node, uint64_t nodeOffset, bool listedLive, bool strict,
                          bool scanSlack) {
    // Decodes one leaf node and passes each record to addRecord, as live when listedLive is set;
    // strict goes to key decoding. With scanSlack it also searches the free space between the last
    // offset and the offset table for old records.
    Bytes b(node);
    auto d = decodeNodeDescriptor(b);
    if (!d)
        return;
    auto offsets = recordOffsets(b, d->numRecords);
    // The table at the node's end holds numRecords + 1 two-byte offsets: a 4096-byte node with 3
    // records has its table from 4088. The min keeps an oversized count from wrapping below zero.
    size_t tableStart = node.size() - std::min(node.size(), (size_t(d->numRecords) + 1) * 2);
    size_t slackFrom = kNodeDescriptorBytes;
    if (!offsets.empty()) {
        for (size_t i = 0; i + 1 < offsets.size(); ++i) {
            auto key = decodeCatalogKey(b, offsets[i], offsets[i + 1], strict);
            if (!key)
                continue;
            auto rec = decodeCatalogRecord(b, key->dataOffset, offsets[i + 1]);
            if (rec)
                addRecord(*key, *rec, nodeOffset, offsets[i], !listedLive);
        }
        // The last offset in the table is where free space begins, so slack is searched from
        // there.
        slackFrom = offsets.back();
    }
    if (!scanSlack)
        return;
    // Records removed from a node leave their bytes in its unused space; a record that parses
    // whole there, with a key exactly as long as its name, is an old copy.
    for (size_t at = slackFrom + (slackFrom & 1); at + 8 <= tableStart;) {
        auto key = decodeCatalogKey(b, at, tableStart, true);
        std::optional<CatalogRecord> rec;
        if (key)
            rec = decodeCatalogRecord(b, key->dataOffset, tableStart);
        // An empty key name marks a thread record; only folder threads with an id and a name are
        // kept, and any other empty-named record is discarded.
        if (rec && key->name.empty()) {
            // An old folder thread: it may name a deleted folder whose record is gone.
            if (rec->type == kFolderThread && rec->id != 0 && !rec->threadName.empty()) {
                addRecord(*key, *rec, nodeOffset, uint32_t(at), true);
                // Skips the ten bytes before the name plus two bytes per name unit, landing just
                // past the thread.
                at = key->dataOffset + 10 + 2 * rec->threadName.size();
                continue;
            }
            rec.reset();
        }
        // A file copy is accepted only if its logical size fits its allocated blocks: with
        // 4096-byte blocks, 3 blocks allow up to 12288 bytes. Folders need no such check, and an
        // accepted record is skipped by its fixed size.
        if (rec && (rec->type == kFolderRecord || rec->type == kFileRecord) &&
            (rec->type == kFolderRecord ||
             rec->dataFork.logicalSize <= uint64_t(rec->dataFork.totalBlocks) * header_->blockSize)) {
            addRecord(*key, *rec, nodeOffset, uint32_t(at), true);
            at = key->dataOffset + (rec->type == kFolderRecord ? kFolderRecordBytes : kFileRecordBytes);
            continue;
        }
        at += 2;
    }
}

bool HFSP::readCatalogNodes(const RunControl& control) {
    // Opens the catalog through its fork, including overflow extents, so readExtentsTree must run
    // first. The tree is stored in catalog_ and every leaf record is added as live. Returns false
    // only when the tree cannot be opened; a stop after that still returns true.
    const VolumeHeader& h = *header_;
    uint64_t cap = h.catalogFile.totalBlocks;
    auto ext = gatherExtents(h.catalogFile.extents, kCatalogFileId, 0, overflow_, cap);
    BTreeFile tree;
    if (!tree.open(ForkReader(view_, h.blockSize, ext)))
        return false;
    catalog_ = std::move(tree);
    const BTreeFile& cat = *catalog_;
    std::vector<uint8_t> node;
    std::unordered_set<uint32_t> seen;
    control.range(0, cat.nodeCount());
    uint64_t leafRecords = 0;
    uint32_t n = cat.header().firstLeafNode;
    bool chainWhole = true;
    for (uint32_t step = 0; n != 0; ++step) {
        if (control.stopped())
            return true;
        if (n >= cat.nodeCount() || !seen.insert(n).second) {
            chainWhole = false;
            break;
        }
        control.position(step);
        auto d = cat.readNode(n, node) ? decodeNodeDescriptor(node) : std::nullopt;
        if (!d || d->kind != kLeafNode) {
            chainWhole = false;
            break;
        }
        leafRecords += d->numRecords;
        // A node whose volume offset cannot be mapped is recorded at offset 0.
        addLeafRecords(node, cat.nodeVolumeOffset(n).value_or(0), true, false, false);
        n = d->fLink;
    }
    // A broken chain: the leaf nodes it did not reach are still in the file, marked used.
    if (!chainWhole || leafRecords == 0 || leafRecords < cat.header().leafRecords) {
        for (uint32_t k = 1; k < cat.nodeCount(); ++k) {
            if (control.stopped())
                return true;
            if (seen.count(k) || !cat.inUse(k) || !cat.readNode(k, node))
                continue;
            auto d = decodeNodeDescriptor(node);
            if (d->kind == kLeafNode && d->height == 1)
                addLeafRecords(node, cat.nodeVolumeOffset(k).value_or(0), true, false, false);
        }
    }
    return true;
}

void HFSP::scanCatalogNodes(const RunControl& control) {
    // Sweeps the whole volume for anything shaped like a catalog leaf node, with slack scanning
    // on. Without a live catalog every record found counts as live; with one, only records in
    // nodes it maps and marks in use do, and the rest are deleted copies.
    const VolumeHeader& h = *header_;
    // Node sizes to try where the catalog does not say: the usual ones first.
    std::vector<uint32_t> sizes;
    if (catalog_)
        sizes.push_back(catalog_->nodeSize());
    else
        sizes = {4096, 8192, 512, 1024, 2048, 16384, 32768};
    uint32_t smallest = *std::min_element(sizes.begin(), sizes.end());
    uint32_t largest = *std::max_element(sizes.begin(), sizes.end());
    // Example: 4096-byte blocks and 8192-byte nodes give a step of 4096; 512-byte blocks give 512.
    uint64_t step = std::min<uint64_t>(smallest, h.blockSize);
    // Bounded by both the reader's length and the header's block count, whichever is smaller.
    uint64_t volumeBytes = std::min<uint64_t>(view_.length(), uint64_t(h.totalBlocks) * h.blockSize);

    // The other B-trees hold leaf nodes too; they are not catalog nodes.
    std::vector<std::pair<uint64_t, uint64_t>> skip;
    for (const ForkData* f : {&h.extentsFile, &h.attributesFile, &h.allocationFile, &h.startupFile})
        for (const Extent& e : f->extents)
            if (e.blockCount)
                skip.emplace_back(uint64_t(e.startBlock) * h.blockSize, uint64_t(e.blockCount) * h.blockSize);
    auto skipped = [&](uint64_t at) {
        for (auto& [s, l] : skip)
            if (at >= s && at - s < l)
                return true;
        return false;
    };

    // Large chunks for a large volume; a small one is read in small chunks, whose buffer costs
    // less than the reading. Where chunks end does not change what is found.
    const uint64_t kChunk = volumeBytes > (16u << 20) ? 8u << 20 : 64u << 10;
    // The extra largest-node bytes let a node that starts before the chunk's end be read whole
    // from the same buffer.
    std::vector<uint8_t> chunk(size_t(std::min(kChunk, volumeBytes) + largest));  // no larger than the volume
    std::vector<uint8_t> node;
    control.range(0, int64_t(volumeBytes / step));
    // A node found near a chunk's end is read whole (the chunk has room for the largest
    // node past its end); the next chunk starts where that node ends.
    for (uint64_t base = 0; base < volumeBytes;) {
        if (control.stopped())
            return;
        control.position(int64_t(base / step));
        // The final chunk is shorter, and have marks how many bytes are real.
        size_t have = size_t(std::min<uint64_t>(chunk.size(), volumeBytes - base));
        view_.read(base, chunk.data(), have);  // unreadable parts read as zeros and match nothing
        uint64_t at = 0;
        // Candidates start only within the first kChunk bytes; the overhang holds node contents
        // only. base then advances by at, which is past kChunk when a node crossed the boundary.
        while (at < kChunk && base + at < volumeBytes) {
            const uint8_t* p = chunk.data() + at;
            uint64_t where = base + at;
            // A leaf node: kind -1, height 1, a record count, then the first record right
            // after the descriptor (the last two bytes of the node say 14).
            if (at + kNodeDescriptorBytes > have || p[8] != 0xFF || p[9] != 1 || be16(p + 10) == 0 ||
                skipped(where)) {
                at += step;
                continue;
            }
            size_t count = be16(p + 10);
            uint32_t found = 0;
            for (uint32_t s : sizes) {
                // A size fits when the node lies within the bytes read, its count + 1 offsets fit
                // after the descriptor, and its last two bytes (the first offset) equal the
                // descriptor size. Example: 10 records need 22 bytes, within 512 - 14.
                if (at + s <= have && count * 2 + 2 <= s - kNodeDescriptorBytes &&
                    be16(p + s - 2) == kNodeDescriptorBytes) {
                    found = s;
                    break;
                }
            }
            if (!found) {
                at += step;
                continue;
            }
            node.assign(p, p + found);
            ++scannedNodes_;
            auto n = catalogNodeAt(where);
            bool live = liveCatalog_ && n && catalog_->inUse(*n);
            addLeafRecords(node, where, live || !liveCatalog_, true, true);
            // Jumps past the accepted node, never by less than one step.
            at += std::max<uint64_t>(found, step);
        }
        base += at;
    }
}

void HFSP::rebuildFoldersFromThreads() {
    // New folders are appended and looked at in turn, so a lost chain of folders comes back
    // whole; each thread is used once at most.
    for (size_t i = 0; i < entries_.size() && entries_.size() < kMaxEntries; ++i) {
        uint32_t parent = entries_[i].parentId;
        // Parent ids up to the root's own, and parents already in the table, need nothing.
        if (parent <= kRootFolderId || byCnid_.count(parent))
            continue;
        auto t = threads_.find(parent);
        if (t == threads_.end())
            continue;
        HfsEntry f;
        f.type = kFolderRecord;
        f.cnid = parent;
        f.parentId = t->second.parentId;
        f.rawName = t->second.name;
        f.name = displayName(f.rawName.data(), f.rawName.size());
        f.deleted = t->second.deleted;
        threads_.erase(t);
        byCnid_[f.cnid] = int64_t(entries_.size());
        entries_.push_back(std::move(f));
    }
}

void HFSP::resolveHardLinks() {
    // Files that hard links share are "iNode<n>" in the private data folder, folders are
    // "dir_<n>" in the private directory folder; <n> is the number the link records.
    std::unordered_map<uint32_t, int64_t> files, folders;
    auto number = [](const std::string& name, const std::string& prefix) -> std::optional<uint32_t> {
        // Accepts the prefix followed by 1 to 10 digits: "iNode1234" gives 1234, while "iNode",
        // "iNode12a" and "iNode4294967296" give nothing. With a repeated number the later entry
        // wins.
        if (name.size() <= prefix.size() || name.size() > prefix.size() + 10 || name.compare(0, prefix.size(), prefix))
            return std::nullopt;
        uint64_t n = 0;
        for (size_t k = prefix.size(); k < name.size(); ++k) {
            if (name[k] < '0' || name[k] > '9')
                return std::nullopt;
            n = n * 10 + uint64_t(name[k] - '0');
        }
        return n <= UINT32_MAX ? std::optional<uint32_t>(uint32_t(n)) : std::nullopt;
    };
    for (size_t i = 0; i < entries_.size(); ++i) {
        const HfsEntry& e = entries_[i];
        if (e.deleted || !e.parentId)
            continue;
        if (e.parentId == privateFolder_ && e.type == kFileRecord) {
            if (auto n = number(e.name, "iNode"))
                files[*n] = int64_t(i);
        } else if (e.parentId == privateDirFolder_ && e.isFolder()) {
            if (auto n = number(e.name, "dir_"))
                folders[*n] = int64_t(i);
        }
    }
    for (HfsEntry& e : entries_) {
        if (!e.linkInode)
            continue;
        auto& targets = e.directoryLink ? folders : files;
        if (auto it = targets.find(e.linkInode); it != targets.end())
            e.linkTarget = it->second;
    }
}

void HFSP::linkParents(const RunControl& control) {
    // Classifies each entry by walking its parents upward and caching results in state, so each
    // chain is walked once. TopLevel entries sit under the root, Hangs entries under a known
    // folder, Orphan marks a missing or non-folder parent or a loop's cut point, and Hidden is the
    // root entry itself.
    control.status(kLinking);
    size_t count = entries_.size();
    control.range(0, int64_t(count));
    kids_.assign(count, {});
    top_.clear();
    enum : uint8_t { Unknown, Hangs, TopLevel, Orphan, Hidden };
    std::vector<uint8_t> state(count, Unknown);
    std::vector<uint8_t> onPath(count, 0);
    std::vector<int64_t> path;
    // Gives -1 when the parent CNID is unknown, is the entry itself, or names a file rather than a
    // folder.
    auto parentIndex = [&](size_t i) -> int64_t {
        auto it = byCnid_.find(entries_[i].parentId);
        if (it == byCnid_.end() || size_t(it->second) == i || !entries_[size_t(it->second)].isFolder())
            return -1;
        return it->second;
    };
    for (size_t i = 0; i < count; ++i) {
        if (i % 4096 == 0 || i + 1 == count) {
            control.status("Maintaining Parent Child for record " + std::to_string(i) + " of " +
                           std::to_string(count) + "....");
            control.position(int64_t(i) + 1);
        }
        if (entries_[i].cnid == kRootFolderId) {
            state[i] = Hidden;  // the root folder is ROOT itself
            continue;
        }
        size_t cur = i;
        path.clear();
        // Loop example: A's parent is B and B's parent is A. Starting from A, the walk pushes A
        // and B, returns to A and finds it on the path, so A becomes Orphan and B hangs under it.
        while (state[cur] == Unknown) {
            if (onPath[cur]) {
                state[cur] = Orphan;  // a loop of parents: cut it here
                break;
            }
            onPath[cur] = 1;
            path.push_back(int64_t(cur));
            if (entries_[cur].parentId == kRootFolderId) {
                state[cur] = TopLevel;
                break;
            }
            int64_t p = parentIndex(cur);
            if (p < 0 || entries_[size_t(p)].cnid == kRootFolderId) {
                state[cur] = p < 0 ? Orphan : TopLevel;
                break;
            }
            cur = size_t(p);
        }
        // Every entry left on the path hangs under the next one up, whose state is now known.
        for (int64_t k : path) {
            onPath[size_t(k)] = 0;
            if (state[size_t(k)] == Unknown)
                state[size_t(k)] = Hangs;
        }
    }
    std::vector<int64_t> orphans;
    for (size_t i = 0; i < count; ++i) {
        switch (state[i]) {
        case TopLevel: top_.push_back(int64_t(i)); break;
        case Hangs: kids_[size_t(parentIndex(i))].push_back(int64_t(i)); break;
        case Orphan: orphans.push_back(int64_t(i)); break;
        default: break;
        }
    }
    // The orphan folder takes a CNID one above the largest so it collides with no entry. Its child
    // list is pushed onto kids_ so kids_ stays index-aligned with entries_, and it is marked
    // synthetic so entryDetails returns only name and kind.
    if (!orphans.empty()) {
        uint32_t largest = 0;
        for (const HfsEntry& e : entries_)
            largest = std::max(largest, e.cnid);
        HfsEntry o;
        o.type = kFolderRecord;
        o.parentId = kRootFolderId;
        o.cnid = largest + 1;
        o.name = kOrphanName;
        o.synthetic = true;
        orphan_ = int64_t(entries_.size());
        entries_.push_back(std::move(o));
        kids_.push_back(std::move(orphans));
        top_.push_back(orphan_);
    }
    // The first-child / next-sibling links, for whoever walks the table itself.
    auto chain = [&](const std::vector<int64_t>& list) {
        for (size_t k = 0; k < list.size(); ++k)
            entries_[size_t(list[k])].nextSibling = k + 1 < list.size() ? list[k + 1] : -1;
    };
    for (size_t i = 0; i < entries_.size(); ++i) {
        entries_[i].firstChild = kids_[i].empty() ? -1 : kids_[i].front();
        chain(kids_[i]);
    }
    chain(top_);
}

ScanOutcome HFSP::scan(const ScanRequest& request, const RunControl& given) {
    // readExtentsTree must run before the catalog and allocation forks are gathered, since both
    // may need overflow extents. liveCatalog_ must be set before scanCatalogNodes, which uses it
    // to tell live records from deleted ones.
    RunControl control = withStop(given, stopRequested);
    reset();
    mode_ = request.mode;
    std::string why;
    // The status line gets the usual text; the outcome says why.
    auto abort = [&]() {
        control.status(kWorkAborted);
        return ScanOutcome::aborted(why);
    };
    if (!readHeader(&why)) {
        // The node scans step by the block size; without a sound one they cannot start.
        if (request.mode != RecoveryMode::Standard && why.find("block size") != std::string::npos)
            control.status(kBadBlockSize);
        return abort();
    }
    const VolumeHeader& h = *header_;
    readExtentsTree(control);
    liveCatalog_ = readCatalogNodes(control);
    if (!control.stopped() && request.mode != RecoveryMode::Standard)
        scanCatalogNodes(control);
    // The scan fails only if no catalog opened and no entry was found anywhere.
    if (!liveCatalog_ && entries_.empty() && !control.stopped()) {
        why = request.mode == RecoveryMode::Standard ? "the catalog B-tree header node is not valid"
                                                     : "no catalog records found";
        return abort();
    }
    {
        uint64_t cap = h.allocationFile.totalBlocks;
        allocation_.emplace(view_, h.blockSize,
                            gatherExtents(h.allocationFile.extents, kAllocationFileId, 0, overflow_, cap));
    }
    rebuildFoldersFromThreads();
    resolveHardLinks();
    // The stop state is taken first; linking runs on a control built from the pause, progress and
    // dialog parts only, so the tables are finished and the entries found so far can be browsed
    // even after a stop.
    bool stopped = control.stopped();
    linkParents(RunControl{nullptr, control.pause, control.progress, control.dialogs});
    if (stopped)
        return ScanOutcome::stopped();
    control.status(kWorkDone);
    return ScanOutcome::ok();
}

std::optional<EntryRef> HFSP::findCnid(uint32_t cnid) const {
    // The reference returned is the entry's index in the table.
    auto it = byCnid_.find(cnid);
    return it == byCnid_.end() ? std::nullopt : std::optional<EntryRef>(it->second);
}

std::vector<EntryRecord> HFSP::records(const std::vector<int64_t>& refs) const {
    std::vector<EntryRecord> out;
    out.reserve(refs.size());
    for (int64_t r : refs) {
        const HfsEntry& e = entries_[size_t(r)];
        out.push_back({r, e.name, e.showsAsFolder(), e.deleted});
    }
    return out;
}

std::vector<EntryRecord> HFSP::fillRoot() { return records(top_); }

std::vector<EntryRecord> HFSP::children(EntryRef folder) {
    // The bound is kids_, which linkParents keeps the same size as entries_.
    if (folder < 0 || size_t(folder) >= kids_.size())
        return {};
    const HfsEntry& e = entries_[size_t(folder)];
    // A directory link lists the folder it stands for.
    if (e.showsAsFolder() && !e.isFolder())
        return records(kids_[size_t(e.linkTarget)]);
    return records(kids_[size_t(folder)]);
}

// Follows a link one step to the entry whose content it shares; other entries stand for
// themselves. Out-of-range references give null.
const HfsEntry* HFSP::contentEntry(EntryRef ref) const {
    if (ref < 0 || size_t(ref) >= entries_.size())
        return nullptr;
    const HfsEntry* e = &entries_[size_t(ref)];
    if (e->linkTarget >= 0)
        e = &entries_[size_t(e->linkTarget)];
    return e;
}

EntryDescription HFSP::entryDetails(EntryRef ref) {
    EntryDescription d;
    if (ref < 0 || size_t(ref) >= entries_.size())
        return d;
    const HfsEntry& e = entries_[size_t(ref)];
    d.name = e.name;
    d.directory = e.showsAsFolder();
    d.deleted = e.deleted;
    if (e.synthetic)
        return d;
    // A hard link shows the file it stands for.
    const HfsEntry& c = *contentEntry(ref);
    d.size = d.directory ? 0 : c.size;
    d.creation = hfsTime(c.createDate);
    d.access = hfsTime(c.accessDate);
    d.modification = hfsTime(c.contentModDate);
    d.metadataChange = hfsTime(c.attributeModDate);
    d.sizeText = display::sizeText(d.size);
    d.creationText = display::hfsTimeText(c.createDate);
    d.accessText = display::hfsTimeText(c.accessDate);
    d.modificationText = display::hfsTimeText(c.contentModDate);
    d.attributeText = display::hfsModeText(c.fileMode);
    return d;
}

std::optional<ContentLayout> HFSP::contentLayout(EntryRef ref) {
    // The extents are capped at the blocks the size needs: size 10000 with 4096-byte blocks caps
    // at min(totalBlocks, 3).
    const HfsEntry* e = contentEntry(ref);
    if (!e || e->type != kFileRecord || !header_)
        return std::nullopt;  // folders, and links to folders
    uint64_t bs = header_->blockSize;
    ContentLayout layout;
    layout.size = e->size;
    uint64_t cap = std::min<uint64_t>(e->totalBlocks, ceilDiv(e->size, bs));
    // Deleted records no longer own overflow records: those may belong to a new file now.
    static const OverflowMap none;
    auto extents = gatherExtents(e->extents, e->cnid, 0, e->deleted ? none : overflow_, cap);
    uint64_t at = 0;
    for (const Extent& x : extents) {
        if (at >= e->size)
            break;
        // Example: size 10000, extents of 2 and then 5 blocks of 4096; the first run is 8192
        // bytes, the second min(20480, 1808) = 1808.
        uint64_t len = std::min<uint64_t>(uint64_t(x.blockCount) * bs, e->size - at);
        uint64_t from = uint64_t(x.startBlock) * bs;
        // Block 0 holds the boot blocks and the volume header, never file data.
        if (x.startBlock == 0 || from >= view_.length()) {
            layout.outsideBytes += len;
        } else {
            // An extent running past the reader's end is split: the part inside becomes a run and
            // the rest counts as outside.
            uint64_t inside = std::min(len, view_.length() - from);
            layout.runs.push_back({at, inside, from, false});
            layout.outsideBytes += len - inside;
        }
        at += len;
    }
    // What no extent covers reads as zeros and is not the file's data.
    if (at < e->size)
        layout.outsideBytes += e->size - at;
    return layout;
}

std::optional<bool> HFSP::rangeAllocated(uint64_t offset, uint64_t length) {
    // Tells whether any block touched by the byte range is marked used in the allocation bitmap.
    // It gives nothing when no bitmap exists, the length is zero, the end overflows, or the range
    // passes the last block.
    if (!header_ || !allocation_ || length == 0 || allocation_->length() == 0)
        return std::nullopt;
    uint64_t bs = header_->blockSize;
    uint64_t first = offset / bs;
    // Example: block size 4096, offset 4000, length 200 gives first 0 and last 4199 / 4096 = 1, so
    // blocks 0 and 1 are tested.
    uint64_t last = (offset + length - 1) / bs;
    if (offset + length < offset || last >= header_->totalBlocks)
        return std::nullopt;
    // The bitmap is loaded once and kept when it is at most 64 MiB (512M blocks) and the
    // allocation fork is long enough; a failed read leaves it empty and the piecewise path below
    // is used.
    if (!allocationLoaded_) {
        allocationLoaded_ = true;
        constexpr uint64_t kMaxHeldBits = 64ull << 20;
        const uint64_t want = (uint64_t(header_->totalBlocks) + 7) / 8;
        if (want <= kMaxHeldBits && want <= allocation_->length()) {
            allocationBits_.resize(size_t(want));
            if (!allocation_->read(0, allocationBits_.data(), allocationBits_.size()))
                allocationBits_.clear();
        }
    }
    if (!allocationBits_.empty()) {
        for (uint64_t b = first; b <= last; ++b)
            if ((allocationBits_[size_t(b / 8)] >> (7 - b % 8)) & 1)
                return true;
        return false;
    }
    std::vector<uint8_t> bits(4096);
    // Reads up to 4096 bytes from the byte holding b, stopping at the byte holding last. Bits
    // before b are skipped and the first block past last ends the search as unused.
    for (uint64_t b = first; b <= last;) {
        uint64_t byte = b / 8;
        uint64_t bytes = std::min<uint64_t>(bits.size(), last / 8 - byte + 1);
        if (!allocation_->read(byte, bits.data(), size_t(bytes)))
            return std::nullopt;
        for (uint64_t k = 0; k < bytes * 8; ++k) {
            uint64_t blk = byte * 8 + k;
            if (blk < b)
                continue;
            if (blk > last)
                return false;
            if ((bits[size_t(k / 8)] >> (7 - k % 8)) & 1)
                return true;
        }
        b = (byte + bytes) * 8;
    }
    return false;
}

} // namespace velmora::fs
