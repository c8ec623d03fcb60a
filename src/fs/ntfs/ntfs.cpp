// Boot sector, MFT location and the walk over the MFT's runs.
#include "fs/ntfs/ntfs.h"
#include "fs/ntfs/NtfsBootSector.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velmora {

using namespace ntfsfmt;

namespace {

// MFT records are read this many bytes at a time.
constexpr uint64_t kMftPieceBytes = 4u << 20;

std::string format(const char* fmt, long long value) {
    char buf[256];
    std::snprintf(buf, sizeof buf, fmt, value);
    return buf;
}

} // namespace

ntfs::ntfs(const VolumeView& view) : view_(view) { control_.stop = &stopRequested; }
ntfs::~ntfs() = default;

void ntfs::gate() { control_.gate(); }
void ntfs::setRange(int64_t low, int64_t high) { control_.range(low, high); }
void ntfs::setPosition(int64_t position) { control_.position(position); }
void ntfs::setStatus(const std::string& text) { control_.status(text); }
void ntfs::message(const std::string& text) { control_.message(text); }

bool ntfs::readVolume(uint64_t offset, void* buffer, size_t bytes) {
    if (bytes == 0 || bytes > UINT32_MAX)
        return false;
    if (volumeBytes && (offset >= volumeBytes || bytes > volumeBytes - offset))
        return false;
    if (activeScan_)
        activeScan_->settle();
    return view_.read(offset, buffer, bytes);
}

uint64_t ntfs::volumeClusters() const { return clusterBytes ? volumeBytes / clusterBytes : 0; }

bool ntfs::readBootSector() {
    bootSector.assign(512, 0);
    view_.read(0, bootSector.data(), 512);
    BootSector b = decodeBootSector(bootSector);
    if (b.valid) {
        // Sectors of the size the boot sector states; 512 unless that is a sane other size.
        uint64_t sector = b.bytesPerSector >= 256 && b.bytesPerSector <= 4096 &&
                                  (b.bytesPerSector & (b.bytesPerSector - 1)) == 0
                              ? b.bytesPerSector
                              : 512;
        volumeBytes = b.totalSectors <= UINT64_MAX / sector ? b.totalSectors * sector : 0;
    }
    // Without a size of its own the volume is as long as its view, and it never reaches beyond
    // it (a damaged size must not make every later bound meaningless).
    uint64_t rest = view_.length();
    if (rest != UINT64_MAX - view_.start() && (volumeBytes == 0 || volumeBytes > rest))
        volumeBytes = rest;
    return volumeBytes != 0;
}

void ntfs::readRecordBytes(uint64_t offset, uint8_t* out) {
    // Records are read a window at a time; a small volume's window is smaller (its buffer
    // would cost more than the reads it saves).
    const uint64_t kWindowBytes = volumeBytes > (16u << 20) ? 256u << 10 : 64u << 10;
    if (recordWindowAt_ != UINT64_MAX && offset >= recordWindowAt_ &&
        offset - recordWindowAt_ + recordBytes <= recordWindow_.size()) {
        std::memcpy(out, recordWindow_.data() + (offset - recordWindowAt_), recordBytes);
        return;
    }
    const uint64_t at = offset / kWindowBytes * kWindowBytes;
    const uint64_t length = volumeBytes > at ? std::min(kWindowBytes, volumeBytes - at) : 0;
    if (at != failedWindowAt_ && offset + recordBytes <= at + length) {
        recordWindow_.resize(size_t(length));
        if (readVolume(at, recordWindow_.data(), size_t(length))) {
            recordWindowAt_ = at;
            std::memcpy(out, recordWindow_.data() + (offset - at), recordBytes);
            return;
        }
        failedWindowAt_ = at;
        recordWindowAt_ = UINT64_MAX;
    }
    readVolume(offset, out, recordBytes);
}

