#include "fs/fat/FatVolume.h"

#include "fs/common/DisplayFormats.h"

#include <algorithm>
#include <cstring>

namespace velmora::fat {

namespace {

constexpr const char* kRootName = "DUMMY ENTRY";

std::optional<fs::UnixTime> fatTime(uint16_t date, uint16_t time, uint8_t tenths) {
    if (date == 0)
        return std::nullopt;  // no time recorded
    display::CalendarTime t = display::fatCalendar(date, time);
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 || t.minute > 59 || t.second > 59)
        return std::nullopt;
    fs::UnixTime u;
    u.seconds = display::fatDateTimeToUnix(date, time);
    if (tenths < 200) {
        u.seconds += tenths / 100;
        u.nanoseconds = uint32_t(tenths % 100) * 10000000u;
    }
    return u;
}

std::string trimBlanks(std::string s) {
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

} // namespace

FatVolume::FatVolume(const VolumeView& view, FatTexts texts) : view_(view), texts_(std::move(texts)) {}

std::optional<FatType> FatVolume::probe(const VolumeView& view) {
    uint8_t sector[512];
    view.read(0, sector, sizeof sector);
    auto g = decodeBootSector(Bytes(sector, sizeof sector));
    if (!g)
        return std::nullopt;
    return g->type;
}

std::optional<FatGeometry> FatVolume::readBootSector() const {
    uint8_t sector[512];
    view_.read(0, sector, sizeof sector);
    auto g = decodeBootSector(Bytes(sector, sizeof sector));
    if (!g) {
        // FAT32 keeps a copy of its boot sector in sector 6.
        view_.read(6 * 512, sector, sizeof sector);
        auto backup = decodeBootSector(Bytes(sector, sizeof sector));
        if (backup && backup->type == FatType::Fat32)
            g = backup;
    }
    return g;
}

bool FatVolume::readGeometry() {
    geometry_ = readBootSector();
    if (!geometry_)
        return false;
    // The first FAT whose first entries look as formatting left them; else the first.
    fatCopy_ = 0;
    fat_ = FatTable(view_, *geometry_, 0);
    if (!fat_.signatureValid()) {
        for (uint32_t copy = 1; copy < std::min<uint32_t>(geometry_->fatCount, 4); ++copy) {
            FatTable other(view_, *geometry_, copy);
            if (other.signatureValid()) {
                fatCopy_ = copy;
                break;
            }
        }
        fat_ = FatTable(view_, *geometry_, fatCopy_);
    }
    return true;
}

fs::ScanOutcome FatVolume::scan(const fs::ScanRequest& request, const fs::RunControl& control) {
    fs::RunControl c = fs::withStop(control, stopRequested);
    entries_.clear();
    liveFolders_.clear();
    deletedFolders_.clear();
    claimed_.clear();
    nameSearchLeft_ = kContinuationSearchBudget;
    label_.clear();
    stopped_ = false;
    madeAt_.clear();
    advanced_ = false;
    driveFormatted_ = request.driveFormatted;
    if (request.mode != fs::RecoveryMode::Standard)
        return advancedScan(request, c);
    if (!readGeometry())
        return fs::ScanOutcome::notThisFs(texts_.notThisFs);
    c.status(texts_.walking);
    walkRoot(c);
    c.status("maintaining tree Structure in vector...");
    linkParents();
    c.status("Creating Tree Structure....");
    c.status("Tree Structure Created.");
    if (texts_.finalProgress) {
        c.range(0, 100);
        c.position(100);
    }
    return stopped_ ? fs::ScanOutcome::stopped() : fs::ScanOutcome::ok();
}

uint32_t FatVolume::clusterOf(const FatEntry& e) const {
    return geometry_ && geometry_->type == FatType::Fat32 ? e.firstCluster() : e.clusterLow;
}

void FatVolume::walkRoot(const fs::RunControl& control) {
    if (!geometry_)
        return;
    pushRootRecord();
    walkRootContent(control);
    drainFolders(control);
}

void FatVolume::pushRootRecord() {
    const FatGeometry& g = *geometry_;
    FatEntry root;
    root.name = root.shortName = kRootName;
    root.directory = true;
    root.attributes = 0x10;
    if (g.type == FatType::Fat32) {
        // A damaged root-cluster field most likely meant the usual first cluster.
        uint32_t rc = g.validCluster(g.rootCluster) ? g.rootCluster : 2;
        root.clusterHigh = uint16_t(rc >> 16);
        root.clusterLow = uint16_t(rc & 0xFFFF);
    }
    entries_.push_back(root);
}

void FatVolume::walkRootContent(const fs::RunControl& control) {
    const FatGeometry& g = *geometry_;
    if (g.type == FatType::Fat32) {
        walkDirectory(0, control);
        return;
    }
    control.gate();
    if (control.stopped()) {
        stopped_ = true;
        return;
    }
    // Slots past the medium's end would read as zeros, which only end the folder: the part on
    // the medium is all there is to read (a damaged count may claim two megabytes).
    const uint64_t length = view_.length();
    const uint64_t onMedium = g.rootOffset() < length ? std::min<uint64_t>(g.rootBytes(), length - g.rootOffset()) : 0;
    std::vector<uint8_t> region(static_cast<size_t>(onMedium));
    view_.read(g.rootOffset(), region.data(), region.size());
    FatSlotDecoder decoder;
    bool ended = false;
    walkSlots(0, Bytes(region), g.rootOffset(), decoder, ended);
}

void FatVolume::drainFolders(const fs::RunControl& control) {
    // Live folders first, so that a cluster a live folder owns is never shown under a
    // deleted one that once had it.
    while (!liveFolders_.empty() && !stopped_) {
        PendingFolder f = liveFolders_.back();
        liveFolders_.pop_back();
        walkDirectory(f.record, control);
    }
    for (size_t i = 0; i < deletedFolders_.size() && !stopped_; ++i) {
        walkDirectory(deletedFolders_[i].record, control);
        // Walking a deleted folder may find live ones below it.
        while (!liveFolders_.empty() && !stopped_) {
            PendingFolder f = liveFolders_.back();
            liveFolders_.pop_back();
            walkDirectory(f.record, control);
        }
    }
    deletedFolders_.clear();
}

void FatVolume::walkSlots(int32_t parent, Bytes bytes, uint64_t position, FatSlotDecoder& decoder, bool& ended) {
    uint8_t copy[kSlotBytes];
    for (size_t off = 0; off + kSlotBytes <= bytes.size(); off += kSlotBytes) {
        Bytes slot = bytes.subspan(off, kSlotBytes);
        if (slot[0] == 0) {
            // The end mark. Some drivers remove an entry by writing it over the entry's first
            // byte, so slots after it may still be entries: those that could be are read as
            // deleted ones.
            ended = true;
            static const uint8_t kZeros[16 * kSlotBytes] = {};
            bool empty = std::memcmp(slot.data(), kZeros, kSlotBytes) == 0;
            if (empty || !plausibleSlot(slot)) {
                decoder.reset();
                // Past the end mark the rest of a cluster is mostly empty slots: passed over
                // sixteen at a time where they are.
                if (empty)
                    while (off + kSlotBytes + sizeof kZeros <= bytes.size() &&
                           std::memcmp(bytes.data() + off + kSlotBytes, kZeros, sizeof kZeros) == 0)
                        off += sizeof kZeros;
                continue;
            }
            std::copy(slot.begin(), slot.end(), copy);
            copy[0] = 0xE5;
            slot = Bytes(copy, kSlotBytes);
        }
        auto d = decoder.feed(slot, position + off);
        if (!d)
            continue;
        if (d->kind == SlotKind::Dot)
            continue;
        if (d->kind == SlotKind::VolumeLabel) {
            if (parent == 0 && !d->entry.deleted && label_.empty()) {
                std::string raw;
                for (size_t i = 0; i < 11; ++i)
                    raw += char(slot[i]);
                label_ = trimBlanks(raw);
            }
            continue;
        }
        if (entries_.size() >= kMaxRecords) {
            ended = true;
            return;
        }
        if (advanced_) {
            // Made already from where the entry search found it: it belongs here.
            if (auto it = madeAt_.find(d->entry.slotOffset); it != madeAt_.end()) {
                adopt(it->second, parent);
                continue;
            }
            madeAt_.emplace(d->entry.slotOffset, int32_t(entries_.size()));
        }
        FatEntry e = std::move(d->entry);
        e.parent = parent;
        e.index = int32_t(entries_.size());
        // Below a deleted folder nothing is reachable any more: its content is found the
        // way a deleted file's is.
        if (entries_[size_t(parent)].deleted)
            e.deleted = true;
        bool folder = e.directory;
        bool deleted = e.deleted;
        entries_.push_back(std::move(e));
        if (folder) {
            PendingFolder f{int32_t(entries_.size() - 1), 0};
            if (deleted)
                deletedFolders_.push_back(f);
            else
                liveFolders_.push_back(f);
        }
    }
}

void FatVolume::walkDirectory(int32_t record, const fs::RunControl& control) {
    const FatGeometry& g = *geometry_;
    const uint32_t first = clusterOf(entries_[size_t(record)]);
    const bool deleted = entries_[size_t(record)].deleted;
    if (!g.validCluster(first))
        return;
    if (auto it = claimed_.find(first); it != claimed_.end()) {
        // Met before: a loop back to an ancestor, or a deleted folder whose first cluster a
        // live folder owns now (the live one is shown, the deleted one left out).
        if (deleted && !entries_[size_t(it->second)].deleted)
            entries_[size_t(record)].hidden = true;
        return;
    }
    const uint64_t cb = g.clusterBytes();
    const uint64_t maxClusters = std::max<uint64_t>(1, kMaxDirectoryBytes / cb);
    if (folderCluster_.size() != cb)
        folderCluster_.resize(static_cast<size_t>(cb));
    std::vector<uint8_t>& buf = folderCluster_;
    FatSlotDecoder decoder;
    bool ended = false;
    const size_t ownFirst = entries_.size();  // this folder's entries are made from here on

    auto visit = [&](uint32_t c) {
        control.gate();
        if (control.stopped()) {
            stopped_ = true;
            return false;
        }
        claimed_.emplace(c, record);
        walkSlots(record, Bytes(buf), g.clusterOffset(c), decoder, ended);
        return true;
    };

    // A folder's further clusters where no chain gives them: they were taken as it grew,
    // after the clusters of the files written into it meanwhile, so each is the next cluster
    // (free, when the FAT is to be trusted) within a short distance that holds folder slots
    // and does not begin another folder; the search ends once the folder's end mark was met.
    // The last cluster of the folder's own files met so far: its next cluster was taken after
    // them.
    auto filesEnd = [&]() {
        uint64_t end = 0;
        for (size_t i = ownFirst; i < entries_.size(); ++i) {
            const FatEntry& e = entries_[i];
            uint32_t fc = clusterOf(e);
            if (e.parent != record || e.directory || e.size == 0 || !g.validCluster(fc))
                continue;
            end = std::max<uint64_t>(end, fc + (uint64_t(e.size) + cb - 1) / cb - 1);
        }
        return std::min<uint64_t>(end, uint64_t(g.clusterCount) + 1);
    };
    // The search below reads the clusters it tests a window at a time: a slot a read was
    // hundreds of thousands of reads on a volume with one such name. A window with an
    // unreadable sector is read slot by slot instead, so it loses no more than before.
    const uint64_t perWindow = std::max<uint64_t>(1, (256u << 10) / cb);
    uint64_t windowFirst = 0, windowCount = 0;
    bool windowRead = false;
    auto firstSlot = [&](uint64_t c, uint8_t* slot) {
        if (perWindow > 1 && (c < windowFirst || c - windowFirst >= windowCount)) {
            windowFirst = c;
            windowCount = std::min<uint64_t>(perWindow, uint64_t(g.clusterCount) + 2 - c);
            nameWindow_.resize(size_t(windowCount * cb));
            windowRead = view_.read(g.clusterOffset(uint32_t(c)), nameWindow_.data(), nameWindow_.size());
        }
        if (windowRead)  // then c lies in the window: it was just read from c, or c was in it
            std::memcpy(slot, nameWindow_.data() + (c - windowFirst) * cb, kSlotBytes);
        else
            view_.read(g.clusterOffset(uint32_t(c)), slot, kSlotBytes);
    };
    // A long name that the last cluster left unended: the next cluster is the free one whose
    // first slot is that name's short slot, however many clusters of files lie between.
    auto findByName = [&](uint64_t c, bool skipInUse) -> uint64_t {
        const uint64_t last = uint64_t(g.clusterCount) + 1;
        uint8_t slot[kSlotBytes];
        for (uint64_t n = 0; n < kContinuationSearch && ++c <= last; ++n) {
            if ((skipInUse && fat_.inUse(uint32_t(c))) || claimed_.count(uint32_t(c)))
                continue;
            if (nameSearchLeft_ == 0)
                return 0;
            --nameSearchLeft_;
            if (n % 4096 == 0 && control.stopped())
                return 0;
            firstSlot(c, slot);
            if (!decoder.completesPendingName(Bytes(slot, sizeof slot)))
                continue;
            view_.read(g.clusterOffset(uint32_t(c)), buf.data(), buf.size());
            if (looksLikeDirectoryCluster(Bytes(buf)))
                return c;
        }
        return 0;
    };

    auto followFree = [&](uint64_t c, uint64_t taken, bool skipInUse, bool lostChain) {
        const uint64_t last = uint64_t(g.clusterCount) + 1;
        for (; taken < maxClusters && !ended; ++taken) {
            if (lostChain && decoder.namePending()) {
                if (uint64_t named = findByName(c, skipInUse)) {
                    if (!visit(uint32_t(named)))
                        return;
                    c = named;
                    continue;
                }
            }
            if (lostChain)
                c = std::max(c, filesEnd());
            bool found = false;
            for (int examined = 0; examined < kContinuationWindow && !found;) {
                ++c;
                if (skipInUse)
                    while (c <= last && fat_.inUse(uint32_t(c)))
                        ++c;
                if (c > last)
                    return;
                if (claimed_.count(uint32_t(c)))
                    continue;
                ++examined;
                view_.read(g.clusterOffset(uint32_t(c)), buf.data(), buf.size());
                found = looksLikeDirectoryCluster(Bytes(buf)) &&
                        classifySlot(Bytes(buf).first(kSlotBytes)) != SlotKind::Dot;
            }
            if (!found || !visit(uint32_t(c)))
                return;
        }
    };

    if (record == 0 || (!deleted && !driveFormatted_)) {
        // In an advanced scan a folder comes from an entry found anywhere: its first cluster
        // must begin with its own "." slot, or the entry was no folder's.
        if (advanced_ && record != 0) {
            view_.read(g.clusterOffset(first), buf.data(), buf.size());
            if (!startsWithDotEntry(Bytes(buf), first))
                return;
        }
        bool byMark = false;
        uint64_t taken = 0;
        uint32_t lastVisited = 0;
        for (const ClusterRun& run : fat_.chain(first, maxClusters, &byMark)) {
            for (uint32_t k = 0; k < run.count; ++k) {
                uint32_t c = run.first + k;
                // A chain that runs into another folder's cluster ends this folder only.
                if (claimed_.count(c))
                    return;
                view_.read(g.clusterOffset(c), buf.data(), buf.size());
                if (!visit(c))
                    return;
                lastVisited = c;
                ++taken;
            }
        }
        // The FAT copy an advanced scan reads may be damaged or older than the folder.
        if (advanced_ && !byMark && lastVisited)
            followFree(lastVisited, taken, false, false);
        return;
    }

    // A deleted folder (or any folder when the FAT no longer describes the files): its
    // first cluster must still begin with its own "." slot.
    view_.read(g.clusterOffset(first), buf.data(), buf.size());
    if (!startsWithDotEntry(Bytes(buf), first))
        return;
    if (!visit(first))
        return;
    followFree(first, 1, !driveFormatted_, true);
}

void FatVolume::linkParents() {
    const size_t n = entries_.size();
    std::vector<int32_t> lastChild(n, -1);
    for (auto& e : entries_) {
        e.firstChild = -1;
        e.nextSibling = -1;
    }
    for (size_t i = 1; i < n; ++i) {
        const FatEntry& e = entries_[i];
        if (e.hidden)
            continue;
        // Parents come first, except where an advanced scan adopted an entry made before
        // its folder was found; the records stay a tree either way.
        int32_t p = e.parent;
        if (p < 0 || size_t(p) >= n || size_t(p) == i)
            continue;
        if (lastChild[size_t(p)] < 0)
            entries_[size_t(p)].firstChild = int32_t(i);
        else
            entries_[size_t(lastChild[size_t(p)])].nextSibling = int32_t(i);
        lastChild[size_t(p)] = int32_t(i);
    }
}

std::vector<fs::EntryRecord> FatVolume::children(fs::EntryRef folder) {
    std::vector<fs::EntryRecord> out;
    if (!valid(folder) || !entries_[size_t(folder)].directory)
        return out;
    // The count bounds the chain, whatever the links.
    for (int32_t i = entries_[size_t(folder)].firstChild; i > 0 && size_t(i) < entries_.size() &&
                                                          out.size() < entries_.size();
         i = entries_[size_t(i)].nextSibling) {
        const FatEntry& e = entries_[size_t(i)];
        out.push_back({fs::EntryRef(i), e.name, e.directory, e.deleted});
    }
    return out;
}

std::vector<fs::EntryRecord> FatVolume::fillRoot() { return children(0); }

fs::EntryDescription FatVolume::entryDetails(fs::EntryRef ref) {
    fs::EntryDescription d;
    if (!valid(ref))
        return d;
    const FatEntry& e = entries_[size_t(ref)];
    d.name = e.name;
    d.directory = e.directory;
    d.deleted = e.deleted;
    d.size = e.directory ? 0 : e.size;
    d.creation = fatTime(e.createDate, e.createTime, e.createTenths);
    d.access = fatTime(e.accessDate, 0, 0);
    d.modification = fatTime(e.writeDate, e.writeTime, 0);
    d.sizeText = display::sizeText(d.size);
    if (e.createDate)
        d.creationText = display::fatDateTimeText(e.createDate, e.createTime);
    if (e.accessDate)
        d.accessText = display::fatDateText(e.accessDate);
    if (e.writeDate)
        d.modificationText = display::fatDateTimeText(e.writeDate, e.writeTime);
    d.attributeText = display::fatAttributeText(e.attributes);
    return d;
}

std::optional<fs::ContentLayout> FatVolume::contentLayout(fs::EntryRef ref) {
    if (!valid(ref) || ref == 0 || !geometry_)
        return std::nullopt;
    const FatEntry& e = entries_[size_t(ref)];
    if (e.directory)
        return std::nullopt;
    const FatGeometry& g = *geometry_;
    fs::ContentLayout layout;
    layout.size = e.size;
    if (e.size == 0)
        return layout;
    const uint64_t cb = g.clusterBytes();
    const uint64_t need = (uint64_t(e.size) + cb - 1) / cb;
    const uint32_t first = clusterOf(e);
    std::vector<ClusterRun> runs;
    if (g.validCluster(first)) {
        if (readsByChain(e)) {
            bool byMark = false;
            runs = fat_.chain(first, need, &byMark);
            // An advanced scan reads a FAT copy that may be damaged or older than the file:
            // where its chain breaks off, the clusters that follow are the best guess.
            uint64_t got = 0;
            for (const ClusterRun& r : runs)
                got += r.count;
            if (advanced_ && !byMark && !runs.empty() && got < need) {
                const ClusterRun& last = runs.back();
                for (const ClusterRun& r : fat_.freeRunFrom(last.first + last.count, need - got, false))
                    runs.push_back(r);
            }
        } else
            runs = fat_.freeRunFrom(first, need, !driveFormatted_);
    }
    const uint64_t end = view_.length();
    uint64_t fileOffset = 0;
    for (const ClusterRun& r : runs) {
        if (fileOffset >= e.size)
            break;
        uint64_t length = std::min<uint64_t>(uint64_t(r.count) * cb, e.size - fileOffset);
        uint64_t at = g.clusterOffset(r.first);
        uint64_t inside = at >= end ? 0 : std::min(length, end - at);
        if (inside > 0)
            layout.runs.push_back({fileOffset, inside, at, false});
        layout.outsideBytes += length - inside;
        fileOffset += length;
    }
    // A chain that ended early, or free clusters that ran out: the rest is not on the volume.
    layout.outsideBytes += e.size - fileOffset;
    return layout;
}

std::optional<bool> FatVolume::rangeAllocated(uint64_t offset, uint64_t length) {
    if (!geometry_ || length == 0)
        return std::nullopt;
    const FatGeometry& g = *geometry_;
    const uint64_t data = g.dataOffset();
    if (offset < data)
        return true;  // boot sector, FATs and the fixed root
    const uint64_t cb = g.clusterBytes();
    uint64_t firstIndex = (offset - data) / cb;
    uint64_t lastIndex = (offset - data + std::min(length, UINT64_MAX - offset) - 1) / cb;
    if (firstIndex >= g.clusterCount)
        return std::nullopt;
    lastIndex = std::min<uint64_t>(lastIndex, uint64_t(g.clusterCount) - 1);
    for (uint64_t i = firstIndex; i <= lastIndex; ++i)
        if (fat_.inUse(uint32_t(i + 2)))
            return true;
    return false;
}

std::string FatVolume::fullPath(fs::EntryRef ref) const {
    std::vector<std::string> parts;
    for (size_t depth = 0; valid(ref) && ref != 0 && depth < entries_.size(); ++depth) {
        parts.push_back(entries_[size_t(ref)].name);
        ref = entries_[size_t(ref)].parent;
    }
    std::string out;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (!out.empty())
            out += '/';
        out += *it;
    }
    return out;
}

} // namespace velmora::fat
