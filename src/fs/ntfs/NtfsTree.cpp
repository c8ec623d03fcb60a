// Assembling the entry tree: parsing every slot, the orphan folder, the first tree level,
// and the walk over the result for front ends without a tree widget.
#include "fs/ntfs/ntfs.h"
#include "fs/ntfs/NtfsBootSector.h"
#include "fs/common/DisplayFormats.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_set>

namespace velmora {

using namespace ntfsfmt;

namespace {

// Upper bound for one batched volume read. With 1024-byte records this gives 4194304 / 1024 = 4096
// records per read.
constexpr uint64_t kParsePieceBytes = 4u << 20;

} // namespace

// Records are parsed and linked only when the MFT was located or the scan is deep (scanMode 3).
// The orphan folder is appended, attached under the root and given its orphans on every call,
// parsed or not.
void ntfs::buildTree() {
    if ((mftReady || scanMode == 3) && !halted()) {
        const size_t n = entries.size();
        setRange(0, int64_t(n));
        resetLinks();
        // If any entry was already parsed, this is a repeat pass, so the name tables from earlier
        // parsing are kept. They are cleared only before a fresh pass.
        bool walked = std::any_of(entries.begin(), entries.end(), [](const NtfsEntry& e) { return e.parsed; });
        if (!walked) {
            extensionNames_.clear();
            extraNames_.clear();
        }
        recordSlots_ = n;
        std::vector<uint8_t> piece;
        std::vector<uint8_t> rec(recordBytes);
        // At least one record per piece, so records larger than the piece size are still read one
        // at a time.
        const size_t perPiece = std::max<size_t>(1, kParsePieceBytes / recordBytes);
        char text[64];
        size_t i = 0;
        while (i < n && !halted()) {
            // Records that follow each other on the disk are read together.
            size_t j = i + 1;
            // The run grows while each record sits exactly recordBytes after the previous one and
            // the run stays under perPiece. A gap in offsets starts a new run.
            while (j < n && j - i < perPiece && entries[j].recordOffset == entries[j - 1].recordOffset + recordBytes)
                ++j;
            bool any = false;
            for (size_t k = i; k < j && !any; ++k)
                any = entries[k].isFile() && !entries[k].parsed;
            // When no entry in the run needs parsing, nothing is read. The loop below then skips
            // every entry, so the stale piece contents are never used.
            if (any) {
                piece.assign((j - i) * recordBytes, 0);
                // If the batched read fails, each record is retried on its own so that one bad
                // area does not lose the whole run. The buffer was zero-filled first.
                if (!readVolume(entries[i].recordOffset, piece.data(), piece.size()))
                    for (size_t k = i; k < j; ++k)
                        readVolume(entries[k].recordOffset, piece.data() + (k - i) * recordBytes, recordBytes);
            }
            for (size_t k = i; k < j; ++k) {
                // Every few hundred entries: a status per entry costs more than the entry.
                if ((k & 255) == 0 || k + 1 == n) {
                    std::snprintf(text, sizeof text, "parsing MFT entry %d...", int(k));
                    setStatus(text);
                    setPosition(int64_t(k));
                }
                if (halted())
                    break;
                if (!entries[k].isFile() || entries[k].parsed)
                    continue;
                // Fixups are applied to a record-sized copy, and only to entries that still need
                // parsing.
                std::memcpy(rec.data(), piece.data() + (k - i) * recordBytes, recordBytes);
                // Each sector's last two bytes are restored from the update sequence array. For
                // example, with a count of 3, bytes 510–511 come from usaOffset+2 and bytes
                // 1022–1023 from usaOffset+4.
                applyFixupsInPlace(rec);
                parseRecordBytes(rec, entries[k]);
            }
            i = j;
        }
        // Extension-record names and link entries are resolved before extraNames_ is dropped,
        // because both run while the table is still filled.
        nameFromExtensions();
        addLinkEntries();
        extraNames_.clear();
        // Linking after parsing: a parent later in the MFT is known by the time its child is linked.
        for (size_t k = 0; k < entries.size(); ++k)
            linkEntry(int64_t(k));
    }

    // The orphan folder is a made-up entry with a "FILE" signature. It is pushed last, so
    // orphanIndex is always the final index.
    NtfsEntry orphanFolder;
    std::memcpy(orphanFolder.signature, "FILE", 4);
    orphanFolder.name = kOrphanName;
    orphanFolder.kind = 'D';
    entries.push_back(orphanFolder);
    orphanIndex = int64_t(entries.size()) - 1;
    // The side arrays are grown to cover the new entry. Their existing values stay as linking left
    // them.
    lastChild_.resize(entries.size(), 0);
    treeParent_.resize(entries.size(), -1);
    linked_.resize(entries.size(), 0);

    const int64_t size = int64_t(entries.size());
    // rootIndex == size means no root was found. Otherwise the root is the first entry named ".",
    // searched only before the orphan folder.
    rootIndex = size;
    for (int64_t i = 0; i < orphanIndex; ++i)
        if (entries[size_t(i)].name == ".") {
            rootIndex = i;
            break;
        }
    NtfsEntry& orphan = entries[size_t(orphanIndex)];
    orphan.selfIndex = orphanIndex;
    orphan.recordFlags = kRecordInUse;
    // A root at index 0, or no root at all, leaves the orphan folder unattached. topLevelEntries
    // still lists it.
    if (rootIndex > 0 && rootIndex < size) {
        orphan.parentIndex = rootIndex;
        orphan.nextSibling = 0;
        NtfsEntry& root = entries[size_t(rootIndex)];
        if (root.firstChild <= 0) {
            root.firstChild = orphanIndex;
        } else {
            int64_t c = root.firstChild;
            // The sibling walk is capped at size steps and stops on an out-of-range or
            // self-pointing link. The orphan folder is then appended after the last reachable
            // sibling.
            for (int64_t steps = 0; steps < size; ++steps) {
                int64_t next = entries[size_t(c)].nextSibling;
                if (next <= 0 || next >= size || next == c)
                    break;
                c = next;
            }
            entries[size_t(c)].nextSibling = orphanIndex;
        }
        treeParent_[size_t(orphanIndex)] = rootIndex;
    }
    relinkOrphans();
}

// Each entry with orphan == 1 is put under the orphan folder, and every one gets treeParent_ set.
// The first entry found ends the list with nextSibling -1, and later ones are prepended. As a
// result, children are listed from the highest index down.
void ntfs::relinkOrphans() {
    const int64_t size = int64_t(entries.size());
    setRange(0, size);
    if (orphanIndex < 0 || orphanIndex >= size)
        return;
    treeParent_.resize(entries.size(), -1);
    // Deep mode places found records by their own numbers, so they link like the MFT's;
    // only entries whose parent was not found come here.
    bool first = true;
    auto orphanFolder = [&]() -> NtfsEntry& { return entries[size_t(orphanIndex)]; };
    for (int64_t i = 0; i < size; ++i) {
        if (i == orphanIndex)
            continue;
        NtfsEntry& e = entries[size_t(i)];
        if (e.orphan != 1)
            continue;
        if (first) {
            orphanFolder().firstChild = i;
            e.nextSibling = -1;
            e.parentIndex = orphanIndex;
            first = false;
        } else {
            e.nextSibling = orphanFolder().firstChild;
            orphanFolder().firstChild = i;
        }
        treeParent_[size_t(i)] = orphanIndex;
    }
}

// An entry is valid only when it is in range and isFile() holds. The orphan folder passes through
// its "FILE" signature.
bool ntfs::validEntry(int64_t position) const {
    return position >= 0 && position < int64_t(entries.size()) && entries[size_t(position)].isFile();
}

std::vector<int64_t> ntfs::childrenOf(int64_t position) const {
    std::vector<int64_t> out;
    if (!validEntry(position))
        return out;
    const int64_t size = int64_t(entries.size());
    std::unordered_set<int64_t> seen;
    int64_t c = entries[size_t(position)].firstChild;
    // The walk stops at an index of 0 or below, at one past the end, on a link back to the folder
    // itself, or on an index already seen, so cyclic sibling chains end. Unnamed entries are not
    // returned, but the walk continues through their nextSibling.
    while (c > 0 && c < size && c != position && seen.insert(c).second) {
        if (!entries[size_t(c)].name.empty())
            out.push_back(c);
        c = entries[size_t(c)].nextSibling;
    }
    return out;
}

// The top level lists the root's children when the root is valid. The orphan folder is added if
// linking did not already place it among them.
std::vector<int64_t> ntfs::topLevelEntries() const {
    std::vector<int64_t> out;
    if (orphanIndex < 0 || orphanIndex >= int64_t(entries.size()))
        return out;
    if (rootIndex > 0 && rootIndex < orphanIndex)
        out = childrenOf(rootIndex);
    // Without a root directory the orphan folder still shows what was found.
    if (std::find(out.begin(), out.end(), orphanIndex) == out.end())
        out.push_back(orphanIndex);
    return out;
}

// The path is built by climbing treeParent_ until the root, an invalid index, or size steps. The
// root's name is left out. For example, a file under directory "dir" under the root gives
// "dir/file".
std::string ntfs::fullPath(int64_t position) const {
    std::vector<const std::string*> parts;
    int64_t c = position;
    const int64_t size = int64_t(entries.size());
    // An entry outside the root's tree ends at its topmost ancestor, so its path starts there.
    for (int64_t steps = 0; c >= 0 && c < size && c != rootIndex && steps < size; ++steps) {
        parts.push_back(&entries[size_t(c)].name);
        c = size_t(c) < treeParent_.size() ? treeParent_[size_t(c)] : -1;
    }
    std::string out;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (!out.empty())
            out += '/';
        out += **it;
    }
    return out;
}