bool ntfs::loadRecord(uint64_t offset, Record& out, bool windowed) {
    // The record's buffers are kept for the next record (walks load one per entry).
    out.offset = offset;
    out.header = {};
    out.attributes.clear();
    out.loaded = false;
    out.bytes.assign(recordBytes, 0);
    // A short read leaves zeros; a record that could not be read at all is all zeros.
    if (windowed)
        readRecordBytes(offset, out.bytes.data());
    else
        readVolume(offset, out.bytes.data(), recordBytes);
    applyFixupsInPlace(out.bytes);
    out.header = decodeRecordHeader(out.bytes);
    if (out.header.isFile)
        ntfsfmt::collectAttributes(out.bytes, out.attributes);
    out.loaded = out.header.isFile;
    return out.loaded;
}

std::vector<NtfsRun> ntfs::unnamedRuns(const Record& r, uint32_t type) {
    std::vector<NtfsRun> runs;
    for (const Attribute& a : r.attributes) {
        if (a.type != type || !a.nonResident || a.nameLength != 0)
            continue;
        uint64_t limit = a.lastVcn - a.firstVcn + 1;  // an empty attribute has lastVcn = -1
        if (a.lastVcn < a.firstVcn && a.lastVcn != UINT64_MAX)
            limit = 0;
        attributeClusters = limit;
        auto part = velmora::decodeRunList(a.runList(r.bytes), limit, a.firstVcn);
        runs.insert(runs.end(), part.begin(), part.end());
    }
    return runs;
}

std::vector<NtfsRun> ntfs::getAttributeRuns(uint64_t recordOffset, uint32_t type) {
    Record r;
    if (!loadRecord(recordOffset, r))
        return {};
    return unnamedRuns(r, type);
}

std::vector<NtfsRun> ntfs::mftRunsAt(uint64_t recordOffset) {
    Record r;
    if (!loadRecord(recordOffset, r))
        return {};
    return mftRunsFrom(r);
}

std::vector<NtfsRun> ntfs::mftRunsFrom(const Record& rec0) {
    std::vector<NtfsRun> runs = unnamedRuns(rec0, kAttrData);
    const Attribute* list = nullptr;
    for (const Attribute& a : rec0.attributes)
        if (a.type == kAttrAttributeList)
            list = &a;
    if (!list || runs.empty())
        return runs;
    std::vector<uint8_t> content;
    readAttributeContent(rec0, *list, 4u << 20, content);
    auto items = decodeAttributeList(content);
    std::stable_sort(items.begin(), items.end(),
                     [](const AttributeListEntry& x, const AttributeListEntry& y) { return x.startVcn < y.startVcn; });
    for (const AttributeListEntry& item : items) {
        uint64_t rn = referenceRecord(item.reference);
        if (item.type != kAttrData || item.nameLength != 0 || rn == 0)
            continue;
        // The extension record lies in a part of the MFT whose runs are known by now.
        uint64_t at = 0;
        if (__builtin_mul_overflow(rn, uint64_t(recordBytes), &at))
            continue;
        uint64_t vcn = at / clusterBytes;
        bool found = false;
        uint64_t disk = 0;
        for (const NtfsRun& run : runs)
            if (!run.sparse && vcn >= run.vcn && vcn - run.vcn < run.count && run.lcn >= 0) {
                disk = (uint64_t(run.lcn) + (vcn - run.vcn)) * clusterBytes + at % clusterBytes;
                found = true;
                break;
            }
        Record ext;
        if (!found || !loadRecord(disk, ext) || referenceRecord(ext.header.baseReference) != 0)
            continue;
        for (const NtfsRun& run : unnamedRuns(ext, kAttrData)) {
            uint64_t end = runs.empty() ? 0 : runs.back().vcn + runs.back().count;
            if (run.vcn >= end)
                runs.push_back(run);
        }
    }
    return runs;
}

