// Writing a file's content: resident data, clusters from the run list (sparse parts as
// holes), LZNT1 compression units, and data spread over extension records.
#include "fs/common/OutputNames.h"
#include "fs/ntfs/Lznt1.h"
#include "fs/ntfs/ntfs.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <unistd.h>

namespace velmora {

using namespace ntfsfmt;

namespace {

// Larger compression units than this are not NTFS's; such data is written as stored.
constexpr uint64_t kMaxUnitBytes = 64u << 20;

// Fills a one-string printf format. snprintf cuts anything longer than 1023 characters.
std::string formatName(const char* fmt, const std::string& value) {
    char buf[1024];
    std::snprintf(buf, sizeof buf, fmt, value.c_str());
    return buf;
}

} // namespace

// Fills `buf`, which must hold count × clusterBytes bytes, with the clusters starting at `lcn`.
// Every cluster that is off the volume or cannot be read is left as zeros and added to
// result.unreadableBytes.
void ntfs::readClusters(int64_t lcn, uint64_t count, uint8_t* buf, fs::SaveOutcome& result) {
    const uint64_t bytes = count * clusterBytes;
    std::memset(buf, 0, bytes);
    const uint64_t clusters = volumeClusters();
    // A negative or out-of-volume start counts the whole range as unreadable.
    if (lcn < 0 || uint64_t(lcn) >= clusters) {
        result.unreadableBytes += bytes;
        return;
    }
    // Example: on a 100-cluster volume, lcn 98 with count 5 reads 2 clusters and counts the other
    // 3 as unreadable.
    uint64_t inside = std::min<uint64_t>(count, clusters - uint64_t(lcn));
    result.unreadableBytes += (count - inside) * clusterBytes;
    // The whole span is tried in one read first; reading cluster by cluster is only the fallback.
    if (readVolume(uint64_t(lcn) * clusterBytes, buf, inside * clusterBytes))
        return;
    // One cluster at a time, so that only what cannot be read is left as zeros.
    for (uint64_t k = 0; k < inside; ++k) {
        uint8_t* at = buf + k * clusterBytes;
        std::memset(at, 0, clusterBytes);
        int64_t c = lcn + int64_t(k);
        if (c < 0 || uint64_t(c) >= clusters || !readVolume(uint64_t(c) * clusterBytes, at, clusterBytes)) {
            // This clears whatever bytes a failed read may have left in the cluster.
            std::memset(at, 0, clusterBytes);
            result.unreadableBytes += clusterBytes;
        }
    }
}

namespace {

// The stream's runs as the shared writer takes them: cluster runs in file order, holes left
// out (they read as zeros).
fs::ContentLayout layoutOf(const NtfsDataStream& s, uint64_t clusterBytes) {
    fs::ContentLayout l;
    l.size = s.realSize;
    // Runs are clipped to the initialized bytes. Nothing past them is read from the disk.
    l.validBytes = std::min(s.initializedSize, s.realSize);
    l.outsideBytes = s.outsideBytes;
    for (const NtfsRun& run : s.runs) {
        uint64_t at = 0, length = 0, volumeAt = 0;
        // Sparse runs, negative cluster numbers and runs whose byte positions overflow are all
        // dropped.
        if (run.sparse || run.lcn < 0 || __builtin_mul_overflow(run.vcn, clusterBytes, &at) ||
            __builtin_mul_overflow(run.count, clusterBytes, &length) ||
            __builtin_mul_overflow(uint64_t(run.lcn), clusterBytes, &volumeAt))
            continue;
        // The runs are in file order, so the first run that starts past the valid bytes ends the
        // walk.
        if (at >= l.validBytes)
            break;
        l.runs.push_back({at, std::min(length, l.validBytes - at), volumeAt, false});
    }
    return l;
}

} // namespace

// Writes a compressed stream one compression unit (2^unitShift clusters) at a time. For each unit
// it maps the virtual clusters to logical ones and reads the stored clusters. A unit that stores
// fewer clusters than it spans is decompressed; a unit stored in full is written as it is. Units
// that are all holes are not written at all, and saveTo's ftruncate sets the final size.
bool ntfs::writeCompressed(int fd, const NtfsDataStream& s, fs::SaveOutcome& result) {
    // Example: unitShift 4 with 4096-byte clusters gives 16-cluster units of 65536 bytes.
    const uint64_t cu = uint64_t(1) << s.unitShift;
    const uint64_t unitBytes = cu * clusterBytes;
    // A unit this large is not treated as compression: the runs go to the shared plain writer.
    if (unitBytes > kMaxUnitBytes) {
        fs::SaveOutcome r = fs::writeContent(fd, view_, layoutOf(s, clusterBytes), control_);
        result.unreadableBytes += r.unreadableBytes;
        result.error = r.error;
        return r.ok;
    }
    const uint64_t size = s.realSize;
    const uint64_t valid = std::min(s.initializedSize, size);
    // The count is rounded up: a size of 70000 with 65536-byte units gives 2 units.
    const uint64_t units = (size + unitBytes - 1) / unitBytes;
    std::vector<uint8_t> in(unitBytes), out(unitBytes);
    std::vector<int64_t> lcns(cu);
    // The runs are in VCN order, so this cursor only moves forward across units.
    size_t cursor = 0;
    for (uint64_t u = 0; u < units; ++u) {
        if (halted()) {
            result.error = "stopped";
            return false;
        }
        const uint64_t unitStart = u * unitBytes;
        if (unitStart >= valid)
            break;
        const uint64_t uv = u * cu;
        std::fill(lcns.begin(), lcns.end(), -1);
        // This skips runs that end before the unit, and sparse runs, to find the next run with
        // clusters on disk.
        while (cursor < s.runs.size() && (s.runs[cursor].vcn + s.runs[cursor].count <= uv || s.runs[cursor].sparse))
            ++cursor;
        if (cursor == s.runs.size())
            break;  // nothing but holes from here on
        // The next stored run starts in a later unit, so every unit in between is a hole.
        if (s.runs[cursor].vcn >= uv + cu) {
            // Jump over sparse units at once rather than unit by unit.
            u = s.runs[cursor].vcn / cu - 1;
            continue;
        }
        // Every VCN of the unit gets its logical cluster. VCNs no run stores keep -1.
        for (size_t r = cursor; r < s.runs.size() && s.runs[r].vcn < uv + cu; ++r) {
            const NtfsRun& run = s.runs[r];
            if (run.sparse)
                continue;
            uint64_t from = std::max(run.vcn, uv), to = std::min(run.vcn + run.count, uv + cu);
            for (uint64_t v = from; v < to; ++v)
                lcns[v - uv] = run.lcn + int64_t(v - run.vcn);
        }
        // The clusters after the last stored one are the unit's sparse tail, which is what marks a
        // compressed unit.
        uint64_t stored = 0;  // clusters up to the last one on disk
        for (uint64_t k = cu; k > 0; --k)
            if (lcns[k - 1] >= 0) {
                stored = k;
                break;
            }
        if (stored == 0)
            continue;  // a sparse unit: zeros
        std::memset(in.data(), 0, in.size());
        // Each run of consecutive clusters is read in one call. Holes inside the unit stay zero.
        for (uint64_t k = 0; k < stored;) {
            if (lcns[k] < 0) {
                ++k;
                continue;
            }
            uint64_t m = k + 1;
            // Example: lcns 10, 11, 12, -1, 20 are read as clusters 10 to 12, then cluster 20.
            while (m < stored && lcns[m] == lcns[m - 1] + 1)
                ++m;
            readClusters(lcns[k], m - k, in.data() + k * clusterBytes, result);
            k = m;
        }
        const uint8_t* data = in.data();
        uint64_t produced = unitBytes;
        // A unit with every cluster stored is raw data; one with fewer is LZNT1. The
        // decompressor's ok flag is not checked: whatever it produced is written.
        if (stored < cu) {
            produced = lznt1Decompress(Bytes(in.data(), stored * clusterBytes), out.data(), out.size());
            data = out.data();
        }
        // Writing stops at the initialized size. A unit that decodes to fewer bytes writes only
        // those bytes.
        uint64_t n = std::min(produced, valid - unitStart);
        if (n && !fs::writeAllAt(fd, data, n, unitStart)) {
            result.error = std::string("write failed: ") + std::strerror(errno);
            return false;
        }
        gate();
    }
    return true;
}

// Saves one entry's unnamed data stream to `fd`. It rejects invalid entries and directories, then
// picks a writer. A plain non-resident stream goes to the shared writer. Resident bytes are
// written directly. A compressed stream goes to writeCompressed, and ftruncate then sets the exact
// size. Exceptions become the result's error.
fs::SaveOutcome ntfs::saveTo(int fd, int64_t position) {
    fs::SaveOutcome result;
    try {
        if (!readHeader(position)) {
            message("not a valid entry...");
            result.error = "not a valid entry";
            return result;
        }
        const NtfsEntry& e = entries[size_t(position)];
        if (e.kind == 'D') {
            message(formatName("This is  %s directory .Please specify file names ", fs::trimWhitespace(e.name)));
            result.error = "a directory";
            return result;
        }
        const NtfsDataStream& s = lastDataStream(position);
        if (s.present && !s.resident && !s.compressed()) {
            // Encrypted data is written as stored.
            return fs::writeContent(fd, view_, layoutOf(s, clusterBytes), control_);
        }
        bool ok = true;
        // On the shared-writer path, bytes past the volume travel in the layout's outsideBytes
        // instead; here they are counted directly.
        result.unreadableBytes += s.outsideBytes;
        // With no data stream at all, nothing is written and the save succeeds with 0 bytes.
        if (s.present) {
            if (s.resident) {
                if (!s.residentContent.empty() &&
                    !fs::writeAllAt(fd, s.residentContent.data(), s.residentContent.size(), 0)) {
                    result.error = std::string("write failed: ") + std::strerror(errno);
                    ok = false;
                }
            } else {
                ok = writeCompressed(fd, s, result);
            }
            // Setting the size extends the file over holes at the tail, which read back as zeros,
            // and cuts anything written past realSize.
            if (ok && ::ftruncate(fd, off_t(s.realSize)) != 0) {
                result.error = std::string("cannot set the size: ") + std::strerror(errno);
                ok = false;
            }
        }
        if (!ok)
            return result;
        result.bytes = s.present ? s.realSize : 0;
        result.ok = true;
    } catch (const std::exception& ex) {
        message(formatName("Exception :  %s   ", ex.what()));
        result.ok = false;
        result.error = ex.what();
    }
    return result;
}

// The caller's control, joined with the stop flag, is active only for this call. It is reset
// afterwards so that later work does not keep the caller's control.
fs::SaveOutcome ntfs::saveFile(int fd, fs::EntryRef entry, const fs::RunControl& control) {
    control_ = fs::withStop(control, stopRequested);
    fs::SaveOutcome r = saveTo(fd, entry);
    control_ = fs::withStop(fs::RunControl{}, stopRequested);
    return r;
}

// nullopt tells the caller to use saveFile, either because the entry cannot be saved or because
// its data needs that path. An empty layout stands for a file with no data.
std::optional<fs::ContentLayout> ntfs::contentLayout(fs::EntryRef entry) {
    if (!validEntry(entry) || entry == orphanIndex || entries[size_t(entry)].kind == 'D')
        return std::nullopt;
    const NtfsDataStream& s = lastDataStream(entry);
    if (!s.present)
        return fs::ContentLayout{};
    if (s.resident || s.compressed())
        return std::nullopt;  // written by saveFile itself
    return layoutOf(s, clusterBytes);
}

// Only resident data no larger than maxBytes is returned this way.
std::optional<std::vector<uint8_t>> ntfs::heldContent(fs::EntryRef entry, size_t maxBytes) {
    if (!validEntry(entry) || entry == orphanIndex || entries[size_t(entry)].kind == 'D')
        return std::nullopt;
    const NtfsDataStream& s = lastDataStream(entry);
    if (!s.present || !s.resident || s.realSize > maxBytes)
        return std::nullopt;
    // As saveFile writes it: the stored value, cut or padded with zeros to the recorded size.
    std::vector<uint8_t> bytes(s.residentContent.begin(),
                               s.residentContent.begin() + long(std::min<size_t>(s.residentContent.size(), s.realSize)));
    // Example: 10 stored bytes with realSize 16 give the 10 bytes plus 6 zeros; with realSize 4
    // they give the first 4 bytes.
    bytes.resize(size_t(s.realSize), 0);
    return bytes;
}

// Reports whether any cluster touched by the byte range is marked in use in $Bitmap. It returns
// nullopt when no bitmap could be loaded, the length is zero, or the offset lies past the volume.
// The bitmap is loaded on the first call only.
std::optional<bool> ntfs::rangeAllocated(uint64_t offset, uint64_t length) {
    if (!bitmapLoaded_) {
        // The flag is set before loading, so a failed load is not tried again and later calls
        // return nullopt.
        bitmapLoaded_ = true;
        // $Bitmap is record 6: one bit per cluster.
        constexpr int64_t kBitmapRecord = 6;
        if (validEntry(kBitmapRecord) && entries[kBitmapRecord].name == "$Bitmap") {
            NtfsDataStream s = dataStream(kBitmapRecord);
            uint64_t want = (volumeClusters() + 7) / 8;
            // The bitmap must cover every cluster of the volume and be no larger than 64 MiB.
            if (s.present && !s.resident && s.realSize >= want && want <= (64u << 20)) {
                std::vector<uint8_t> bytes(want, 0);
                bool complete = true;
                for (const NtfsRun& run : s.runs) {
                    uint64_t at = run.vcn * clusterBytes;
                    if (run.sparse || at >= want)
                        continue;
                    uint64_t n = std::min(run.count * clusterBytes, want - at);
                    // One failed read discards the whole bitmap. Sparse parts are left as zeros
                    // and count as free.
                    complete &= readVolume(uint64_t(run.lcn) * clusterBytes, bytes.data() + at, n);
                }
                if (complete)
                    bitmap_ = std::move(bytes);
            }
        }
    }
    if (bitmap_.empty() || length == 0 || clusterBytes == 0 || offset >= volumeBytes)
        return std::nullopt;
    uint64_t first = offset / clusterBytes;
    // The range is clipped to the volume's end. Example: 4096-byte clusters, offset 4000 and
    // length 200 give clusters 0 through (4200 - 1) / 4096 = 1.
    uint64_t last = (std::min(volumeBytes, offset + std::min(length, volumeBytes - offset)) - 1) / clusterBytes;
    // Clusters past the loaded bitmap are treated as free.
    for (uint64_t c = first; c <= last && c / 8 < bitmap_.size(); ++c)
        if (bitmap_[c / 8] & (1u << (c % 8)))
            return true;
    return false;
}

} // namespace velmora
