/*
 * Fat64Class is the exFAT parser behind VolumeParser, keeping every entry set it finds in the flat
 * `entries` vector, where record 0 is the root. A standard scan resets state with attach, decodes
 * the main or backup boot sector, follows the root's cluster chain, walks live folders before
 * deleted ones through walkDirectory, and links firstChild/nextSibling lists for browsing. An
 * advanced scan first runs findCandidates, which searches the volume for FAT copies and heap
 * starts and keeps them in search_; scanAdvanced then builds a geometry from the chosen ones,
 * searches the heap for checksummed entry sets and gives each set a parent by the folder whose
 * clusters hold it. A file's clusters come from its FAT chain or, when that cannot be trusted,
 * from contiguous clusters steered by the allocation bitmap; FAT pages are cached under fatMutex_.
 */
#include "fs/common/CopyContents.h"
#include "fs/common/PieceScan.h"
#include "fs/exfat/Fat64Class.h"

#include "fs/common/DisplayFormats.h"

#include <algorithm>
#include <cstdio>
#include <new>

namespace velmora::fs {

using namespace exfat;

namespace {

// The FAT is read in pages of 64 KiB, 16384 four-byte entries each.
constexpr uint64_t kFatPageBytes = 64 * 1024;
constexpr size_t kMaxFatPages = 256;            // 16 MiB of FAT kept in memory at most
// The bound addRecord and scanForEntries keep to.
constexpr size_t kMaxRecords = size_t(1) << 23; // entry sets kept at most
constexpr size_t kMaxExtents = size_t(1) << 22; // fragments of one file or folder at most
constexpr uint64_t kMaxBitmapBytes = 64ull << 20;

} // namespace

const std::vector<std::string>& Fat64Class::fsNames() {
    static const std::vector<std::string> names = {"fat64", "exfat"};
    return names;
}

// A throwaway parser on the view: true when the main or a backup boot sector decodes. The empty
// run control shows no message.
bool Fat64Class::probe(const VolumeView& view) {
    Fat64Class p(view);
    return p.readBootSector(RunControl{});
}

Fat64Class::Fat64Class(const VolumeView& view) : view_(view) {}

// Clears what an earlier scan or search left. search_, searched_ and driveFormatted_ are not
// touched, so scanAdvanced can call this and still use the search it ran before. The page cache is
// cleared under the lock nextCluster takes around it.
void Fat64Class::attach() {
    entries.clear();
    boot = {};
    bootValid = false;
    usedBackupBoot = false;
    bitmapPosition = 0;
    lookupCounter = 0;
    rootExtents_.clear();
    walkedClusters_.clear();
    liveFolders_.clear();
    deletedFolders_.clear();
    bitmap_.clear();
    bitmapSeen_ = false;
    advanced_ = false;
    haveFat_ = false;
    std::lock_guard lock(fatMutex_);
    fatPages_.clear();
}

bool Fat64Class::readBootSector(const RunControl& control) {
    bootValid = false;
    uint8_t sector[512];
    bool readable = view_.read(0, sector, sizeof sector);
    if (readable && decodeBootSector(Bytes(sector, sizeof sector), boot) == BootCheck::Ok) {
        bootValid = true;
        return true;
    }
    // The backup boot sector is sector 12 of its own sector size.
    for (unsigned shift = 9; shift <= 12; ++shift) {
        ExFatBootSector backup;
        if (view_.read(uint64_t(12) << shift, sector, sizeof sector) &&
            decodeBootSector(Bytes(sector, sizeof sector), backup) == BootCheck::Ok &&
            backup.bytesPerSectorShift == shift) {
            boot = backup;
            bootValid = usedBackupBoot = true;
            return true;
        }
    }
    // The message is shown only when sector 0 could not be read; a readable but invalid sector
    // gives none.
    if (!readable)
        control.message(kCantRead);
    return false;
}

uint32_t Fat64Class::nextCluster(uint32_t cluster) {
    ++lookupCounter;
    // End of chain when the volume was formatted (chains are not followed), without geometry, in
    // an advanced scan that has no FAT copy, or for a cluster outside the heap. lookupCounter
    // counts every call.
    if (driveFormatted_ || !bootValid || (advanced_ && !haveFat_) || !boot.validCluster(cluster))
        return kEndOfChain;
    // Cluster c's entry is 4c bytes into the FAT; e.g. cluster 10 is byte 40, in page 0.
    uint64_t at = boot.fatOffset + uint64_t(cluster) * 4;
    // An entry past the FAT's recorded length is not in the FAT.
    if (boot.fatLengthSectors && uint64_t(cluster) * 4 + 4 > uint64_t(boot.fatLengthSectors)
                                                                 << boot.bytesPerSectorShift)
        return kEndOfChain;
    uint64_t page = at / kFatPageBytes;
    std::lock_guard lock(fatMutex_);
    auto it = fatPages_.find(page);
    if (it == fatPages_.end()) {
        // A full cache is dropped as a whole, not page by page.
        if (fatPages_.size() >= kMaxFatPages)
            fatPages_.clear();
        std::vector<uint8_t> bytes(kFatPageBytes);
        view_.read(page * kFatPageBytes, bytes.data(),
                   bytes.size()); // what cannot be read is zeros: a free entry
        it = fatPages_.emplace(page, std::move(bytes)).first;
    }
    // The entry's offset is a multiple of 4 and so is the page size, so all four bytes lie in this
    // page.
    return le32(it->second.data() + (at % kFatPageBytes));
}

// Up to `clusters` clusters along the FAT chain, merged into extents where they follow one
// another; `complete` is true only when all of them were gathered.
std::vector<Fat64Class::Extent> Fat64Class::chainExtents(uint32_t first, uint64_t clusters, bool& complete) {
    std::vector<Extent> out;
    complete = false;
    uint32_t c = first;
    // Brent's cycle check: a looping chain ends at the first repeat it notices.
    uint32_t mark = first;
    uint64_t power = 1, steps = 0;
    for (uint64_t n = 0; n < clusters;) {
        // Free entries, end-of-chain and out-of-range values all end the walk as incomplete.
        if (!boot.validCluster(c))
            return out;
        if (!out.empty() && out.back().cluster + out.back().count == c)
            ++out.back().count;
        else if (out.size() < kMaxExtents)
            out.push_back({c, 1});
        else
            return out;
        // Leaves before the next lookup, so the FAT entry of the last cluster needed is never
        // read.
        if (++n == clusters)
            break;
        c = nextCluster(c);
        if (c == mark)
            return out;
        if (++steps == power) {
            mark = c;
            power *= 2;
            steps = 0;
        }
    }
    complete = true;
    return out;
}

// Bit c − 2 of the bitmap; false when no bitmap is loaded, so without a bitmap every cluster
// counts as free.
bool Fat64Class::clusterInUse(uint32_t cluster) const {
    uint64_t bit = uint64_t(cluster) - kFirstCluster;
    return cluster >= kFirstCluster && bit / 8 < bitmap_.size() &&
           (bitmap_[size_t(bit / 8)] >> (bit % 8)) & 1;
}

// Takes clusters upward from `first`, optionally passing over clusters in use; e.g. first 100, 3
// needed, 101 in use: {100,1},{102,2}.
std::vector<Fat64Class::Extent> Fat64Class::contiguousExtents(uint32_t first, uint64_t clusters,
                                                              bool skipInUse) {
    std::vector<Extent> out;
    uint64_t taken = 0;
    for (uint64_t c = first; taken < clusters && boot.validCluster(c); ++c) {
        // The first cluster is where the file began whatever holds it now.
        if (skipInUse && c != first && clusterInUse(uint32_t(c)))
            continue;
        if (!out.empty() && out.back().cluster + out.back().count == c)
            ++out.back().count;
        else if (out.size() < kMaxExtents)
            out.push_back({uint32_t(c), 1});
        else
            break;
        ++taken;
    }
    return out;
}

std::vector<Fat64Class::Extent> Fat64Class::clusterExtents(const ExFatEntry& e, uint64_t bytes,
                                                           uint64_t& missing) {
    // Rounded up to whole clusters: 10000 bytes with 4 KiB clusters need 3. `missing` starts as
    // the whole count, so an early return reports everything as missing.
    uint64_t needed = bytes / boot.clusterBytes + (bytes % boot.clusterBytes != 0);
    needed = std::min<uint64_t>(needed, boot.clusterCount);
    missing = needed;
    if (needed == 0 || !boot.validCluster(e.firstCluster))
        return {};
    std::vector<Extent> out;
    if (e.noFatChain() || driveFormatted_) {
        out = contiguousExtents(e.firstCluster, needed, false);
    } else {
        bool complete = false;
        out = chainExtents(e.firstCluster, needed, complete);
        if (e.deleted() || e.inDeletedFolder) {
            // A deleted file's chain is trusted only while it is whole and none of its
            // clusters has been taken again; otherwise the drivers freed it and the file is
            // read on from its first cluster over the clusters that are free now.
            bool reusable = complete;
            for (const Extent& x : out)
                for (uint64_t k = 0; reusable && k < x.count; ++k)
                    reusable = !clusterInUse(uint32_t(x.cluster + k));
            // Clusters in use are passed over only when a bitmap was loaded; without one the run
            // from the first cluster is taken as it is.
            if (!reusable)
                out = contiguousExtents(e.firstCluster, needed, !bitmap_.empty());
        } else if (advanced_ && !complete) {
            // The FAT the search found does not hold this chain (zeroed or not this volume's):
            // most files were written in one piece.
            out = contiguousExtents(e.firstCluster, needed, false);
        }
    }
    uint64_t got = 0;
    for (const Extent& x : out)
        got += x.count;
    // The clusters asked for that neither chain nor run could give.
    missing = needed - std::min(got, needed);
    return out;
}

// One bit per cluster: e.g. 261888 clusters need 32736 bytes. Any limit exceeded, missing cluster
// or failed read leaves bitmap_ empty, which turns off the in-use checks and rangeAllocated;
// bitmapPosition is set only on success.
void Fat64Class::loadBitmap(const ExFatEntry& bitmapEntry) {
    uint64_t needBytes = (uint64_t(boot.clusterCount) + 7) / 8;
    if (needBytes > kMaxBitmapBytes || bitmapEntry.dataLength < needBytes)
        return;
    uint64_t missing = 0;
    auto extents = clusterExtents(bitmapEntry, needBytes, missing);
    if (missing)
        return;
    std::vector<uint8_t> bits;
    try {
        bits.resize(size_t(needBytes));
    } catch (const std::bad_alloc&) {
        return;
    }
    uint64_t done = 0;
    for (const Extent& x : extents) {
        uint64_t n = std::min<uint64_t>(x.count * boot.clusterBytes, needBytes - done);
        if (!view_.read(boot.clusterPosition(x.cluster), bits.data() + done, size_t(n)))
            return; // an unreadable bitmap is no bitmap: nothing is skipped
        done += n;
    }
    bitmapPosition = boot.clusterPosition(bitmapEntry.firstCluster);
    bitmap_ = std::move(bits);
}

// The root's chain, capped at the largest directory (65536 clusters of 4 KiB) or only its first
// cluster on a formatted volume. Succeeds when the chain gave an extent and the root's first
// cluster reads; the buffer is only a read test.
bool Fat64Class::readRootDirectory() {
    if (!bootValid)
        return false;
    bool complete = false;
    uint64_t cap = kMaxDirectoryBytes / boot.clusterBytes;
    rootExtents_ = chainExtents(boot.rootCluster, driveFormatted_ ? 1 : std::max<uint64_t>(cap, 1), complete);
    std::vector<uint8_t> first;
    try {
        first.resize(boot.clusterBytes);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return !rootExtents_.empty() &&
           view_.read(boot.clusterPosition(boot.rootCluster), first.data(), first.size());
}

// The record's index is its place in `entries`; a set found inside a deleted folder inherits the
// mark. Folders are queued for walkRoot. Past kMaxRecords records are dropped without notice.
void Fat64Class::addRecord(ExFatEntry e, uint32_t parent) {
    if (entries.size() >= kMaxRecords)
        return;
    e.parent = parent;
    e.index = uint32_t(entries.size());
    e.firstChild = e.nextSibling = 0;
    e.inDeletedFolder = parent != 0 && (entries[parent].deleted() || entries[parent].inDeletedFolder);
    if (e.name.empty())
        e.name = "NONAME" + std::to_string(e.index);
    if (e.directory())
        (e.deleted() || e.inDeletedFolder ? deletedFolders_ : liveFolders_).push_back(e.index);
    entries.push_back(std::move(e));
}

// Reads the folder cluster by cluster into a sliding window and decodes sets as they become whole;
// a set that crosses a cluster waits through NeedMore for the next one. Returns false only when
// stopped.
bool Fat64Class::walkDirectory(uint32_t parent, const std::vector<Extent>& extents,
                               const RunControl& control) {
    std::vector<uint8_t> window;
    // Runs parallel to `window`: slot off / kSlot of the window lies at slotPositions[off / kSlot]
    // on the volume.
    std::vector<uint64_t> slotPositions; // volume offset of each 32-byte slot of the window
    std::vector<ExFatEntry> bitmaps;

    auto process = [&](bool more) {
        size_t off = 0;
        while (off + kSlot <= window.size()) {
            Bytes bytes(window.data(), window.size());
            // Only the root holds bitmap entries; flags come from byte 1, first cluster from byte
            // 20, length from byte 24. Stream flags 0x01 have no no-chain bit, so clusterExtents
            // follows the FAT for it.
            if (parent == 0 && window[off] == type::Bitmap) {
                ExFatEntry b;
                b.entryType = type::File;
                b.attributes = window[off + 1]; // the bitmap's flags: which FAT it belongs to
                b.streamFlags = 0x01;
                b.firstCluster = le32(bytes, off + 20);
                b.dataLength = le64(bytes, off + 24);
                bitmaps.push_back(b);
            }
            // A bitmap entry's type is no file entry, so the decoder steps over its slot.
            DecodedSet d = decodeEntrySet(bytes, off, more);
            if (d.result == SetResult::NeedMore)
                break;
            if (d.result == SetResult::Entry) {
                d.entry.position = slotPositions[off / kSlot];
                addRecord(std::move(d.entry), parent);
            }
            off += d.slots * kSlot;
        }
        // Consumed slots leave the window and their positions in step, so only an unfinished set's
        // bytes are kept for the next cluster.
        off = std::min(off, window.size());
        window.erase(window.begin(), window.begin() + ptrdiff_t(off));
        slotPositions.erase(slotPositions.begin(), slotPositions.begin() + ptrdiff_t(off / kSlot));
    };

    uint64_t total = 0;
    for (const Extent& x : extents)
        total += x.count;
    uint64_t seen = 0;
    bool stopped = false;
    for (const Extent& x : extents) {
        bool ended = false;
        for (uint64_t k = 0; k < x.count; ++k) {
            if (control.stopped()) {
                stopped = ended = true;
                break;
            }
            uint32_t c = uint32_t(x.cluster + k);
            // A cluster walked before belongs to a folder already listed: this walk ends here.
            if (!walkedClusters_.insert(c).second) {
                ended = true;
                break;
            }
            size_t at = window.size();
            window.resize(at + boot.clusterBytes);
            uint64_t pos = boot.clusterPosition(c);
            view_.read(pos, window.data() + at, boot.clusterBytes); // unreadable bytes are zeros: no entries
            for (size_t s = 0; s < boot.clusterBytes; s += kSlot)
                slotPositions.push_back(pos + s);
            ++seen;
            // Only the chain's last cluster tells the decoder that nothing follows.
            process(seen < total);
        }
        if (ended)
            break;
    }
    // Decodes whatever NeedMore held back, e.g. after a stop or a walk cut short at an already
    // walked cluster.
    process(false);

    // The bitmap is loaded once per scan: the first whose flag bit 0 names the active FAT, or else
    // the first found.
    if (parent == 0 && !bitmaps.empty() && !bitmapSeen_) {
        bitmapSeen_ = true;
        const ExFatEntry* pick = &bitmaps.front();
        for (const ExFatEntry& b : bitmaps)
            if ((b.attributes & 1) == boot.activeFat) {
                pick = &b;
                break;
            }
        loadBitmap(*pick);
    }
    return !stopped;
}

bool Fat64Class::walkRoot(const RunControl& control) {
    entries.clear();
    walkedClusters_.clear();
    liveFolders_.clear();
    deletedFolders_.clear();
    ExFatEntry root;
    root.entryType = type::File;
    root.attributes = 0x10;
    root.name = "DUMMY ENTRY";
    root.firstCluster = boot.rootCluster;
    // The root takes index 0, so found records start at 1 and 0 can end child and sibling chains.
    entries.push_back(root);

    control.range(0, 100);
    if (!walkDirectory(0, rootExtents_, control))
        return false;
    // Live folders first, so that a deleted folder whose clusters a live one took over never
    // takes the live one's entries.
    uint64_t walked = 0;
    while (!liveFolders_.empty() || !deletedFolders_.empty()) {
        if (control.stopped())
            return false;
        std::deque<uint32_t>& queue = liveFolders_.empty() ? deletedFolders_ : liveFolders_;
        uint32_t index = queue.front();
        queue.pop_front();
        // A copy, because walkDirectory adds records and may move `entries`.
        const ExFatEntry folder = entries[index];
        uint64_t missing = 0;
        auto extents = clusterExtents(folder, std::min(folder.dataLength, kMaxDirectoryBytes), missing);
        if (!walkDirectory(index, extents, control))
            return false;
        ++walked;
        uint64_t pending = liveFolders_.size() + deletedFolders_.size();
        // The share of folders walked so far; e.g. 3 walked and 9 queued give 25%, and the figure
        // can fall when folders add subfolders.
        control.position(int64_t(walked * 100 / (walked + pending)));
    }
    control.position(100);
    return true;
}

// Rebuilds every child list in index order, so children appear as their records were added.
// Parents out of range and self-parents are left unlinked.
void Fat64Class::linkParents() {
    const size_t n = entries.size();
    std::vector<uint32_t> lastChild(n, 0);
    for (auto& e : entries)
        e.firstChild = e.nextSibling = 0;
    for (size_t i = 1; i < n; ++i) {
        uint32_t p = entries[i].parent;
        if (p >= n || p == i)
            continue;
        if (lastChild[p] == 0)
            entries[p].firstChild = uint32_t(i);
        else
            entries[lastChild[p]].nextSibling = uint32_t(i);
        lastChild[p] = uint32_t(i);
    }
}

// The deleted flag also marks entries inside deleted folders.
EntryRecord Fat64Class::recordOf(const ExFatEntry& e) const {
    return {EntryRef(e.index), e.name, e.directory(), e.deleted() || e.inDeletedFolder};
}

// Records whose parent is 0, in index order; the status line names each one only when a control is
// given.
std::vector<EntryRecord> Fat64Class::topLevel(const RunControl* control) {
    std::vector<EntryRecord> out;
    char text[64];
    for (size_t i = 1; i < entries.size(); ++i) {
        if (entries[i].parent != 0)
            continue;
        if (control) {
            std::snprintf(text, sizeof text, kFillingEntry, int(i));
            control->status(text);
        }
        out.push_back(recordOf(entries[i]));
    }
    return out;
}

std::vector<EntryRecord> Fat64Class::fillRoot() {
    return topLevel(nullptr);
}

std::vector<EntryRecord> Fat64Class::children(EntryRef folder) {
    if (folder == 0)
        return fillRoot();
    std::vector<EntryRecord> out;
    if (folder < 0 || uint64_t(folder) >= entries.size() || !entries[size_t(folder)].directory())
        return out;
    uint32_t c = entries[size_t(folder)].firstChild;
    // The guard bounds the walk to entries.size() steps, so a cyclic sibling chain cannot loop
    // forever.
    for (size_t guard = 0; c != 0 && c < entries.size() && guard < entries.size(); ++guard) {
        out.push_back(recordOf(entries[c]));
        c = entries[c].nextSibling;
    }
    return out;
}

EntryDescription Fat64Class::entryDetails(EntryRef ref) {
    EntryDescription d;
    // The root (0) and unknown references give an empty description.
    if (ref <= 0 || uint64_t(ref) >= entries.size())
        return d;
    const ExFatEntry& e = entries[size_t(ref)];
    d.name = e.name;
    d.directory = e.directory();
    d.deleted = e.deleted() || e.inDeletedFolder;
    d.size = e.dataLength;
    d.creation = timestampToUnix(e.createTimestamp, e.create10ms, e.createUtcOffset);
    // Access times carry no 10 ms byte, so 0 is passed.
    d.access = timestampToUnix(e.accessTimestamp, 0, e.accessUtcOffset);
    d.modification = timestampToUnix(e.modifyTimestamp, e.modify10ms, e.modifyUtcOffset);
    d.sizeText = display::sizeText(e.dataLength);
    d.creationText = display::exFatTimestampText(e.createTimestamp);
    d.accessText = display::exFatTimestampText(e.accessTimestamp);
    d.modificationText = display::exFatTimestampText(e.modifyTimestamp);
    d.attributeText = display::fatAttributeText(uint8_t(e.attributes & 0xFF));
    return d;
}

// Maps only the first validDataLength bytes; past them the layout reads zeros. E.g. 10000 valid
// bytes, 4 KiB clusters, extents {50,2},{80,1}: 8192 bytes from cluster 50, then 1808 from cluster
// 80.
std::optional<ContentLayout> Fat64Class::contentLayout(EntryRef ref) {
    if (ref <= 0 || uint64_t(ref) >= entries.size() || !bootValid)
        return std::nullopt;
    const ExFatEntry& e = entries[size_t(ref)];
    if (e.directory())
        return std::nullopt;
    ContentLayout layout;
    layout.size = e.dataLength;
    const uint64_t valid = std::min(e.validDataLength, e.dataLength);
    layout.validBytes = valid;
    uint64_t missing = 0;
    auto extents = clusterExtents(e, valid, missing);
    uint64_t fileOffset = 0;
    const uint64_t end = view_.length();
    for (const Extent& x : extents) {
        if (fileOffset >= valid)
            break;
        uint64_t at = boot.clusterPosition(x.cluster);
        uint64_t length = std::min<uint64_t>(x.count * boot.clusterBytes, valid - fileOffset);
        // Where a run passes the view's end, the part inside stays a run and the rest is counted
        // as outside.
        uint64_t inside = at >= end ? 0 : std::min(length, end - at);
        if (inside)
            layout.runs.push_back({fileOffset, inside, at, false});
        layout.outsideBytes += length - inside;
        fileOffset += length;
    }
    // Clusters the chain or the heap could not give: zeros, counted as unreadable.
    layout.outsideBytes += valid - std::min(fileOffset, valid);
    return layout;
}

// Unknown without a loaded bitmap; an empty range is free; a range starting before the heap (boot
// region, FAT) counts as allocated. E.g. offset heap + 8192, length 4096, 4 KiB clusters: only bit
// 2, cluster 4, is tested.
std::optional<bool> Fat64Class::rangeAllocated(uint64_t offset, uint64_t length) {
    if (!bootValid || bitmap_.empty())
        return std::nullopt;
    if (length == 0)
        return false;
    if (offset < boot.heapOffset)
        return true;
    // Clamped so offset + length cannot wrap past 2^64.
    uint64_t last = offset + std::min(length, UINT64_MAX - offset) - 1;
    uint64_t first = (offset - boot.heapOffset) / boot.clusterBytes;
    uint64_t lastCluster =
        std::min<uint64_t>((last - boot.heapOffset) / boot.clusterBytes, boot.clusterCount - 1);
    for (uint64_t c = first; c <= lastCluster; ++c)
        if (clusterInUse(uint32_t(c + kFirstCluster)))
            return true;
    return false;
}

ScanOutcome Fat64Class::scan(const ScanRequest& request, const RunControl& control) {
    RunControl c = withStop(control, stopRequested);
    if (request.mode == RecoveryMode::Advanced) {
        // A stop meant for the search that came before must not end the scan at once.
        stopRequested.store(false);
        return scanAdvanced(request, c);
    }
    attach();
    driveFormatted_ = request.driveFormatted;
    // Boot sector first: without it no other step has a geometry.
    if (!readBootSector(c))
        return ScanOutcome::notThisFs(kNotExFat);
    if (!readRootDirectory())
        return ScanOutcome::aborted(kRootError);
    c.status(kProcessing);
    c.status(kFinding);
    bool finished = walkRoot(c);
    // Linked even after a stop, so what was found stays browsable.
    linkParents();
    c.status(kCreatingTree);
    topLevel(&c);
    return finished ? ScanOutcome::ok() : ScanOutcome::stopped();
}

namespace {

constexpr uint64_t kSearchPiece = 10ull << 20;  // progress steps of the copy search
constexpr uint64_t kSearchRead = 128ull << 10;  // what it reads at a time
constexpr uint64_t kEntryPiece = 4ull << 20;
// The longest set there can be: a file entry and 255 secondary entries.
constexpr size_t kLongestSet = 256 * kSlot;
constexpr uint32_t kDefaultSearchCount = 3;
// Marks a cluster holding a found set that no folder claimed.
constexpr uint32_t kNoOwner = UINT32_MAX;
// The main and the backup boot region, 12 sectors each: their parameter sectors are often
// all 0xFF, and no heap starts inside them.
constexpr uint64_t kBootRegions = 24 * 512;

// Thousandths of the way, 0 to 1000; e.g. 5 GiB into 20 GiB gives 250. An empty range counts as
// done.
int64_t permille(uint64_t at, uint64_t end) {
    return end ? int64_t(double(at) / double(end) * 1000.0) : 1000;
}

// The set checksum as it was written: a deleted set only lost the in-use bits of its types.
bool checksumMatches(const uint8_t* set, size_t entries) {
    uint8_t copy[kLongestSet];
    std::copy(set, set + entries * kSlot, copy);
    for (size_t k = 0; k < entries; ++k)
        copy[k * kSlot] |= type::InUse;
    return setChecksum(Bytes(copy, entries * kSlot), entries) == le16(set + 2);
}

// Floor of log2: 4096 gives 12; 0 and 1 give 0.
unsigned log2Of(uint32_t power) {
    unsigned n = 0;
    while (power > 1) {
        power >>= 1;
        ++n;
    }
    return n;
}

} // namespace

// Whether the device reader reports a nonzero length; otherwise the view's length is not trusted
// as the medium's end.
bool Fat64Class::mediumLengthKnown() const {
    return view_.reader() && view_.reader()->length != 0;
}

// Tests the first 8 bytes of each 512-byte sector. First 0xFFFFFFF8 and second 0xFFFFFFFF marks a
// FAT copy; both 0xFFFFFFFF, past the boot regions, marks a heap start. Returns false only when
// stopped; what was found is kept.
bool Fat64Class::findCopies(uint32_t maxCount, const RunControl& control, std::vector<uint64_t>& fats,
                            std::vector<uint64_t>& heaps) {
    const bool lengthKnown = mediumLengthKnown();
    uint64_t end = view_.length();
    if (!lengthKnown && bootValid)
        end = std::min(end, boot.volumeBytes);
    char text[64];
    control.range(0, 1000);
    // Read 128 KiB at a time, which stays in the processor's cache while its sectors are
    // tested; progress still goes by whole search pieces.
    PieceScan scan(view_, 0, end, kSearchRead);
    for (auto piece = scan.next(); piece; piece = scan.next()) {
        const uint64_t at = piece->at;
        // Stop and progress are checked only on pieces that start on a 10 MiB boundary.
        if (at % kSearchPiece == 0) {
            if (control.stopped())
                return false;
            control.position(permille(at, end));
        }
        const size_t n = piece->size;
        for (size_t off = 0; off + 8 <= n; off += 512) {
            uint32_t first = le32(piece->bytes.data() + off), second = le32(piece->bytes.data() + off + 4);
            if (second != 0xFFFFFFFF)
                continue;
            if (first == 0xFFFFFFF8 && fats.size() < maxCount) {
                fats.push_back(at + off);
                std::snprintf(text, sizeof text, kFoundFat, int(fats.size()));
                control.status(text);
            } else if (first == 0xFFFFFFFF && heaps.size() < maxCount && at + off >= kBootRegions) {
                heaps.push_back(at + off);
            }
        }
        // Ends early once both lists hold maxCount.
        if (fats.size() >= maxCount && heaps.size() >= maxCount)
            break;
    }
    control.position(1000);
    return true;
}

std::optional<CandidateSearch> Fat64Class::findCandidates(uint32_t maxCount, const RunControl& control) {
    RunControl c = withStop(control, stopRequested);
    if (maxCount == 0)
        maxCount = kDefaultSearchCount;
    // Clears entries from an earlier scan; the boot sector is read again only for what it adds.
    attach();
    // The boot sector only adds what it knows; a damaged one costs nothing here.
    const bool valid = readBootSector(RunControl{});
    c.status(kFindingCopies);
    std::vector<uint64_t> fats, heaps;
    CandidateSearch out;
    // A stopped search still orders, labels and stores what it found.
    out.stopped = !findCopies(maxCount, c, fats, heaps);
    // The heap follows its FAT.
    if (!fats.empty())
        heaps.erase(std::remove_if(heaps.begin(), heaps.end(), [&](uint64_t h) { return h <= fats.front(); }),
                    heaps.end());
    if (valid) {
        // The boot sector's heap comes first; a small volume's bitmap seldom starts with 64
        // used clusters, so the search alone may miss it.
        heaps.erase(std::remove(heaps.begin(), heaps.end(), boot.heapOffset), heaps.end());
        heaps.insert(heaps.begin(), boot.heapOffset);
        // The FAT in use first; with it wiped the volume can still be read, every file as one
        // piece.
        auto inUse = std::find(fats.begin(), fats.end(), boot.fatOffset);
        if (inUse != fats.end())
            std::rotate(fats.begin(), inUse, inUse + 1);
        else if (fats.empty())
            fats.push_back(boot.fatOffset);
    }
    char text[64];
    // Without a boot sector a FAT copy reaches the next one; the heap's first cluster is the
    // allocation bitmap, whose set bits are the clusters in use.
    const uint64_t fatBytes = valid ? uint64_t(boot.fatLengthSectors) << boot.bytesPerSectorShift : 0;
    for (size_t i = 0; i < fats.size(); ++i) {
        std::snprintf(text, sizeof text, "FAT64_ENTRY:%d", int(i));
        uint64_t bytes = fatBytes                ? fatBytes
                         : i + 1 < fats.size()   ? fats[i + 1] - fats[i]
                                                 : kCopyCountBytes;
        out.positions.push_back({text, fats[i], copyCountText(countUsedEntries(view_, fats[i], bytes, 32), "clusters in use")});
    }
    for (size_t i = 0; i < heaps.size(); ++i) {
        std::snprintf(text, sizeof text, "HEAP_OFFSET_ENTRY:%d", int(i));
        // The bitmap's length comes from the boot sector only; past it lie file bytes.
        std::string holds = valid ? copyCountText(countSetBits(view_, heaps[i], (uint64_t(boot.clusterCount) + 7) / 8),
                                                  "clusters in use")
                                  : std::string();
        out.heaps.push_back({text, heaps[i], holds});
    }
    // Sectors-per-cluster shifts: the boot sector's own first, then every one the format allows.
    const unsigned sectorShift = valid ? boot.bytesPerSectorShift : 9;
    if (valid)
        out.clusterChoices.push_back(
            {std::to_string(boot.sectorsPerClusterShift), boot.bytesPerSector << boot.sectorsPerClusterShift});
    for (unsigned shift = 0; shift <= 11 && sectorShift + shift <= 25; ++shift)
        if (!valid || shift != boot.sectorsPerClusterShift)
            out.clusterChoices.push_back({std::to_string(shift), uint32_t(1) << (sectorShift + shift)});
    char message[512];
    std::snprintf(message, sizeof message, kSearchDone, int(out.positions.size()), int(out.heaps.size()));
    out.message = message;
    c.status(kParsingDone);
    // Kept for scanAdvanced, which reads the choices by index.
    search_ = out;
    searched_ = true;
    return out;
}

// Reads a set that runs past its cluster's end by following the FAT from the cluster that holds
// `position`; e.g. a 96-byte set 64 bytes before the end of cluster 7 takes 64 bytes there and 32
// from the start of the cluster after it. True only when the joined bytes pass the checksum.
bool Fat64Class::joinAcrossClusters(uint64_t position, size_t bytes, std::vector<uint8_t>& out) {
    if (!haveFat_ || driveFormatted_ || bytes > out.size())
        return false;
    uint64_t inHeap = position - boot.heapOffset;
    uint64_t c = inHeap / boot.clusterBytes + kFirstCluster;
    uint64_t at = position;
    size_t done = 0;
    while (done < bytes) {
        if (!boot.validCluster(c))
            return false;
        size_t n = size_t(std::min<uint64_t>(bytes - done, boot.clusterPosition(uint32_t(c)) + boot.clusterBytes - at));
        if (!view_.read(at, out.data() + done, n))
            return false;
        done += n;
        if (done < bytes) {
            c = nextCluster(uint32_t(c));
            if (boot.validCluster(c))
                at = boot.clusterPosition(uint32_t(c));
        }
    }
    return checksumMatches(out.data(), bytes / kSlot);
}

// Steps through the heap slot by slot, keeping a file entry with at least two secondaries whose
// set checksum matches, read in place or joined across clusters, and decodes it. Returns false
// only when stopped.
bool Fat64Class::scanForEntries(const RunControl& control, std::vector<ExFatEntry>& found) {
    const uint64_t end = boot.heapOffset + uint64_t(boot.clusterCount) * boot.clusterBytes;
    std::vector<uint8_t> joined(kLongestSet);
    char text[64];
    control.range(0, 1000);
    // Each piece comes with the bytes of the longest set after it.
    PieceScan scan(view_, boot.heapOffset, end, kEntryPiece, kLongestSet);
    for (auto piece = scan.next(); piece; piece = scan.next()) {
        const uint64_t at = piece->at;
        if (control.stopped())
            return false;
        control.position(permille(at - boot.heapOffset, end - boot.heapOffset));
        const size_t n = piece->size;
        // The piece's bytes, including the trailing extra, but never past the heap's end.
        const size_t have = size_t(std::min<uint64_t>(piece->bytes.size(), end - at));
        const uint8_t* bytes = piece->bytes.data();
        for (size_t off = 0; off < n; off += kSlot) {
            const uint8_t t = bytes[off];
            if (t != type::File && t != type::DeletedFile)
                continue;
            const size_t count = bytes[off + 1];
            // A stream extension and at least one name entry.
            if (count < 2)
                continue;
            const size_t setBytes = (count + 1) * kSlot;
            const uint64_t position = at + off;
            // Bytes from here to the end of this cluster; e.g. with 4 KiB clusters, a set 4000
            // bytes into its cluster has 96 left.
            const size_t clusterLeft = size_t(boot.clusterBytes - (position - boot.heapOffset) % boot.clusterBytes);
            Bytes set;
            if (off + setBytes <= have && checksumMatches(bytes + off, count + 1))
                set = Bytes(bytes + off, setBytes);
            else if (setBytes > clusterLeft && (scan.settle(), joinAcrossClusters(position, setBytes, joined)))
                set = Bytes(joined.data(), setBytes);
            else
                continue;
            DecodedSet d = decodeEntrySet(set, 0, false);
            // Every secondary the count names must have been taken; a set cut short is not kept.
            if (d.result != SetResult::Entry || d.slots != count + 1)
                continue;
            d.entry.position = position;
            found.push_back(std::move(d.entry));
            std::snprintf(text, sizeof text, kFoundEntry, int(found.size()));
            control.status(text);
            // Stops two short of the limit, leaving room for the root and the orphan folder.
            if (found.size() + 2 >= kMaxRecords)
                return true;
            // Past the set, but not past its cluster: the next one may hold another folder.
            off += std::min(setBytes, clusterLeft) - kSlot;
        }
    }
    control.position(1000);
    return true;
}

// Record k + 1 is found[k], record 0 the root, and n + 1 an orphan folder when one is needed. Each
// set's parent is the folder that first claims the cluster holding the set: the root, then live
// folders, then deleted ones.
void Fat64Class::buildFoundTree(std::vector<ExFatEntry> found) {
    entries.clear();
    ExFatEntry root;
    root.entryType = type::File;
    root.attributes = 0x10;
    root.name = "DUMMY ENTRY";
    root.firstCluster = boot.rootCluster;
    entries.push_back(root);

    const size_t n = found.size();
    const uint32_t orphan = uint32_t(n + 1);
    auto clusterOf = [&](uint64_t position) {
        return uint32_t((position - boot.heapOffset) / boot.clusterBytes + kFirstCluster);
    };
    // The clusters that hold a found set, and the folder each belongs to.
    std::vector<uint32_t> holders;
    holders.reserve(n);
    for (const ExFatEntry& e : found)
        holders.push_back(clusterOf(e.position));
    std::sort(holders.begin(), holders.end());
    holders.erase(std::unique(holders.begin(), holders.end()), holders.end());
    std::vector<uint32_t> owner(holders.size(), kNoOwner);
    // The first holder at or after i that no folder owns yet (path-halving), so that folders
    // claiming the same clusters over and over cost nothing once those are owned.
    std::vector<size_t> unowned(holders.size() + 1);
    for (size_t i = 0; i < unowned.size(); ++i)
        unowned[i] = i;
    auto nextUnowned = [&](size_t i) {
        while (unowned[i] != i) {
            unowned[i] = unowned[unowned[i]];
            i = unowned[i];
        }
        return i;
    };
    auto claim = [&](const std::vector<Extent>& extents, uint32_t folder) {
        for (const Extent& x : extents) {
            size_t i = nextUnowned(size_t(std::lower_bound(holders.begin(), holders.end(), x.cluster) - holders.begin()));
            // holders[i] − cluster < count, in 64 bits, keeps only holders inside this extent.
            for (; i < holders.size() && holders[i] - uint64_t(x.cluster) < x.count; i = nextUnowned(i + 1)) {
                owner[i] = folder;
                unowned[i] = i + 1;
            }
        }
    };
    // Without a valid root cluster the root claims nothing, and its sets go to folders or the
    // orphan folder.
    if (boot.validCluster(boot.rootCluster)) {
        bool complete = false;
        claim(chainExtents(boot.rootCluster, std::max<uint64_t>(kMaxDirectoryBytes / boot.clusterBytes, 1), complete), 0);
    }
    // Live folders claim their clusters before deleted ones whose clusters they may have taken.
    for (int pass = 0; pass < 2; ++pass)
        for (size_t k = 0; k < n; ++k) {
            const ExFatEntry& e = found[k];
            if (!e.directory() || e.deleted() != (pass == 1))
                continue;
            uint64_t missing = 0;
            claim(clusterExtents(e, std::min(e.dataLength, kMaxDirectoryBytes), missing), uint32_t(k + 1));
        }

    std::vector<uint32_t> parent(n + 2, 0);
    bool orphans = false;
    for (size_t k = 0; k < n; ++k) {
        auto it = std::lower_bound(holders.begin(), holders.end(), clusterOf(found[k].position));
        uint32_t o = owner[size_t(it - holders.begin())];
        // An unclaimed cluster, or a folder whose set lies in its own clusters, puts the set under
        // the orphan folder.
        parent[k + 1] = (o == kNoOwner || o == k + 1) ? orphan : o;
    }
    // A folder found inside its own descendants (stale clusters) would hang off no root:
    // the loop is cut where it closes.
    std::vector<uint8_t> state(n + 2, 0);
    std::vector<uint32_t> path;
    for (uint32_t i = 1; i <= n; ++i) {
        path.clear();
        uint32_t j = i;
        while (j >= 1 && j <= n && state[j] == 0) {
            state[j] = 1;
            path.push_back(j);
            j = parent[j];
        }
        if (j >= 1 && j <= n && state[j] == 1)
            parent[path.back()] = orphan;
        for (uint32_t p : path)
            state[p] = 2;
    }
    for (size_t k = 1; k <= n; ++k)
        orphans = orphans || parent[k] == orphan;

    for (size_t k = 0; k < n; ++k) {
        ExFatEntry e = std::move(found[k]);
        e.index = uint32_t(k + 1);
        e.parent = parent[k + 1];
        if (e.name.empty())
            e.name = "NONAME" + std::to_string(e.index);
        entries.push_back(std::move(e));
    }
    if (orphans) {
        // Appended after the n found records, so it lands at index n + 1, the parent value orphans
        // were given.
        ExFatEntry o;
        o.entryType = type::File;
        o.attributes = 0x10;
        o.name = kOrphanName;
        o.index = orphan;
        entries.push_back(std::move(o));
    }
    linkParents();
    // Below a deleted folder everything is deleted, as the standard walk marks it.
    std::vector<uint32_t> queue{0};
    // Breadth first from the root, so each parent's mark is set before its children read it.
    for (size_t q = 0; q < queue.size(); ++q) {
        const ExFatEntry& p = entries[queue[q]];
        const bool gone = queue[q] != 0 && (p.deleted() || p.inDeletedFolder);
        for (uint32_t c = p.firstChild; c != 0 && c < entries.size(); c = entries[c].nextSibling) {
            entries[c].inDeletedFolder = gone;
            queue.push_back(c);
        }
    }
}

ScanOutcome Fat64Class::scanAdvanced(const ScanRequest& request, const RunControl& c) {
    // A scan without an earlier search runs its own with the default count; a stop during it ends
    // the scan.
    if (!searched_) {
        findCandidates(kDefaultSearchCount, c);
        if (c.stopped())
            return ScanOutcome::stopped();
    }
    attach();
    driveFormatted_ = request.driveFormatted;
    // The boot sector, when it is still good, gives the sector size and the root cluster.
    readBootSector(RunControl{});
    const CandidateSearch& s = search_;

    // −1 picks the first heap; a choice past the list, or no heap at all, aborts.
    const size_t heapIndex = request.heap < 0 ? 0 : size_t(request.heap);
    if (heapIndex >= s.heaps.size())
        return ScanOutcome::aborted(kNoHeap);
    if (request.candidate >= 0 && size_t(request.candidate) >= s.positions.size())
        return ScanOutcome::aborted(kNoFatCopy);
    uint64_t fatAt = 0;
    // Without a FAT copy nextCluster ends every chain, so clusterExtents reads each file as one
    // run from its first cluster.
    haveFat_ = !s.positions.empty();
    if (haveFat_)
        fatAt = s.positions[request.candidate < 0 ? 0 : size_t(request.candidate)].volumeOffset;

    const uint32_t sectorBytes = bootValid ? boot.bytesPerSector : 512;
    uint32_t clusterBytes = request.clusterBytesOverride;
    if (clusterBytes == 0)
        clusterBytes = bootValid ? boot.clusterBytes
                                 : (s.clusterChoices.empty() ? sectorBytes : s.clusterChoices.front().clusterBytes);
    // Only powers of two from 512 bytes to 32 MiB.
    if (clusterBytes < 512 || clusterBytes > (1u << 25) || (clusterBytes & (clusterBytes - 1)))
        return ScanOutcome::aborted(kBadClusterSize);

    // A medium of unknown length ends where the boot sector says, or where it can no longer
    // be read.
    uint64_t end = view_.length();
    if (!mediumLengthKnown() && bootValid)
        end = std::min(end, boot.volumeBytes);
    const uint64_t heap = s.heaps[heapIndex].volumeOffset;
    // The heap must leave room for at least one cluster before the end.
    if (heap >= end || (end - heap) / clusterBytes == 0)
        return ScanOutcome::aborted(kNoHeap);

    // Keeps the boot sector's other fields, the root cluster among them, when it is still good.
    ExFatBootSector g = bootValid ? boot : ExFatBootSector{};
    g.bytesPerSector = sectorBytes;
    g.bytesPerSectorShift = uint8_t(log2Of(sectorBytes));
    g.clusterBytes = clusterBytes;
    g.sectorsPerClusterShift = uint8_t(clusterBytes > sectorBytes ? log2Of(clusterBytes / sectorBytes) : 0);
    g.volumeBytes = end;
    g.heapOffset = heap;
    g.fatOffset = fatAt;
    g.fatLengthSectors = 0; // unknown: chains end where the volume or a bad entry ends them
    // From the heap to the end; e.g. 8 GiB, heap at 16 MiB, 32 KiB clusters: (8589934592 −
    // 16777216) / 32768 = 261632.
    g.clusterCount = uint32_t(std::min<uint64_t>((end - heap) / clusterBytes, 0xFFFFFFF5ull));
    g.activeFat = 0;
    if (!bootValid)
        g.rootCluster = 0;
    boot = g;
    bootValid = true;
    // From here nextCluster and clusterExtents treat chains as coming from a found FAT copy.
    advanced_ = true;

    std::vector<ExFatEntry> found;
    const bool finished = scanForEntries(c, found);
    c.status(kMaintaining);
    buildFoundTree(std::move(found));
    c.status(kCreatingTree);
    topLevel(&c);
    return finished ? ScanOutcome::ok() : ScanOutcome::stopped();
}

} // namespace velmora::fs