bool ntfs::locateMft() {
    BootSector b = bootSector.size() >= 512 ? decodeBootSector(bootSector) : BootSector{};
    clusterBytes = b.clusterBytes ? b.clusterBytes : kDefaultClusterBytes;
    if (b.valid && b.clusterBytes) {
        recordBytes = b.recordBytes;
        mftReady = true;
        uint64_t mftOffset = 0;
        if (__builtin_mul_overflow(b.mftCluster, clusterBytes, &mftOffset))
            return true;
        setStatus("boot sector is fine.Getting run of mft entry...");
        mftRuns = mftRunsAt(mftOffset);
        // The mirror holds a copy of record 0 when the first one is damaged.
        uint64_t mirrorOffset = 0;
        if (mftRuns.empty() && !__builtin_mul_overflow(b.mftMirrorCluster, clusterBytes, &mirrorOffset))
            mftRuns = mftRunsAt(mirrorOffset);
        setStatus("Got run...");
        runFromFirstEntry = false;
        if (!mftRuns.empty())
            return true;
        // Neither record 0 nor its mirror gave runs: look for the MFT as on a damaged volume.
        mftReady = false;
        runFromFirstEntry = true;
        return searchForMft();
    }
    return searchForMft();
}

uint64_t ntfs::inferClusterBytes(uint64_t foundAt, const std::vector<NtfsRun>& runs) {
    const NtfsRun* first = nullptr;
    for (const NtfsRun& r : runs)
        if (!r.sparse && r.vcn == 0) {
            first = &r;
            break;
        }
    if (!first || first->lcn <= 0)
        return kDefaultClusterBytes;
    // Found in the MFT itself: its first cluster times the cluster size is where it was found.
    for (uint64_t c = 512; c <= kMaxClusterBytes; c <<= 1)
        if (uint64_t(first->lcn) * c == foundAt)
            return c;
    // Found in the mirror: the size at which the runs lead to a record 0 named $MFT.
    for (uint64_t c = 512; c <= kMaxClusterBytes; c <<= 1) {
        uint64_t at = 0;
        if (__builtin_mul_overflow(uint64_t(first->lcn), c, &at) || (volumeBytes && at >= volumeBytes))
            continue;
        Record r;
        if (!loadRecord(at, r))
            continue;
        FileName fn;
        if (fileNameOf(r, fn) && fn.name == "$MFT")
            return c;
    }
    return kDefaultClusterBytes;
}

bool ntfs::searchForMft() {
    setStatus("boot sector corrupt.Scanning for first mft entry...");
    clusterBytes = kDefaultClusterBytes;
    mftReady = false;
    walkRecordSlots(volumeBytes, [&](uint64_t offset, std::vector<uint8_t>& record) {
        Record r;
        r.offset = offset;
        r.bytes = record;
        r.header = decodeRecordHeader(record);
        r.attributes = ntfsfmt::collectAttributes(record);
        r.loaded = true;
        FileName fn;
        bool named = fileNameOf(r, fn);
        bool hasList = std::any_of(r.attributes.begin(), r.attributes.end(),
                                   [](const Attribute& a) { return a.type == kAttrAttributeList; });
        // Only the MFT's own record describes the whole MFT (the mirror's covers four
        // records). A very fragmented MFT keeps even its name in an extension record; its
        // record 0 is then known by its own number and its attribute list.
        bool isMft = named ? fn.name == "$MFT" : (r.header.hasRecordNumber && hasList);
        if (r.header.baseReference == 0 && (!r.header.hasRecordNumber || r.header.recordNumber == 0) && isMft) {
            setStatus("found mft entry.getting its run ...");
            auto runs = unnamedRuns(r, kAttrData);
            setStatus("got run ...");
            if (!runs.empty()) {
                clusterBytes = inferClusterBytes(r.offset, runs);
                mftRuns = mftRunsFrom(r);
                mftReady = true;
                runFromFirstEntry = false;
                entries.clear();
                return SlotStep::Stop;
            }
        }
        return SlotStep::SkipRecord;
    });
    return mftReady;
}

