// Advanced mode of the FAT parser, for volumes whose boot sector, FAT or root no longer
// describe the files (damaged, or formatted again): a search for copies of the FAT, then a
// search of the whole data area for slots that look like directory entries, and a tree
// built from them. Folders are walked from their found entries as in the standard walk;
// entries whose own folder's entry is gone hang under "ORPHAN ENTRY".
#include "fs/fat/FatVolume.h"

#include "fs/common/CopyContents.h"
#include "fs/common/PieceScan.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

namespace velmora::fat {

namespace {

constexpr uint64_t kSector = 512;
constexpr uint64_t kSearchPiece = 10ull << 20;  // the FAT search's progress steps
constexpr uint64_t kSearchRead = 128ull << 10;  // and what it reads at a time
constexpr uint64_t kScanPiece = 1ull << 20;     // the entry search likewise
constexpr size_t kMaxVotes = 4096;
constexpr size_t kLongRun = 20;  // long-name parts of one entry at most

std::string printf1(const char* format, double a, double b = 0) {
    char text[160];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

std::string printfInt(const char* format, long long a, long long b = 0) {
    char text[160];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

bool validDate(uint16_t d) {
    uint32_t day = d & 0x1F, month = (d >> 5) & 0x0F;
    return day >= 1 && month >= 1 && month <= 12;
}

bool validTime(uint16_t t) { return (t >> 11) < 24 && ((t >> 5) & 0x3F) < 60 && (t & 0x1F) < 30; }

enum class Found { None, Entry, Dot, Label };

// An 8.3 name as drivers write it: upper case, no control bytes, blanks only as padding at the
// end of the name and of the extension. Stray bytes that pass the other checks seldom pass this.
bool writtenShortName(Bytes s) {
    for (size_t i = 0; i < 11; ++i) {
        const uint8_t b = s[i];
        if ((b >= 'a' && b <= 'z') || (b < 0x20 && !(i == 0 && b == 0x05)))
            return false;
    }
    if (s[0] == ' ')
        return false;
    auto padded = [&](size_t from, size_t to) {
        size_t k = from;
        while (k < to && s[k] != ' ')
            ++k;
        for (; k < to; ++k)
            if (s[k] != ' ')
                return false;
        return true;
    };
    return padded(0, 8) && padded(8, 11);
}

// A long name with a character no driver writes into one.
bool forbiddenInLongName(const std::string& name) {
    return std::any_of(name.begin(), name.end(), [](char ch) {
        const auto b = uint8_t(ch);
        return b < 0x20 || b == 0x7F || std::strchr("\"*/:<>?\\|", b) != nullptr;
    });
}

// Whether a 32-byte slot found anywhere looks like a directory entry a tool wrote: a long-name
// part, or a short slot with a real name, dates and times, and a first cluster and size that
// fit the volume. "." slots and volume labels are told apart: they place the data area.
Found classifyFound(Bytes s, uint64_t totalClusters, uint64_t volumeBytes) {
    const uint8_t attr = s[11];
    if (s[0] == 0 || !plausibleSlot(s))
        return Found::None;
    if (attr == 0x0F)
        return le16(s, 1) != 0 ? Found::Entry : Found::None;
    if ((attr & 0x3F) == 0x0F)
        return Found::None;
    const uint32_t cluster = (uint32_t(le16(s, 20)) << 16) | le16(s, 26);
    const uint32_t size = le32(s, 28);
    const bool clusterFits = cluster >= 2 && cluster < totalClusters + 2;
    // Some tools leave the times of "." slots zero.
    if (classifySlot(s) == SlotKind::Dot)
        return s[1] == ' ' && (attr & 0x10) && size == 0 && clusterFits ? Found::Dot : Found::None;
    if (!validDate(le16(s, 24)) || !validTime(le16(s, 22)) || !validTime(le16(s, 14)))
        return Found::None;
    for (size_t off : {16, 18})
        if (le16(s, off) != 0 && !validDate(le16(s, off)))
            return Found::None;
    if (s[0] == '.' || !writtenShortName(s))
        return Found::None;
    if (attr & 0x10)
        return size == 0 && clusterFits ? Found::Entry : Found::None;
    if (attr & 0x08)
        return cluster == 0 && size == 0 ? Found::Label : Found::None;
    if (size == 0)
        return cluster == 0 ? Found::Entry : Found::None;
    return clusterFits && size <= volumeBytes ? Found::Entry : Found::None;
}

const uint8_t kZeroSector[kSector] = {};

uint32_t fatBits(FatType t) { return t == FatType::Fat12 ? 12 : t == FatType::Fat16 ? 16 : 32; }

} // namespace

FatType FatVolume::advancedType() const {
    if (texts_.fat32)
        return FatType::Fat32;
    if (boot_ && boot_->type != FatType::Fat32)
        return boot_->type;
    return chosenType_.value_or(FatType::Fat16);
}

bool FatVolume::fatCopyStartsAt(Bytes sector) const {
    // The media byte of a formatted volume; 0xFF would also match erased flash.
    if (sector[0] < 0xF0 || (sector[0] > 0xF0 && sector[0] < 0xF8) || sector[0] == 0xFF)
        return false;
    FatType t = advancedType();
    if (fatSignatureValid(sector, t))
        return true;
    // FAT16 drivers differ in what they keep in FAT[1]; its top bit is set by all of them.
    if (t == FatType::Fat16 && sector[1] == 0xFF && (sector[3] & 0x80))
        return true;
    // FAT12 volumes come to the FAT16 page as well.
    return t == FatType::Fat16 && !boot_ && fatSignatureValid(sector, FatType::Fat12);
}

bool FatVolume::searchFatCopies(uint32_t maxCount, const fs::RunControl& control) {
    foundFats_.clear();
    const bool known = view_.reader() && view_.reader()->length != 0;
    const uint64_t end = known ? view_.length() : boot_ ? boot_->volumeBytes() : view_.length();
    control.range(0, 1000);
    bool stopped = false;
    // Read 128 KiB at a time, which stays in the processor's cache while its sectors are
    // tested; progress and the position text still go by whole search pieces.
    fs::PieceScan scan(view_, 0, end, kSearchRead);
    for (auto piece = scan.next(); piece && foundFats_.size() < maxCount; piece = scan.next()) {
        const uint64_t at = piece->at;
        if (at % kSearchPiece == 0) {
            control.position(int64_t(double(at) / double(end) * 1000));
            if (texts_.fat32)
                control.status(printf1("Parsing Disk Currently at position %f of the disk of size %f", double(at),
                                       double(end)));
        }
        for (size_t k = 0; k + kSector <= piece->size && foundFats_.size() < maxCount; k += kSector) {
            if (!fatCopyStartsAt(piece->bytes.subspan(k, kSector)))
                continue;
            foundFats_.push_back(at + k);
            control.status(printfInt("found fat entry  %lld ", (long long)foundFats_.size()));
        }
        // A stop is seen where a search piece ends (or the search does), not in between.
        const uint64_t pieceEnd = at + piece->size;
        const bool searchPieceDone = pieceEnd % kSearchPiece == 0 || pieceEnd >= end || piece->size < kSearchRead ||
                                     foundFats_.size() >= maxCount;
        if (searchPieceDone && control.stopped()) {
            stopped = true;
            break;
        }
    }
    control.position(1000);
    return !stopped;
}

std::vector<fs::ClusterChoice> FatVolume::clusterChoices() const {
    const uint32_t sector = boot_ ? boot_->bytesPerSector : uint32_t(kSector);
    std::vector<uint32_t> order;
    if (boot_)
        order.push_back(boot_->sectorsPerCluster);  // a power of two, or it is no boot sector
    if (texts_.fat32)
        order.insert(order.end(), {2, 4, 16, 32, 64, 8, 1});
    else
        order.insert(order.end(), {4, 8, 16, 2, 32, 64, 128, 1});
    std::vector<fs::ClusterChoice> out;
    for (uint32_t spc : order) {
        if (std::any_of(out.begin(), out.end(), [&](const fs::ClusterChoice& c) { return c.clusterBytes == spc * sector; }))
            continue;
        out.push_back({std::to_string(spc), spc * sector});
    }
    return out;
}

uint64_t FatVolume::tableBytesAt(size_t i) const {
    // Without a boot sector a copy reaches the next one, as tools lay them out.
    if (boot_)
        return boot_->fatBytes();
    if (i + 1 < foundFats_.size())
        return foundFats_[i + 1] - foundFats_[i];
    if (i > 0)
        return foundFats_[i] - foundFats_[i - 1];
    return fs::kCopyCountBytes;
}

std::optional<fs::CandidateSearch> FatVolume::findCandidates(uint32_t maxCount, const fs::RunControl& control) {
    fs::RunControl c = fs::withStop(control, stopRequested);
    if (maxCount < 1)
        maxCount = 3;
    boot_ = readBootSector();
    if (!texts_.fat32)
        c.status("Finding Fat entries....");
    fs::CandidateSearch out;
    out.stopped = !searchFatCopies(maxCount, c);
    searched_ = true;
    if (out.stopped && !control.stop)
        stopRequested = false;  // obeyed; the scan that follows starts afresh
    const char* label = texts_.fat32 ? "FAT32_ENTRY:%d" : "FAT_ENTRY:%d";
    const FatType type = advancedType();
    const unsigned bits = type == FatType::Fat32 ? 32 : type == FatType::Fat16 ? 16 : 12;
    for (size_t i = 0; i < foundFats_.size(); ++i) {
        char text[32];
        std::snprintf(text, sizeof text, label, int(i));
        out.positions.push_back({text, foundFats_[i], fs::copyCountText(fs::countUsedEntries(view_, foundFats_[i], tableBytesAt(i), bits), "clusters in use")});
    }
    out.clusterChoices = clusterChoices();
    const char* kind = texts_.fat32 ? "FAT32-ENTRY" : "FAT-ENTRY";
    if (texts_.fat32 && foundFats_.empty()) {
        out.message = "NO FAT  FAT32-ENTRY found ..";
    } else {
        out.message = "Number of " + std::string(kind) + " found = " + std::to_string(foundFats_.size()) +
                      " . Please select the choice from combo box and click Next button to proceed.";
        c.status("Parsing done.Click Next to continue.");
    }
    return out;
}

bool FatVolume::scanForEntries(uint64_t from, uint64_t clusterBytes, const fs::RunControl& control) {
    foundSlots_.clear();
    dotSlots_.clear();
    dataVotes_.clear();
    labelAt_.reset();
    const uint64_t end = view_.length();
    const uint64_t total = end / clusterBytes;
    const bool fat32 = texts_.fat32;
    control.range(0, fat32 ? 1000 : 100000);
    size_t reported = 0;
    fs::PieceScan scan(view_, from / kSector * kSector, end, kScanPiece);
    for (auto piece = scan.next(); piece; piece = scan.next()) {
        const uint64_t at = piece->at;
        if (control.stopped())
            return false;
        if (fat32) {
            control.position(int64_t(double(at) / double(end) * 1000));
            if (foundSlots_.size() != reported) {
                reported = foundSlots_.size();
                control.status(printfInt("found file or directory =  %lld ", (long long)reported));
            }
        } else {
            control.position(int64_t(double(at) / double(end) * 100000));
            control.status(printfInt("currently at sector %lld of %lld", (long long)(at / kSector),
                                     (long long)(end / kSector)));
        }
        for (size_t k = 0; k + kSlotBytes <= piece->size; k += kSlotBytes) {
            // A sector of zeros holds no slot: free space is passed a sector at a time.
            if (k % kSector == 0 && k + kSector <= piece->size &&
                std::memcmp(piece->bytes.data() + k, kZeroSector, kSector) == 0) {
                k += kSector - kSlotBytes;
                continue;
            }
            Bytes s = piece->bytes.subspan(k, kSlotBytes);
            const uint64_t position = at + k;
            switch (classifyFound(s, total, end)) {
            case Found::None: break;
            case Found::Entry:
                if (foundSlots_.size() < kMaxFoundSlots)
                    foundSlots_.push_back(position);
                break;
            case Found::Dot: {
                if (dotSlots_.size() < kMaxFoundSlots)
                    dotSlots_.push_back(position);
                // A folder's "." names its own cluster: where cluster 2 then lies.
                uint32_t cluster = (uint32_t(le16(s, 20)) << 16) | le16(s, 26);
                if (!fat32)
                    cluster &= 0xFFFF;
                const uint64_t before = uint64_t(cluster - 2) * clusterBytes;
                if (cluster >= 2 && position >= before && position - before >= from) {
                    const uint64_t data = position - before;
                    if (dataVotes_.count(data) || dataVotes_.size() < kMaxVotes)
                        ++dataVotes_[data];
                }
                break;
            }
            case Found::Label:
                if (!labelAt_)
                    labelAt_ = position;
                break;
            }
        }
    }
    return true;
}

std::optional<FatGeometry> FatVolume::placeAdvanced(std::optional<uint64_t> fat, uint64_t clusterBytes) const {
    FatGeometry g;
    g.type = advancedType();
    const uint32_t bits = fatBits(g.type);
    g.bytesPerSector = boot_ && clusterBytes % boot_->bytesPerSector == 0 ? boot_->bytesPerSector : uint32_t(kSector);
    g.sectorsPerCluster = uint32_t(clusterBytes / g.bytesPerSector);
    g.fatCount = 1;
    g.rootEntryCount = g.type == FatType::Fat32 ? 0 : boot_ && boot_->rootEntryCount ? boot_->rootEntryCount : 512;
    const uint64_t volumeBytes = view_.length();
    g.totalSectors = volumeBytes / g.bytesPerSector;
    g.media = boot_ ? boot_->media : 0xF8;
    if (boot_)
        g.rootCluster = boot_->rootCluster;

    // The boot sector holds when the chosen copy is one of the FATs it describes.
    const bool bootHolds = boot_ && fat && boot_->type == g.type && *fat >= boot_->fatOffset(0) &&
                           *fat < boot_->fatOffset(boot_->fatCount) &&
                           (*fat - boot_->fatOffset(0)) % boot_->fatBytes() == 0;
    uint64_t dataOffset = 0;
    if (bootHolds) {
        g.fatSectors = boot_->fatBytes() / g.bytesPerSector;
        dataOffset = boot_->dataOffset();
    } else {
        // A FAT maps every cluster; copies follow one another, the root right after the last.
        uint64_t estimate = ((volumeBytes / clusterBytes + 2) * bits / 8 + kSector - 1) / kSector * kSector;
        uint64_t fatBytes = estimate;
        uint64_t last = fat.value_or(0);
        if (fat) {
            auto it = std::upper_bound(foundFats_.begin(), foundFats_.end(), *fat);
            if (it != foundFats_.end() && *it - *fat >= estimate / 2 && *it - *fat <= estimate * 2)
                fatBytes = *it - *fat;
            for (; it != foundFats_.end() && *it == last + fatBytes; ++it)
                last = *it;
        }
        g.fatSectors = fat ? fatBytes / g.bytesPerSector : 0;
        const uint64_t afterFats = fat ? last + fatBytes : 0;
        // Best: where the folders' "." slots place cluster 2 (most of them agree when the
        // cluster size is right).
        uint32_t best = 0;
        for (const auto& [at, votes] : dataVotes_)
            if (votes > best || (votes == best && at < dataOffset))
                best = votes, dataOffset = at;
        if (best < 2 && !(best == 1 && dataVotes_.size() == 1)) {
            dataOffset = afterFats + g.rootBytes();
            if (g.type == FatType::Fat32 && labelAt_ && *labelAt_ >= afterFats)
                dataOffset = *labelAt_ / kSector * kSector;  // the label is the root's first slot
        } else if (g.type != FatType::Fat32 && fat && dataOffset > afterFats &&
                   dataOffset - afterFats <= 0xFFFF * kSlotBytes) {
            // The fixed root fills the room between the FATs and cluster 2.
            g.rootEntryCount = uint32_t((dataOffset - afterFats) / kSlotBytes);
        }
    }
    if (fat)
        g.placedFat = *fat / kSector * kSector;
    dataOffset = std::max<uint64_t>(dataOffset, g.rootBytes()) / kSector * kSector;
    g.placedRoot = dataOffset - g.rootBytes();
    if (dataOffset >= volumeBytes)
        return std::nullopt;
    uint64_t clusters = (volumeBytes - dataOffset) / clusterBytes;
    clusters = std::min<uint64_t>(clusters, g.badCluster() - 2);
    if (g.fatSectors) {
        uint64_t mapped = g.fatBytes() * 8 / bits;
        clusters = std::min<uint64_t>(clusters, mapped > 2 ? mapped - 2 : 0);
    }
    if (clusters == 0)
        return std::nullopt;
    g.clusterCount = uint32_t(clusters);
    if (g.type == FatType::Fat32 && !g.validCluster(g.rootCluster))
        g.rootCluster = 2;
    return g;
}

fs::ScanOutcome FatVolume::advancedScan(const fs::ScanRequest& request, const fs::RunControl& c) {
    advanced_ = true;
    boot_ = readBootSector();
    const int wanted = std::clamp(request.candidate, 0, 1 << 16);
    if (!searched_) {
        // No choice was made: search now and take the first copy (or the one asked for). The
        // copy after it tells the FAT's size; the search needs to go no further.
        if (!searchFatCopies(uint32_t(wanted + 2), c))
            return fs::ScanOutcome::stopped();
        searched_ = true;
    }
    std::optional<uint64_t> fat;
    if (!foundFats_.empty())
        fat = foundFats_[size_t(wanted) < foundFats_.size() ? size_t(wanted) : 0];
    else if (boot_)
        fat = boot_->fatOffset(0);

    uint64_t clusterBytes = request.clusterBytesOverride;
    if (clusterBytes < kSector || clusterBytes > (1u << 20) || (clusterBytes & (clusterBytes - 1)))
        clusterBytes = boot_ ? boot_->clusterBytes() : clusterChoices().front().clusterBytes;

    chosenType_.reset();
    if (fat && !boot_ && !texts_.fat32) {
        // Without a boot sector the FAT's own first entries and the cluster count tell FAT12
        // from FAT16.
        uint8_t first[8];
        view_.read(*fat, first, sizeof first);
        Bytes b(first, sizeof first);
        const bool f12 = fatSignatureValid(b, FatType::Fat12);
        const bool f16 = fatSignatureValid(b, FatType::Fat16) || (first[1] == 0xFF && (first[3] & 0x80));
        chosenType_ = f12 && (!f16 || view_.length() / clusterBytes < 4085) ? FatType::Fat12 : FatType::Fat16;
    }

    const uint64_t from = fat ? *fat : 0;
    if (!scanForEntries(from, clusterBytes, c)) {
        stopped_ = true;
        return fs::ScanOutcome::stopped();
    }
    geometry_ = placeAdvanced(fat, clusterBytes);
    if (!geometry_)
        return fs::ScanOutcome::aborted("The volume is too small for the chosen cluster size.");
    fat_ = FatTable(view_, *geometry_, 0);
    // Without a FAT no chain can be followed: files are read as contiguous runs.
    if (!fat || !geometry_->fatSectors)
        driveFormatted_ = true;

    c.status("Maintaining directory Structure in AdvanceScanning");
    buildFoundTree(c);
    c.status(texts_.fat32 ? "Maintaining TreeStructure for Tree Control" : "Maintaining Tree Structure for Tree Control");
    // The orphans' folder only when something is in it.
    entries_[size_t(kOrphanRecord)].hidden =
        std::none_of(entries_.begin() + 2, entries_.end(), [](const FatEntry& e) { return e.parent == kOrphanRecord; });
    linkParents();
    return stopped_ ? fs::ScanOutcome::stopped() : fs::ScanOutcome::ok();
}

bool FatVolume::slotClaimed(uint64_t position) const {
    const FatGeometry& g = *geometry_;
    const uint64_t data = g.dataOffset();
    if (position < data)
        return true;  // the FAT16 root region (walked already), or not the data area at all
    const uint64_t c = (position - data) / g.clusterBytes() + 2;
    return c > UINT32_MAX || claimed_.count(uint32_t(c)) != 0;
}

void FatVolume::adopt(int32_t record, int32_t parent) {
    FatEntry& e = entries_[size_t(record)];
    if (e.parent != kOrphanRecord || record == parent)
        return;
    // Never under itself or one of its own folders.
    int32_t at = parent;
    for (size_t depth = 0; at > 0 && depth < entries_.size(); ++depth) {
        if (at == record)
            return;
        at = entries_[size_t(at)].parent;
    }
    e.parent = parent;
}

void FatVolume::recoverUnnamedFolders(const fs::RunControl& control) {
    // A folder whose own entry is gone (the root that named it was written over) still begins
    // with its "." and ".." slots: it is kept as "FOLDER_<cluster>", under the folder its ".."
    // names where that one was found, else under the orphans' folder, and walked like any
    // other, so its files stay together.
    const FatGeometry& g = *geometry_;
    const uint64_t data = g.dataOffset(), cb = g.clusterBytes();
    std::map<uint32_t, std::pair<uint32_t, uint64_t>> found;  // cluster -> (".." cluster, "." position)
    uint8_t head[2 * kSlotBytes];
    for (uint64_t p : dotSlots_) {
        if (p < data || (p - data) % cb != 0)
            continue;
        const uint64_t c = (p - data) / cb + 2;
        if (!g.validCluster(c) || claimed_.count(uint32_t(c)) || !view_.read(p, head, sizeof head))
            continue;
        Bytes b(head, sizeof head);
        Bytes up = b.subspan(kSlotBytes, kSlotBytes);
        if (!startsWithDotEntry(b, uint32_t(c)) || classifySlot(up) != SlotKind::Dot || up[1] != '.' || !(up[11] & 0x10))
            continue;
        found.emplace(uint32_t(c), std::make_pair(clusterOf(decodeShortEntry(up)), p));
    }
    auto make = [&](uint32_t c, uint64_t dotAt) {
        uint8_t dot[kSlotBytes];
        view_.read(dotAt, dot, sizeof dot);
        FatEntry e = decodeShortEntry(Bytes(dot, sizeof dot));  // its times are the folder's
        e.name = e.shortName = "FOLDER_" + std::to_string(c);
        e.directory = true;
        e.deleted = false;
        e.attributes = 0x10;
        e.size = 0;
        e.clusterHigh = uint16_t(c >> 16);
        e.clusterLow = uint16_t(c & 0xFFFF);
        e.slotOffset = dotAt;
        const uint32_t upCluster = found.at(c).first;
        auto owner = upCluster >= 2 && upCluster != c ? claimed_.find(upCluster) : claimed_.end();
        // The new root is no folder of the old volume's.
        e.parent = owner != claimed_.end() && owner->second != 0 ? owner->second : kOrphanRecord;
        e.index = int32_t(entries_.size());
        entries_.push_back(std::move(e));
        liveFolders_.push_back({int32_t(entries_.size() - 1), 0});
        drainFolders(control);
    };
    // Folders whose ".." folder is still to be made wait for it: walking that one names them
    // where their entries survive. What a loop of ".." leaves waiting is made last.
    for (bool waitForParents : {true, false}) {
        for (bool progress = true; progress && !stopped_ && entries_.size() < kMaxRecords;) {
            progress = false;
            for (const auto& [c, link] : found) {
                if (stopped_ || entries_.size() >= kMaxRecords)
                    break;
                if (claimed_.count(c))
                    continue;
                const uint32_t up = link.first;
                if (waitForParents && up != c && found.count(up) && !claimed_.count(up))
                    continue;
                make(c, link.second);
                progress = true;
            }
        }
    }
}

void FatVolume::buildFoundTree(const fs::RunControl& control) {
    pushRootRecord();
    FatEntry orphans;
    orphans.name = orphans.shortName = "ORPHAN ENTRY";
    orphans.directory = true;
    orphans.attributes = 0x10;
    orphans.index = kOrphanRecord;
    entries_.push_back(orphans);
    walkRootContent(control);
    drainFolders(control);
    recoverUnnamedFolders(control);

    const uint64_t end = view_.length();
    const uint64_t total = end / geometry_->clusterBytes();
    const uint64_t back = kLongRun * kSlotBytes;
    std::vector<uint8_t> window(size_t(back + (kLongRun + 1) * kSlotBytes));
    size_t done = 0;
    for (uint64_t p : foundSlots_) {
        if (stopped_ || entries_.size() >= kMaxRecords)
            break;
        if ((++done & 1023) == 0) {
            control.gate();
            if (control.stopped()) {
                stopped_ = true;
                break;
            }
        }
        if (slotClaimed(p) || madeAt_.count(p))
            continue;
        // The slots around the found one: a long name before its short slot, or the short
        // slot after a found long-name part.
        const uint64_t start = p >= back ? p - back : 0;
        view_.read(start, window.data(), window.size());
        size_t at = size_t(p - start);
        for (size_t k = 0; k <= kLongRun && at + kSlotBytes <= window.size() &&
                           classifySlot(Bytes(window.data() + at, kSlotBytes)) == SlotKind::LongName;
             ++k)
            at += kSlotBytes;
        if (at + kSlotBytes > window.size() || start + at >= end)
            continue;
        const uint64_t shortAt = start + at;
        if (madeAt_.count(shortAt) || slotClaimed(shortAt) ||
            classifyFound(Bytes(window.data() + at, kSlotBytes), total, end) != Found::Entry)
            continue;
        FatSlotDecoder decoder;
        std::optional<DecodedSlot> d;
        for (size_t k = at >= back ? at - back : 0; k <= at; k += kSlotBytes)
            d = decoder.feed(Bytes(window.data() + k, kSlotBytes), start + k);
        if (!d || d->entry.slotOffset != shortAt ||
            (d->kind != SlotKind::File && d->kind != SlotKind::Directory))
            continue;
        if (forbiddenInLongName(d->entry.name))
            continue;
        FatEntry e = std::move(d->entry);
        e.parent = kOrphanRecord;
        e.index = int32_t(entries_.size());
        madeAt_.emplace(shortAt, e.index);
        const bool folder = e.directory, deleted = e.deleted;
        entries_.push_back(std::move(e));
        if (folder) {
            (deleted ? deletedFolders_ : liveFolders_).push_back({int32_t(entries_.size() - 1), 0});
            drainFolders(control);
        }
    }
}

} // namespace velmora::fat