void ntfs::advancedLocate(const fs::ScanRequest& request) {
    // A stop that ended the search belongs to it, not to this scan.
    stopRequested = false;
    entries.clear();
    clusterBytesOverride = request.clusterBytesOverride;
    if (!candidatesSearched) {
        // No search was shown to the user: run it here and take what it finds.
        findMftCandidates(3);
        if (halted())
            return;
    }
    readBootSector();
    volumeBytes = realVolumeBytes();
    BootSector b = decodeBootSector(bootSector);
    recordBytes = b.valid ? b.recordBytes : kDefaultRecordBytes;
    // A negative candidate selects candidate 0.
    uint32_t index = request.candidate < 0 ? 0 : uint32_t(request.candidate);
    setStatus(" ParsingBasedOnMFT is going on....");
    // A true result from chooseMftCandidate ends here, without locateMft and without applying the
    // cluster override.
    if (chooseMftCandidate(index))
        return;
    // No copy of the MFT to go by: read what the boot sector or the MFT search find.
    locateMft();
    // The override is applied after locateMft, so a value that locateMft sets for clusterBytes
    // does not replace it.
    if (clusterBytesOverride)
        clusterBytes = clusterBytesOverride;
}

fs::ScanOutcome ntfs::scan(const fs::ScanRequest& request, const fs::RunControl& control) {
    control_ = fs::withStop(control, stopRequested);
    scanMode = int(request.mode);
    // UINT64_MAX and -1 mark the record, stream and header caches as empty before a new scan.
    recordWindowAt_ = failedWindowAt_ = UINT64_MAX;
    streamAt_ = -1;
    headerAt_ = -1;
    try {
        readBootSector();
        if (request.mode == fs::RecoveryMode::Deep) {
            setStatus(" scanning for mft entries in deep mode ....");
            deepScan();
        } else if (request.mode == fs::RecoveryMode::Advanced) {
            advancedLocate(request);
            walkMftRuns();
        } else {
            setStatus(" ParsingBasedOnMFT is going on....");
            locateMft();
            walkMftRuns();
        }
        buildTree();
        headerAt_ = -1;  // the scan may have loaded records of entries it moved since
    } catch (const std::bad_alloc&) {
        // A damaged MFT must not take the program down: the scan ends with what it says.
        entries.clear();
        entries.shrink_to_fit();
        orphanIndex = -1;
        control_ = fs::withStop(fs::RunControl{}, stopRequested);
        return fs::ScanOutcome::aborted("Not enough memory to read this volume's MFT.");
    }
    // The stop state is read before control_ is reset to a default control that still watches
    // stopRequested.
    bool stopped = control_.stopped();
    control_ = fs::withStop(fs::RunControl{}, stopRequested);
    if (stopped)
        return fs::ScanOutcome::stopped();
    bool anyRecord = false;
    for (const NtfsEntry& e : entries)
        if (e.isFile() && int64_t(&e - entries.data()) != orphanIndex) {
            anyRecord = true;
            break;
        }
    // Outside deep mode, an unlocated MFT fails the scan even when records exist.
    if ((!mftReady && scanMode != 3) || !anyRecord)
        return fs::ScanOutcome::notThisFs("No MFT was found on this volume: it cannot be read as NTFS.");
    return fs::ScanOutcome::ok();
}