uint64_t ntfs::realVolumeBytes() const {
    uint64_t length = view_.length();
    return length != UINT64_MAX - view_.start() ? length : volumeBytes;
}

void ntfs::walkRecordSlots(uint64_t limit, const std::function<SlotStep(uint64_t, std::vector<uint8_t>&)>& visit) {
    limit = std::min(limit, view_.length());
    if (limit < recordBytes || recordBytes < 512)
        return;
    // Progress goes by 10 MiB chunks; the volume is read 128 KiB at a time, which stays in the
    // processor's cache while its slots are tested (a whole chunk does not, and testing then
    // waits on memory for every slot). A small volume's pieces are smaller: its two buffers
    // would cost more than the few reads they save.
    const uint64_t pieces = (limit + kScanChunkBytes - 1) / kScanChunkBytes;
    setRange(0, int64_t(pieces));
    const uint64_t readBytes = limit > (16u << 20) ? kScanReadBytes : 64u << 10;
    fs::PieceScan scan(view_, 0, limit, readBytes, recordBytes);
    activeScan_ = &scan;
    struct Done {
        fs::PieceScan*& active;
        ~Done() { active = nullptr; }
    } done{activeScan_};
    std::vector<uint8_t> record(recordBytes);
    uint64_t shown = UINT64_MAX;
    bool stop = false;
    // A record begun near a piece's end may reach into the next: `skip` carries it over.
    uint64_t skip = 0;
    for (auto piece = scan.next(); piece && !stop && !halted(); piece = scan.next()) {
        if (piece->at / kScanChunkBytes != shown) {
            shown = piece->at / kScanChunkBytes;
            setPosition(int64_t(shown));
        }
        // A record that would end past the volume is not one of its records.
        const uint64_t rest = limit - piece->at;
        const uint64_t slotEnd =
            rest >= recordBytes ? std::min<uint64_t>(piece->size, rest - recordBytes + 1) : 0;
        const uint8_t* bytes = piece->bytes.data();
        uint64_t p = skip;
        for (; p + 512 <= piece->size; p += 512) {
            if (p >= slotEnd) {
                stop = true;
                break;
            }
            const uint8_t* slot = bytes + p;
            // "FILE" as one word: a call to compare four bytes costs more than the test.
            if (le32(slot) != 0x454C4946u || le16(slot + 4) >= 512 || le16(slot + 6) >= 512 ||
                le16(slot + 0x14) >= 512)
                continue;
            if (halted())
                break;
            std::memcpy(record.data(), slot, recordBytes);
            applyFixupsInPlace(record);
            SlotStep step = visit(piece->at + p, record);
            if (step == SlotStep::Stop) {
                stop = true;
                break;
            }
            if (step == SlotStep::SkipRecord)
                p += recordBytes - 512;  // the record's other sectors are not record starts
        }
        skip = p > piece->size ? p - piece->size : 0;
    }
    if (!stop && !halted())
        setPosition(int64_t(pieces));
}

