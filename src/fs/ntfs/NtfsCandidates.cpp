// The advanced search for copies of the MFT and the Advanced scan through a chosen copy: for
// volumes whose boot sector and first MFT records are gone but an older or moved MFT remains.
#include "fs/common/CopyContents.h"
#include "fs/ntfs/NtfsBootSector.h"
#include "fs/ntfs/ntfs.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace velmora {

using namespace ntfsfmt;

namespace {

// The sectors-per-cluster choices offered for an Advanced scan, the usual one first.
constexpr uint32_t kClusterChoices[] = {8, 4, 2, 16, 32, 64, 1};

// An MFT begins where a record named "$MFT" has "$Boot" seven records after it. The mirror's
// "$MFTMirr" shares the prefix but describes only the mirror's few records.
bool namesMft(const std::string& name) { return name.compare(0, 4, "$MFT") == 0 && (name.size() < 5 || name[4] != 'M'); }
bool namesBoot(const std::string& name) { return name.compare(0, 5, "$Boot") == 0; }

// Whether any name of the record begins with '$': only those can be "$MFT" or "$Boot", and the
// others need not be decoded.
bool mayNameMetafile(Bytes record, const std::vector<Attribute>& attrs) {
    for (const Attribute& a : attrs) {
        if (a.type != kAttrFileName || a.nonResident)
            continue;
        Bytes c = a.content(record);
        if (c.size() >= 0x44 && u8(c, 0x40) != 0 && le16(c, 0x42) == '$')
            return true;
    }
    return false;
}

} // namespace

uint32_t ntfs::findMftCandidates(uint32_t maxCount) {
    if (maxCount == 0)
        maxCount = 3;
    BootSector b = bootSector.size() >= 512 ? decodeBootSector(bootSector) : BootSector{};
    clusterBytes = b.valid && b.clusterBytes ? b.clusterBytes : kDefaultClusterBytes;
    recordBytes = b.valid ? b.recordBytes : kDefaultRecordBytes;
    mftReady = false;
    mftCandidates.clear();
    candidatesSearched = true;
    // The volume as long as it really is: a damaged boot sector's size bounds nothing here.
    volumeBytes = realVolumeBytes();
    const uint64_t limit = volumeBytes;
    if (limit < recordBytes)
        return 0;
    // Only the last eight records found are needed: the "$MFT" one is eight back from "$Boot".
    struct Found {
        std::string name;
        uint64_t offset = 0;
    };
    std::array<Found, 8> recent;
    uint64_t found = 0;
    std::string message;
    char text[96];
    // The piece in which the count is reached is searched to its end.
    uint64_t fullIn = UINT64_MAX;
    Record r;  // one for every record, its room kept
    walkRecordSlots(limit, [&](uint64_t offset, std::vector<uint8_t>& record) {
        if (fullIn != UINT64_MAX && offset / kScanChunkBytes != fullIn)
            return SlotStep::Stop;
        if (!message.empty())
            setStatus(message);
        // The record's bytes are lent to `r` rather than copied: the walk reuses its buffer.
        r.offset = offset;
        r.bytes.swap(record);
        r.header = decodeRecordHeader(r.bytes);
        r.attributes.clear();
        if (r.header.isFile)
            ntfsfmt::collectAttributes(r.bytes, r.attributes);
        FileName fn;
        Found& here = recent[found % recent.size()];
        here.name = r.header.isFile && mayNameMetafile(r.bytes, r.attributes) && fileNameOf(r, fn) ? std::move(fn.name)
                                                                                                : std::string();
        here.offset = r.offset;
        record.swap(r.bytes);
        ++found;
        if (found >= 8 && namesBoot(here.name)) {
            const Found& first = recent[(found - 8) % recent.size()];
            if (namesMft(first.name)) {
                mftCandidates.push_back(first.offset);
                if (mftCandidates.size() == maxCount)
                    fullIn = offset / kScanChunkBytes;
                std::snprintf(text, sizeof text, "MFT ENTRY %d Found.Parsing it ...", int(found));
                message = text;
            }
        }
        return SlotStep::SkipRecord;
    });
    return uint32_t(mftCandidates.size());
}

bool ntfs::chooseMftCandidate(uint32_t index) {
    mftReady = false;
    mftRuns.clear();
    if (index >= mftCandidates.size())
        return false;
    Record r;
    if (!loadRecord(mftCandidates[index], r))
        return false;
    std::vector<NtfsRun> runs = unnamedRuns(r, kAttrData);
    if (runs.empty())
        return false;
    // The cluster size the runs are counted in: the user's, the boot sector's when it is
    // there, else the one at which the runs lead back to an MFT.
    BootSector b = bootSector.size() >= 512 ? decodeBootSector(bootSector) : BootSector{};
    if (clusterBytesOverride)
        clusterBytes = clusterBytesOverride;
    else if (b.valid && b.clusterBytes)
        clusterBytes = b.clusterBytes;
    else
        clusterBytes = inferClusterBytes(r.offset, runs);
    mftRuns = mftRunsFrom(r);
    if (mftRuns.empty())
        return false;
    mftReady = true;
    runFromFirstEntry = false;
    return true;
}

std::optional<fs::CandidateSearch> ntfs::findCandidates(uint32_t maxCount, const fs::RunControl& control) {
    control_ = fs::withStop(control, stopRequested);
    fs::CandidateSearch out;
    readBootSector();
    uint32_t n = 0;
    try {
        n = findMftCandidates(maxCount);
    } catch (const std::bad_alloc&) {
        n = uint32_t(mftCandidates.size());
    }
    out.stopped = halted();
    // The stop ended this search only; the scan that follows starts afresh.
    stopRequested = false;
    char text[160];
    BootSector b = decodeBootSector(bootSector);
    // The MFT mirror holds four records, a live MFT thousands: the count tells them apart.
    const uint32_t recordBytes = b.valid && b.recordBytes >= 512 ? b.recordBytes : 1024;
    for (uint32_t i = 0; i < n; ++i) {
        std::snprintf(text, sizeof text, "MFT_ENTRY:%u", i);
        out.positions.push_back(
            {text, mftCandidates[i], fs::copyCountText(fs::countRecords(view_, mftCandidates[i], recordBytes, "FILE"), "records")});
    }
    for (uint32_t spc : kClusterChoices)
        out.clusterChoices.push_back({std::to_string(spc), spc * 512u});
    // The boot sector's own cluster size, when it is one the list lacks.
    if (b.valid && b.clusterBytes >= 512 && b.clusterBytes % 512 == 0) {
        uint32_t spc = uint32_t(b.clusterBytes / 512);
        if (std::find(std::begin(kClusterChoices), std::end(kClusterChoices), spc) == std::end(kClusterChoices))
            out.clusterChoices.push_back({std::to_string(spc), uint32_t(b.clusterBytes)});
    }
    std::snprintf(text, sizeof text,
                  "Number of MFT-ENTRY found = %d . Please select the choice from combo box and click Next button to proceed.",
                  int(n));
    out.message = text;
    setStatus("Parsing done.Click next to continue.");
    control_ = fs::withStop(fs::RunControl{}, stopRequested);
    return out;
}

} // namespace velmora
