// Parsing one MFT record into its entry, linking entries under their parents, and the
// per-entry values the result list shows.
#include "fs/ntfs/ntfs.h"
#include "fs/common/DisplayFormats.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_set>

namespace velmora {

using namespace ntfsfmt;

namespace {

// Attribute lists are a few kilobytes; this only keeps a damaged size from costing memory.
constexpr uint64_t kMaxAttributeListBytes = 4u << 20;

// The names of a record: every long (Win32 or POSIX) one in record order, each a name of
// the file in its own folder (hard links); a DOS 8.3 name only when there is no long one.
// Parent and name always come from the same attribute.
std::vector<FileName> fileNames(Bytes record, const std::vector<Attribute>& attrs) {
    std::vector<FileName> names;
    std::optional<FileName> dos;
    for (const Attribute& a : attrs) {
        // Names that are non-resident or lie outside the record are skipped.
        if (a.type != kAttrFileName || a.nonResident || !a.contentInside)
            continue;
        auto fn = decodeFileName(a.content(record));
        if (!fn)
            continue;
        if (fn->nameSpace != kNameSpaceDos)
            names.push_back(std::move(*fn));
        else if (!dos)
            dos = std::move(*fn);
    }
    // The first DOS name is used only when no long name exists.
    if (names.empty() && dos)
        names.push_back(std::move(*dos));
    return names;
}

// The name that identifies the entry: a long name wins over a DOS one, whatever their order.
bool chooseFileName(Bytes record, const std::vector<Attribute>& attrs, FileName& out) {
    auto names = fileNames(record, attrs);
    if (names.empty())
        return false;
    // The front name is the first long name in record order.
    out = std::move(names.front());
    return true;
}

// Keeps the low 48 bits of a reference, which hold the record number, and extends bit 47 as a
// sign. Example: 0x0000FFFFFFFFFFFF becomes -1, which linkEntry treats as an orphan's parent.
int64_t signExtend48(uint64_t v) {
    v &= 0x0000FFFFFFFFFFFFULL;
    if (v & 0x0000800000000000ULL)
        v |= 0xFFFF000000000000ULL;
    return int64_t(v);
}

} // namespace

bool ntfs::fileNameOf(const Record& r, FileName& out) const { return chooseFileName(r.bytes, r.attributes, out); }

// Copies the naming fields into the entry. The kind becomes 'D' when either the name's flags or
// the record's flags mark a directory; otherwise the existing kind is kept.
void ntfs::applyFileName(const FileName& fn, NtfsEntry& e) {
    e.name = fn.name;
    e.parentIndex = signExtend48(fn.parentReference);
    e.parentSequence = referenceSequence(fn.parentReference);
    e.allocatedSize = fn.allocatedSize;
    e.nameFlags = fn.flags;
    e.shortName = fn.nameSpace == kNameSpaceDos;
    if ((fn.flags & kFileNameDirectoryFlag) || (e.recordFlags & kRecordDirectory))
        e.kind = 'D';
}

// A record that is not a FILE record leaves the entry untouched. The attribute vector is shared
// scratch, refilled for each record. An extension record only queues its names for
// nameFromExtensions. A base record gets its times and size and its first name; its other names
// are queued for addLinkEntries.
void ntfs::parseRecordBytes(Bytes rec, NtfsEntry& e) {
    RecordHeader h = decodeRecordHeader(rec);
    if (!h.isFile)
        return;
    std::memcpy(e.signature, "FILE", 4);
    e.recordFlags = h.flags;
    e.sequence = h.sequence;
    std::vector<Attribute>& attrs = attributeScratch_;
    ntfsfmt::collectAttributes(rec, attrs);
    auto names = fileNames(rec, attrs);
    // Extension records carry attributes of their base record, not a file of their own.
    if (h.baseReference != 0) {
        e.isExtension = true;
        for (FileName& fn : names)
            extensionNames_.push_back({h.baseReference, std::move(fn)});
        return;
    }
    parseTimesAndSize(rec, attrs, e);
    if (names.empty())
        return;
    applyFileName(names.front(), e);
    for (size_t k = 1; k < names.size(); ++k)
        extraNames_.push_back({e.selfIndex, std::move(names[k])});
}

// Only the first resident standard information gives the times, because detailsKnown then blocks
// the rest. The size is worked out only when there is no attribute list and at most one
// non-resident unnamed data extent. In other cases sizeKnown stays false and entrySize falls back
// to dataStream.
void ntfs::parseTimesAndSize(Bytes rec, const std::vector<Attribute>& attrs, NtfsEntry& e) {
    bool viaList = false;
    for (const Attribute& a : attrs) {
        if (a.type == kAttrStandardInformation && !a.nonResident && !e.detailsKnown) {
            if (auto si = decodeStandardInformation(a.content(rec))) {
                e.creation = si->creation;
                e.modification = si->modification;
                e.access = si->access;
                e.change = si->change;
                e.detailsKnown = true;
            }
        }
        if (a.type == kAttrAttributeList)
            viaList = true;
    }
    // The size as dataStream would give it, when the base record holds the whole stream.
    if (viaList)
        return;
    const Attribute* resident = nullptr;
    const Attribute* first = nullptr;
    uint64_t covered = 0;
    for (const Attribute& a : attrs) {
        if (a.type != kAttrData || a.nameLength != 0)
            continue;
        if (!a.nonResident) {
            if (!resident && a.contentInside)
                resident = &a;
            continue;
        }
        if (!a.runListInside)
            continue;
        // Several extents in one record: the general path works them out.
        if (first)
            return;
        first = &a;
        // This is the number of VCNs the extent spans. Reversed bounds give 0.
        uint64_t limit = a.lastVcn < a.firstVcn ? 0 : a.lastVcn - a.firstVcn + 1;
        for (const NtfsRun& run : velmora::decodeRunList(a.runList(rec), limit, a.firstVcn)) {
            uint64_t end = 0;
            // `covered` becomes the highest VCN end reached by any run.
            if (!__builtin_add_overflow(run.vcn, run.count, &end))
                covered = std::max(covered, end);
        }
    }
    // With no non-resident extent, the size is the resident length, or 0. The content offset is
    // kept so that dataStream can later read the bytes straight from the record, and it must fit
    // in 16 bits.
    if (!first) {
        e.dataSize = resident ? resident->contentLength : 0;
        e.sizeKnown = true;
        if (resident && resident->contentOffset <= UINT16_MAX)
            e.residentAt = uint16_t(resident->contentOffset);
        return;
    }
    uint64_t coveredBytes = covered <= UINT64_MAX / clusterBytes ? covered * clusterBytes : UINT64_MAX;
    // An extent that does not start at VCN 0 carries no real size, so the covered clusters stand
    // in for it. Example: realSize 10,000,000 with allocatedSize 8192 and two 4096-byte clusters
    // covered is capped at 8192.
    uint64_t size = first->firstVcn != 0 ? coveredBytes : first->realSize;
    e.dataSize = std::min(size, std::max(first->allocatedSize, coveredBytes));
    e.sizeKnown = true;
}

// Runs after the scan, once every base entry exists, and applies names found in extension records
// to their base. The base must be a file and not an extension, and its sequence must match when
// the reference has one. A long name replaces a missing or DOS name; any other long name becomes a
// hard-link name. The list is emptied afterwards.
void ntfs::nameFromExtensions() {
    for (ExtensionName& x : extensionNames_) {
        uint64_t b = referenceRecord(x.baseReference);
        if (b >= entries.size())
            continue;
        NtfsEntry& base = entries[size_t(b)];
        uint16_t seq = referenceSequence(x.baseReference);
        if (!base.isFile() || base.isExtension || (seq != 0 && seq != base.sequence))
            continue;
        bool isLong = x.fileName.nameSpace != kNameSpaceDos;
        if (base.name.empty() || (base.shortName && isLong))
            applyFileName(x.fileName, base);
        else if (isLong)
            extraNames_.push_back({int64_t(b), std::move(x.fileName)});
    }
    extensionNames_.clear();
}

// For each queued extra name, appends a copy of the base entry as a new entry. The copy has its
// own slot, linkOf pointing at the base, cleared tree links, and the extra name and parent
// applied. The queue is emptied afterwards.
void ntfs::addLinkEntries() {
    const size_t slots = entries.size();
    // Every (file, folder, name) once: the same name can be met in more than one record.
    std::unordered_set<std::string> known;
    auto key = [](int64_t file, int64_t folder, const std::string& name) {
        // Example key: "42/5/readme.txt" for file 42 named readme.txt in folder 5.
        return std::to_string(file) + '/' + std::to_string(folder) + '/' + name;
    };
    for (ExtraName& x : extraNames_) {
        // Record 0 and positions beyond the slots that existed before this pass are skipped.
        if (x.position <= 0 || size_t(x.position) >= slots)
            continue;
        const NtfsEntry& base = entries[size_t(x.position)];
        // Folders have one name; a second would show an empty copy of the folder.
        if (base.name.empty() || base.kind == 'D' || (x.fileName.flags & kFileNameDirectoryFlag))
            continue;
        int64_t parent = signExtend48(x.fileName.parentReference);
        // The base's own name is registered, so an extra name identical to it in the same folder
        // is dropped.
        known.insert(key(x.position, base.parentIndex, base.name));
        if (!known.insert(key(x.position, parent, x.fileName.name)).second)
            continue;
        NtfsEntry link = base;
        // selfIndex must equal the new slot, because appendChild refuses entries whose selfIndex
        // differs from their position.
        link.selfIndex = int64_t(entries.size());
        link.linkOf = x.position;
        link.firstChild = link.nextSibling = 0;
        link.orphan = 0;
        applyFileName(x.fileName, link);
        entries.push_back(std::move(link));
    }
    extraNames_.clear();
}

// A hard-link entry maps to its base's record number. Any other position is itself the record
// number.
uint64_t ntfs::recordNumberOf(int64_t position) const {
    if (position >= 0 && size_t(position) < entries.size() && entries[size_t(position)].linkOf >= 0)
        return uint64_t(entries[size_t(position)].linkOf);
    return uint64_t(position);
}

// Reads the record at recordOffset into slot `position`, applies fixups, parses it and links it
// into the tree. A failed read is still parsed when the first byte is nonzero, which happens when
// part of the record arrived.
void ntfs::parseEntry(uint64_t recordOffset, uint32_t position) {
    if (position >= entries.size())
        return;
    std::vector<uint8_t> rec(recordBytes, 0);
    if (!readVolume(recordOffset, rec.data(), recordBytes) && rec[0] == 0)
        return;
    applyFixupsInPlace(rec);
    NtfsEntry& e = entries[position];
    e.recordOffset = recordOffset;
    parseRecordBytes(rec, e);
    linkEntry(position);
}

// Sizes the tree arrays to the entries and clears every entry's links and orphan mark. Linking
// after this starts from scratch.
void ntfs::resetLinks() {
    lastChild_.assign(entries.size(), 0);
    treeParent_.assign(entries.size(), -1);
    linked_.assign(entries.size(), 0);
    for (NtfsEntry& e : entries) {
        e.firstChild = 0;
        e.nextSibling = 0;
        e.orphan = 0;
    }
}

// Either marks the entry as an orphan or appends it under its parent. linked_ keeps an entry from
// being appended twice. The arrays are grown when the entries have grown since resetLinks, for
// example through addLinkEntries.
void ntfs::linkEntry(int64_t i) {
    const int64_t n = int64_t(entries.size());
    if (i < 0 || i >= n)
        return;
    if (lastChild_.size() != entries.size()) {
        // New slots get the same empty values that resetLinks gives.
        lastChild_.resize(entries.size(), 0);
        treeParent_.resize(entries.size(), -1);
        linked_.resize(entries.size(), 0);
    }
    NtfsEntry& e = entries[size_t(i)];
    if (e.name.empty() || linked_[size_t(i)])
        return;
    int64_t p = e.parentIndex;
    if (p == i) {
        // Only the root directory is its own parent.
        if (e.name != ".")
            e.orphan = 1;
        return;
    }
    if (p < 0 || p >= n) {
        e.orphan = 1;
        return;
    }
    const NtfsEntry& parent = entries[size_t(p)];
    // The parent slot must still hold the folder the reference was made to: same sequence
    // number, or one more when that folder was deleted since (freeing a record counts it up).
    bool sameFolder = e.parentSequence == 0 || e.parentSequence == parent.sequence ||
                      (!parent.inUse() && uint16_t(e.parentSequence + 1) == parent.sequence);
    if (parent.kind != 'D' || !parent.isFile() || !sameFolder) {
        e.orphan = 1;
        return;
    }
    appendChild(i);
}

// Appends the entry to the end of its parent's child list in constant time, using lastChild_, and
// records the parent in treeParent_. Children therefore appear in the order they were linked.
void ntfs::appendChild(int64_t i) {
    const int64_t n = int64_t(entries.size());
    if (i <= 0 || i >= n)
        return;
    NtfsEntry& e = entries[size_t(i)];
    if (e.selfIndex <= 0 || e.selfIndex >= n || e.selfIndex != i)
        return;  // record 0 is never anybody's child
    int64_t p = e.parentIndex;
    if (p < 0 || p >= n || p == i || linked_[size_t(i)])
        return;
    NtfsEntry& parent = entries[size_t(p)];
    int64_t last = lastChild_[size_t(p)];
    // With no last child recorded, the entry becomes the first child.
    if (last <= 0 || parent.firstChild <= 0)
        parent.firstChild = i;
    else
        entries[size_t(last)].nextSibling = i;
    e.nextSibling = 0;
    lastChild_[size_t(p)] = i;
    treeParent_[size_t(i)] = p;
    linked_[size_t(i)] = 1;
}

// Loads the entry's record into current_ and notes whether it has an attribute list. The cache is
// marked empty before loading, so a failed load leaves nothing stale behind.
bool ntfs::readHeader(int64_t position) {
    // Saving asks for the entry's record, then for its data, which asks again: loaded once.
    if (position >= 0 && position == headerAt_ && current_.loaded)
        return true;
    headerAt_ = -1;
    current_.loaded = false;
    current_.attributes.clear();
    dataViaAttributeList = false;
    if (!validEntry(position) || position == orphanIndex)
        return false;
    if (!loadRecord(entries[size_t(position)].recordOffset, current_, true))
        return false;
    for (const Attribute& a : current_.attributes)
        if (a.type == kAttrAttributeList)
            dataViaAttributeList = true;
    headerAt_ = position;
    return true;
}

// Describes the unnamed data attribute of current_, which readHeader must have loaded. A
// non-resident one is taken and ends the search. Resident ones overwrite each other, so the last
// one seen counts. For other flag combinations, such as sparse only, state keeps its default.
NtfsDataInfo ntfs::dataInfo() {
    NtfsDataInfo d;
    hasDataAttribute = false;
    for (const Attribute& a : current_.attributes) {
        if (a.type != kAttrData || a.nameLength != 0)
            continue;
        hasDataAttribute = true;
        if (a.nonResident) {
            d.dataStart = a.runListOffset;
            d.dataLength = a.runListLength;
            d.unitShift = a.unitShift;
            d.firstVcn = a.firstVcn;
            d.lastVcn = a.lastVcn;
            d.allocatedSize = a.allocatedSize;
            d.realSize = a.realSize;
            d.residency = 'N';
            if (a.flags & kAttrFlagCompressionMask)
                d.state = "Compressed";
            else if (a.flags & kAttrFlagEncrypted)
                d.state = "Encrypted";
            else if (a.flags == 0)
                d.state = "Normal";
            break;
        }
        d.dataStart = a.contentOffset;
        d.dataLength = a.contentInside ? a.contentLength : 0;
        d.realSize = d.dataLength;
        d.residency = 'R';
    }
    return d;
}

// Resident content is copied, and the result says whether it lay inside the record. Non-resident
// content is read from its runs into a zero-filled buffer of at most maxBytes. That case always
// returns true, and clusters that cannot be read stay zero.
bool ntfs::readAttributeContent(const Record& r, const Attribute& a, uint64_t maxBytes, std::vector<uint8_t>& out) {
    out.clear();
    if (!a.nonResident) {
        Bytes c = a.content(r.bytes);
        out.assign(c.begin(), c.end());
        return a.contentInside;
    }
    uint64_t limit = a.lastVcn - a.firstVcn + 1;
    auto runs = velmora::decodeRunList(a.runList(r.bytes), limit, a.firstVcn);
    uint64_t size = std::min(a.realSize, maxBytes);
    // What no run stores reads as zeros, and zeros end an attribute list: the content is held
    // up to one entry's greatest length past the last stored byte, so that a damaged size
    // costs no megabytes of zeros.
    uint64_t stored = 0;
    for (const NtfsRun& run : runs) {
        uint64_t at = 0, bytes = 0;
        if (__builtin_mul_overflow(run.vcn, clusterBytes, &at) || at >= size)
            break;
        if (run.sparse)
            continue;
        if (__builtin_mul_overflow(run.count, clusterBytes, &bytes))
            bytes = UINT64_MAX;
        // `stored` ends at the last byte any run holds. Example: a 1 MiB realSize whose runs store
        // only 8192 bytes is read as 8192 + 0x10000 = 73728 bytes.
        stored = std::max(stored, at + std::min(bytes, size - at));
    }
    size = std::min(size, stored + 0x10000);
    out.assign(size, 0);
    fs::SaveOutcome ignored;
    for (const NtfsRun& run : runs) {
        uint64_t at = 0;
        if (__builtin_mul_overflow(run.vcn, clusterBytes, &at) || at >= size)
            break;
        if (run.sparse)
            continue;
        // Whole clusters are read, rounded up and capped by the run's count, but only the bytes
        // within `size` are copied.
        uint64_t clusters = std::min<uint64_t>(run.count, (size - at + clusterBytes - 1) / clusterBytes);
        uint64_t bytes = std::min<uint64_t>(clusters * clusterBytes, size - at);
        std::vector<uint8_t> buf(clusters * clusterBytes);
        readClusters(run.lcn, clusters, buf.data(), ignored);
        std::memcpy(out.data() + at, buf.data(), bytes);
    }
    return true;
}

// Takes the first attribute list of current_. It lists the record numbers that hold unnamed data
// entries, ordered by starting VCN, each record once. It also sets hasDataAttribute to false when
// a list is found.
void ntfs::collectExtensionRecords() {
    extensionRecords.clear();
    for (const Attribute& a : current_.attributes) {
        if (a.type != kAttrAttributeList)
            continue;
        hasDataAttribute = false;
        std::vector<uint8_t> list;
        readAttributeContent(current_, a, kMaxAttributeListBytes, list);
        auto items = decodeAttributeList(list);
        std::stable_sort(items.begin(), items.end(),
                         [](const AttributeListEntry& x, const AttributeListEntry& y) { return x.startVcn < y.startVcn; });
        std::unordered_set<uint64_t> seen;
        for (const AttributeListEntry& item : items) {
            if (item.type != kAttrData || item.nameLength != 0)
                continue;
            uint64_t rn = referenceRecord(item.reference);
            if (seen.insert(rn).second)
                extensionRecords.push_back(rn);
        }
        break;
    }
}

// Builds the entry's unnamed data stream. A resident stream the scan already located is read
// straight from the record. Otherwise the base record is loaded, and so are its extension records
// when it has an attribute list. All data extents are then sorted by first VCN and their runs
// concatenated without overlaps. Finally the sizes are bounded and runs are cut at the volume's
// end.
NtfsDataStream ntfs::dataStream(int64_t position) {
    NtfsDataStream s;
    // Data the scan found held whole in the base record: its bytes straight from there, without
    // parsing the record's attributes again.
    if (validEntry(position) && position != orphanIndex) {
        const NtfsEntry& e = entries[size_t(position)];
        // The fast path applies only when the content lies wholly inside the record.
        if (e.residentAt && e.sizeKnown && uint64_t(e.residentAt) + e.dataSize <= recordBytes) {
            std::vector<uint8_t>& rec = current_.bytes;
            // current_'s bytes are overwritten here, so the readHeader cache is marked empty.
            headerAt_ = -1;
            current_.loaded = false;
            rec.assign(recordBytes, 0);
            readRecordBytes(e.recordOffset, rec.data());
            applyFixupsInPlace(rec);
            // A record that no longer reads as FILE falls through to the full path.
            if (decodeRecordHeader(rec).isFile) {
                s.present = s.resident = true;
                s.residentContent.assign(rec.begin() + e.residentAt, rec.begin() + e.residentAt + long(e.dataSize));
                s.realSize = s.initializedSize = s.allocatedSize = e.dataSize;
                current_.loaded = false;
                return s;
            }
        }
    }
    if (!readHeader(position))
        return s;
    std::vector<Record> extensions;  // the records beyond the base one that hold the data
    if (dataViaAttributeList) {
        collectExtensionRecords();
        if (!extensionRecords.empty())
            compressionUnit = 0;
        const uint64_t self = recordNumberOf(position);
        // A nonzero recordSlots_ further limits which record numbers are looked up.
        const size_t slots = recordSlots_ ? std::min(recordSlots_, entries.size()) : entries.size();
        for (uint64_t rn : extensionRecords) {
            if (rn == self || rn >= slots)
                continue;
            Record r;
            if (!loadRecord(entries[size_t(rn)].recordOffset, r))
                continue;
            if (referenceRecord(r.header.baseReference) != self)
                continue;  // the slot was reused by another file since
            extensions.push_back(std::move(r));
        }
        s.viaAttributeList = !extensions.empty();
    }
    // The extents below point into these records, so `extensions` must not change from here on.
    std::vector<const Record*> records{&current_};
    for (const Record& r : extensions)
        records.push_back(&r);

    struct Extent {
        const Record* record;
        const Attribute* attr;
    };
    std::vector<Extent> extents;
    const Attribute* residentAttr = nullptr;
    const Record* residentRecord = nullptr;
    for (const Record* r : records)
        for (const Attribute& a : r->attributes) {
            if (a.type != kAttrData || a.nameLength != 0)
                continue;
            if (a.nonResident) {
                if (a.runListInside)
                    extents.push_back({r, &a});
            } else if (!residentAttr && a.contentInside) {
                residentAttr = &a;
                residentRecord = r;
            }
        }

    if (extents.empty()) {
        if (residentAttr) {
            s.present = true;
            s.resident = true;
            Bytes c = residentAttr->content(residentRecord->bytes);
            s.residentContent.assign(c.begin(), c.end());
            s.realSize = s.initializedSize = s.allocatedSize = c.size();
        }
        return s;
    }

    // The sort is stable, so extents with equal first VCNs keep the record order.
    std::stable_sort(extents.begin(), extents.end(),
                     [](const Extent& x, const Extent& y) { return x.attr->firstVcn < y.attr->firstVcn; });
    const Attribute& first = *extents.front().attr;
    s.present = true;
    s.flags = first.flags;
    s.unitShift = first.unitShift;
    s.allocatedSize = first.allocatedSize;
    s.realSize = first.realSize;
    s.initializedSize = first.initializedSize;
    // A unitShift above 15 gives 0.
    compressionUnit = uint16_t(s.unitShift <= 15 ? (1u << s.unitShift) : 0);

    uint64_t covered = 0;  // virtual clusters described so far
    for (const Extent& x : extents) {
        const Attribute& a = *x.attr;
        uint64_t limit = a.lastVcn - a.firstVcn + 1;
        if (a.lastVcn < a.firstVcn)
            limit = 0;
        // attributeClusters ends up holding the last extent's span.
        attributeClusters = limit;
        for (NtfsRun run : velmora::decodeRunList(a.runList(x.record->bytes), limit, a.firstVcn)) {
            uint64_t end = 0;
            if (__builtin_add_overflow(run.vcn, run.count, &end))
                continue;
            if (end <= covered)
                continue;  // overlaps what an earlier extent described
            // Example: with covered at 100, a run at vcn 90, count 20, lcn 500 becomes vcn 100,
            // count 10, lcn 510.
            if (run.vcn < covered) {
                uint64_t skip = covered - run.vcn;
                run.vcn = covered;
                run.count -= skip;
                // A start pushed past any possible cluster number lies off the volume.
                if (!run.sparse && (skip > uint64_t(INT64_MAX) || __builtin_add_overflow(run.lcn, int64_t(skip), &run.lcn)))
                    run.lcn = -1;
            }
            s.runs.push_back(run);
            covered = end;
        }
    }
    uint64_t coveredBytes = covered <= UINT64_MAX / clusterBytes ? covered * clusterBytes : UINT64_MAX;
    if (first.firstVcn != 0)
        s.realSize = s.initializedSize = coveredBytes;  // the sizes live in the first extent only
    // Example: realSize 1,000,000 with allocatedSize 65536 and 8 clusters of 4096 covered is
    // capped at 65536.
    uint64_t most = std::max(s.allocatedSize, coveredBytes);
    if (s.realSize > most)
        s.realSize = most;
    if (s.initializedSize > s.realSize)
        s.initializedSize = s.realSize;

    // Clusters past the end of the volume hold nothing of the file: runs are cut there, so
    // that no content path walks what a damaged run list claims beyond the disk. What they
    // claimed within the file's initialized bytes is counted as unreadable.
    const uint64_t clusters = volumeClusters();
    const uint64_t valid = s.initializedSize;
    auto bytesWithin = [&](uint64_t vcn, uint64_t count) -> uint64_t {
        uint64_t from = 0, to = 0;
        if (__builtin_mul_overflow(vcn, clusterBytes, &from) || from >= valid)
            return 0;
        if (__builtin_add_overflow(vcn, count, &to) || __builtin_mul_overflow(to, clusterBytes, &to) || to > valid)
            to = valid;
        return to - from;
    };
    for (NtfsRun& run : s.runs) {
        if (run.sparse)
            continue;
        // `keep` counts the run's clusters that lie on the volume. Example: on 1000 clusters, a
        // run at lcn 990 with count 20 keeps 10 and counts the other 10 as outside, within the
        // initialized bytes.
        uint64_t keep = run.lcn >= 0 && uint64_t(run.lcn) < clusters ? std::min(run.count, clusters - uint64_t(run.lcn)) : 0;
        if (keep == run.count)
            continue;
        s.outsideBytes += bytesWithin(run.vcn + keep, run.count - keep);
        run.count = keep;
    }
    // Runs cut down to nothing are removed.
    s.runs.erase(std::remove_if(s.runs.begin(), s.runs.end(), [](const NtfsRun& r) { return r.count == 0; }),
                 s.runs.end());
    return s;
}

// Holds one stream, keyed by position. The returned reference stays valid until the next call with
// another position. The key is cleared before computing, so an exception leaves no stale key.
// Negative positions are always recomputed.
const NtfsDataStream& ntfs::lastDataStream(int64_t position) {
    if (position != streamAt_ || position < 0) {
        streamAt_ = -1;
        stream_ = dataStream(position);
        streamAt_ = position;
    }
    return stream_;
}

// Uses the times and flags stored during the scan when it has them. Otherwise it reloads the
// record and reads the first resident standard information.
NtfsEntryDetails ntfs::details(int64_t position) {
    NtfsEntryDetails d;
    if (!validEntry(position) || position == orphanIndex)
        return d;
    const NtfsEntry& known = entries[size_t(position)];
    auto text = [](uint64_t t) { return t ? display::fileTimeText(t) : std::string(); };
    if (known.detailsKnown) {
        d.creation = known.creation;
        d.access = known.access;
        d.modification = known.modification;
        d.change = known.change;
        d.fileFlags = known.nameFlags;
        d.creationText = text(d.creation);
        d.accessText = text(d.access);
        d.modificationText = text(d.modification);
        // Only the low 16 bits of the flags are turned into attribute text.
        d.attributeText = display::ntfsAttributeText(d.fileFlags & 0xFFFF);
        return d;
    }
    Record r;
    if (!loadRecord(known.recordOffset, r))
        return d;
    for (const Attribute& a : r.attributes) {
        if (a.type != kAttrStandardInformation || a.nonResident)
            continue;
        if (auto si = decodeStandardInformation(a.content(r.bytes))) {
            d.creation = si->creation;
            d.modification = si->modification;
            d.access = si->access;
            d.change = si->change;
        }
        break;
    }
    // A hard link's own name, and a name kept in an extension record, give their own flags.
    const NtfsEntry& e = entries[size_t(position)];
    FileName fn;
    // A hard link, or a record with no usable name, falls back to the entry's stored name flags.
    d.fileFlags = e.linkOf < 0 && fileNameOf(r, fn) ? fn.flags : e.nameFlags;
    d.creationText = text(d.creation);
    d.accessText = text(d.access);
    d.modificationText = text(d.modification);
    d.attributeText = display::ntfsAttributeText(d.fileFlags & 0xFFFF);
    return d;
}

// Uses the size found during the scan when it is known, and otherwise builds the full data stream.
uint64_t ntfs::entrySize(int64_t position) {
    if (!validEntry(position) || position == orphanIndex)
        return 0;
    if (entries[size_t(position)].sizeKnown)
        return entries[size_t(position)].dataSize;
    NtfsDataStream s = dataStream(position);
    return s.present ? s.realSize : 0;
}

} // namespace velmora