bool ntfs::deepScan() {
    // The whole volume as its view knows it: a damaged boot sector's size bounds nothing here.
    BootSector b = bootSector.size() >= 512 ? decodeBootSector(bootSector) : BootSector{};
    clusterBytes = b.valid && b.clusterBytes ? b.clusterBytes : kDefaultClusterBytes;
    recordBytes = b.valid && b.recordBytes >= 512 && b.recordBytes <= 4096 ? b.recordBytes : kDefaultRecordBytes;
    volumeBytes = realVolumeBytes();
    mftReady = false;
    entries.clear();
    extensionNames_.clear();
    extraNames_.clear();
    // Found records by their own record number, so that they link under their parents as in
    // the MFT; records without a usable number come after.
    std::vector<NtfsEntry> numbered, unnumbered;
    const uint64_t maxNumber = volumeBytes / recordBytes;
    // The MFT mirror repeats the first records: its copies are the same files, listed once.
    uint64_t mirrorStart = UINT64_MAX, mirrorEnd = 0;
    if (b.valid && b.clusterBytes && !__builtin_mul_overflow(b.mftMirrorCluster, b.clusterBytes, &mirrorStart))
        mirrorEnd = mirrorStart + std::max<uint64_t>(4 * uint64_t(recordBytes), b.clusterBytes);
    auto inMirror = [&](uint64_t offset) { return offset >= mirrorStart && offset < mirrorEnd; };
    uint64_t found = 0;
    char text[64];
    walkRecordSlots(volumeBytes, [&](uint64_t offset, std::vector<uint8_t>& record) {
        RecordHeader h = decodeRecordHeader(record);
        if (!h.isFile)
            return SlotStep::Next;
        bool usable = h.hasRecordNumber && h.recordNumber < maxNumber;
        NtfsEntry e;
        std::memcpy(e.signature, "FILE", 4);
        e.recordOffset = offset;
        // A numbered record's place in the table is its number; other names of the file
        // (hard links) are recorded against that place.
        e.selfIndex = usable ? int64_t(h.recordNumber) : -1;
        parseRecordBytes(record, e);
        e.parsed = true;
        // Nameless records are kept: a full base record's name may sit in an extension record.
        ++found;
        if ((found & 255) == 1) {
            std::snprintf(text, sizeof text, "MFT ENTRY %d Found.Parsing it ..", int(found));
            setStatus(text);
        }
        if (usable) {
            if (numbered.size() <= h.recordNumber) {
                // Sparse record numbers of a damaged table must not cost a slot each.
                if (uint64_t(h.recordNumber) > 4 * found + (1u << 20)) {
                    unnumbered.push_back(std::move(e));
                    return SlotStep::SkipRecord;
                }
                numbered.resize(h.recordNumber + 1);
            }
            NtfsEntry& held = numbered[h.recordNumber];
            if (!held.isFile() || (inMirror(held.recordOffset) && !inMirror(e.recordOffset))) {
                held = std::move(e);  // the MFT's own record rather than the mirror's copy
                return SlotStep::SkipRecord;
            }
            if (inMirror(e.recordOffset))
                return SlotStep::SkipRecord;
        }
        unnumbered.push_back(std::move(e));  // a second copy of a number: kept, as an orphan
        return SlotStep::SkipRecord;
    });
    entries = std::move(numbered);
    for (NtfsEntry& e : unnumbered)
        entries.push_back(std::move(e));
    for (size_t i = 0; i < entries.size(); ++i)
        entries[i].selfIndex = int64_t(i);
    return !entries.empty();
}

