// The advanced search for copies of the MFT and the Advanced scan through a chosen copy: for
// volumes whose boot sector and first MFT records are gone but an older or moved MFT remains.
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
    setRange(0, int64_t(limit / kScanChunkBytes));
    std::vector<uint8_t> chunk;
    try {
        chunk.assign(size_t(std::min<uint64_t>(kScanChunkBytes, limit)), 0);  // no larger than the volume
    } catch (const std::bad_alloc&) {
        return 0;
    }
    // Only the last eight records found are needed: the "$MFT" one is eight back from "$Boot".
    struct Found {
        std::string name;
        uint64_t offset = 0;
    };
    std::array<Found, 8> recent;
    uint64_t found = 0;
    std::string message;
    std::vector<uint8_t> record(recordBytes);
    char text[96];
    uint64_t k = 0;
    for (uint64_t base = 0; base < limit && limit - base >= recordBytes; base += kScanChunkBytes, ++k) {
        if (mftCandidates.size() >= maxCount || halted())
            break;
        setPosition(int64_t(k));
        const uint64_t want = std::min<uint64_t>(kScanChunkBytes, limit - base);
        readChunk(base, chunk.data(), want);
        for (uint64_t p = 0; p + 512 <= want && !halted(); p += 512) {
            // A record that would end past the volume is not one of its records.
            if (recordBytes > limit - base - p)
                break;
            const uint8_t* slot = chunk.data() + p;
            if (std::memcmp(slot, "FILE", 4) != 0 || le16(slot + 4) >= 512 || le16(slot + 6) >= 512 ||
                le16(slot + 0x14) >= 512)
                continue;
            if (p + recordBytes <= want)
                std::memcpy(record.data(), slot, recordBytes);
            else if (!readVolume(base + p, record.data(), recordBytes))
                std::fill(record.begin(), record.end(), 0);  // unreadable: a record without a name
            if (!message.empty())
                setStatus(message);
            applyFixupsInPlace(record);
            Record r;
            r.offset = base + p;
            r.bytes = record;
            r.header = decodeRecordHeader(record);
            if (r.header.isFile)
                r.attributes = ntfsfmt::collectAttributes(record);
            FileName fn;
            Found& here = recent[found % recent.size()];
            here.name = r.header.isFile && fileNameOf(r, fn) ? fn.name : std::string();
            here.offset = r.offset;
            ++found;
            if (found >= 8 && namesBoot(here.name)) {
                const Found& first = recent[(found - 8) % recent.size()];
                if (namesMft(first.name)) {
                    mftCandidates.push_back(first.offset);
                    std::snprintf(text, sizeof text, "MFT ENTRY %d Found.Parsing it ...", int(found));
                    message = text;
                }
            }
            p += recordBytes - 512;  // the record's other sectors are not record starts
        }
    }
    setPosition(int64_t(limit / kScanChunkBytes));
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
    for (uint32_t i = 0; i < n; ++i) {
        std::snprintf(text, sizeof text, "MFT_ENTRY:%u", i);
        out.positions.push_back({text, mftCandidates[i]});
    }
    for (uint32_t spc : kClusterChoices)
        out.clusterChoices.push_back({std::to_string(spc), spc * 512u});
    // The boot sector's own cluster size, when it is one the list lacks.
    BootSector b = decodeBootSector(bootSector);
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