namespace {
// An entry counts as deleted whenever it is not marked in use.
fs::EntryRecord recordOf(const NtfsEntry& e, int64_t position) {
    return {position, e.name, e.kind == 'D', !e.inUse()};
}
} // namespace

std::vector<fs::EntryRecord> ntfs::fillRoot() {
    std::vector<fs::EntryRecord> out;
    for (int64_t c : topLevelEntries())
        out.push_back(recordOf(entries[size_t(c)], c));
    return out;
}

std::vector<fs::EntryRecord> ntfs::children(fs::EntryRef folder) {
    std::vector<fs::EntryRecord> out;
    for (int64_t c : childrenOf(folder))
        out.push_back(recordOf(entries[size_t(c)], c));
    return out;
}

fs::EntryDescription ntfs::entryDetails(fs::EntryRef ref) {
    fs::EntryDescription d;
    if (!validEntry(ref))
        return d;
    const NtfsEntry& e = entries[size_t(ref)];
    d.name = e.name;
    d.directory = e.kind == 'D';
    d.deleted = !e.inUse();
    // The made-up orphan folder has no attributes to read, so it gets no times or texts. Size is
    // filled only for files; sizeText then formats the default size.
    if (ref != orphanIndex) {
        NtfsEntryDetails t = details(ref);
        d.creation = fs::fromFileTime(t.creation);
        d.access = fs::fromFileTime(t.access);
        d.modification = fs::fromFileTime(t.modification);
        d.metadataChange = fs::fromFileTime(t.change);
        d.creationText = t.creationText;
        d.accessText = t.accessText;
        d.modificationText = t.modificationText;
        d.attributeText = t.attributeText;
        if (!d.directory)
            d.size = entrySize(ref);
    }
    d.sizeText = display::sizeText(d.size);
    return d;
}

} // namespace velmora