void ntfs::walkMftRuns() {
    if (!mftReady || halted())
        return;
    if (clusterBytes == 0)
        clusterBytes = kDefaultClusterBytes;
    if (runFromFirstEntry && !entries.empty()) {
        setStatus("getting run of mft...");
        mftRuns = mftRunsAt(entries[0].recordOffset);
        setStatus("got run...");
    }
    entries.clear();

    // No more slots than the volume can hold, whatever a damaged run list claims.
    const uint64_t maxEntries = volumeBytes / recordBytes + 1;
    const uint64_t clusters = volumeClusters();
    // Empty slots stand for MFT parts no run describes; there are never more of them than the
    // runs hold records (a damaged first VCN must not pad millions of slots).
    uint64_t runRecords = 0;
    for (const NtfsRun& run : mftRuns) {
        uint64_t b = 0;
        if (__builtin_mul_overflow(run.count, clusterBytes, &b) || __builtin_add_overflow(runRecords, b / recordBytes, &runRecords))
            runRecords = UINT64_MAX;
    }
    const uint64_t padLimit = std::min(maxEntries, runRecords);
    // Room for the records the runs hold and a few more (other names of files, the folder of
    // orphans), up to a bound a damaged run list cannot make costly: the table is not copied
    // as it grows.
    entries.reserve(size_t(std::min<uint64_t>(padLimit + padLimit / 8 + 16, 1u << 16)));
    // A small volume's MFT is read in small pieces: a large buffer would cost more than the
    // reading. Pieces hold whole records.
    const uint64_t pieceBytes = volumeBytes > (16u << 20) ? kMftPieceBytes : std::max<uint64_t>(64u << 10, recordBytes);
    std::vector<uint8_t> piece;
    uint64_t carry = 0;  // bytes of a record begun in the previous run (small clusters only)

    extensionNames_.clear();
    extraNames_.clear();
    std::vector<uint8_t> record(recordBytes);
    // Records are parsed as they are read, so that the MFT is read once; a record split
    // across two runs (`whole` false) is read again whole when the tree is built.
    auto addSlot = [&](const uint8_t* bytes, uint64_t offset, bool whole = true) {
        NtfsEntry e;
        if (bytes)
            std::memcpy(e.signature, bytes, 4);
        e.recordOffset = offset;
        e.selfIndex = int64_t(entries.size());
        if (bytes && whole && e.isFile()) {
            std::memcpy(record.data(), bytes, recordBytes);
            applyFixupsInPlace(record);
            parseRecordBytes(record, e);
            e.parsed = true;
        }
        entries.push_back(std::move(e));
    };

    for (const NtfsRun& run : mftRuns) {
        setStatus(format("parsing %d cluster of MFT run.", (long long)run.lcn));
        if (halted())
            break;
        // The record at MFT offset o is record o / recordBytes: a part of the MFT that no run
        // describes (or that lies past the volume) keeps its numbers as empty slots.
        uint64_t runPos = 0;
        if (__builtin_mul_overflow(run.vcn, clusterBytes, &runPos))
            break;
        if (runPos / recordBytes <= padLimit)
            while (entries.size() < runPos / recordBytes)
                addSlot(nullptr, 0);
        if (entries.size() * uint64_t(recordBytes) > runPos + recordBytes)
            continue;  // overlaps what was walked already
        uint64_t runBytes = 0;
        if (__builtin_mul_overflow(run.count, clusterBytes, &runBytes))
            break;
        uint64_t start = 0;
        bool inVolume = !run.sparse && run.lcn >= 0 && uint64_t(run.lcn) < clusters &&
                        !__builtin_mul_overflow(uint64_t(run.lcn), clusterBytes, &start);
        if (inVolume && run.count > clusters - uint64_t(run.lcn))
            runBytes = (clusters - uint64_t(run.lcn)) * clusterBytes;  // the rest lies past the volume
        uint64_t pos = std::min(carry ? recordBytes - carry : 0, runBytes);
        carry = 0;
        while (pos < runBytes && !halted() && entries.size() < maxEntries) {
            uint64_t n = std::min<uint64_t>(pieceBytes, runBytes - pos);
            n -= n % recordBytes;
            if (n == 0) {
                // A record that goes on in the next run.
                piece.assign(recordBytes, 0);
                if (inVolume)
                    readVolume(start + pos, piece.data(), runBytes - pos);
                addSlot(inVolume ? piece.data() : nullptr, start + pos, false);
                carry = runBytes - pos;
                break;
            }
            // Runs outside the volume give empty slots: nothing to read or hold.
            if (inVolume)
                piece.resize(n);
            if (inVolume && !readVolume(start + pos, piece.data(), n)) {
                // Piecewise again so that one bad sector costs only its own records.
                std::memset(piece.data(), 0, piece.size());
                for (uint64_t r = 0; r < n; r += recordBytes)
                    readVolume(start + pos + r, piece.data() + r, recordBytes);
            }
            for (uint64_t r = 0; r < n && entries.size() < maxEntries; r += recordBytes)
                addSlot(inVolume ? piece.data() + r : nullptr, start + pos + r);
            pos += n;
            gate();
        }
    }
}

} // namespace velmora
