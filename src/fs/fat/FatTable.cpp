#include "fs/fat/FatTable.h"

#include <algorithm>
#include <map>

namespace velmora::fat {

uint32_t fatEntryAt(Bytes fat, FatType type, uint32_t c) {
    switch (type) {
    case FatType::Fat12: {
        uint64_t off = uint64_t(c) + c / 2;
        if (!fits(fat, size_t(off), 2))
            return 0;
        uint16_t v = le16(fat, size_t(off));
        return (c & 1) ? uint32_t(v >> 4) : uint32_t(v & 0x0FFF);
    }
    case FatType::Fat16: return le16(fat, size_t(uint64_t(c) * 2));
    case FatType::Fat32: return le32(fat, size_t(uint64_t(c) * 4)) & 0x0FFFFFFF;
    }
    return 0;
}

bool fatSignatureValid(Bytes b, FatType type) {
    switch (type) {
    case FatType::Fat12: {
        if (b.size() < 3)
            return false;
        uint32_t f0 = fatEntryAt(b, type, 0), f1 = fatEntryAt(b, type, 1);
        return (f0 & 0xF00) == 0xF00 && (f0 & 0xFF) >= 0xF0 && f1 >= 0xFF8;
    }
    case FatType::Fat16: {
        if (b.size() < 4)
            return false;
        uint32_t f0 = le16(b, 0), f1 = le16(b, 2);
        return (f0 & 0xFF00) == 0xFF00 && (f0 & 0xFF) >= 0xF0 && (f1 & 0x3FFF) >= 0x3FF8;
    }
    case FatType::Fat32: {
        if (b.size() < 8)
            return false;
        uint32_t f0 = le32(b, 0), f1 = le32(b, 4);
        return (f0 & 0x0FFFFF00) == 0x0FFFFF00 && (f1 & 0x03FFFFFF) == 0x03FFFFFF;
    }
    }
    return false;
}

FatTable::FatTable(const VolumeView& view, const FatGeometry& geometry, uint32_t copy)
    : view_(view), geometry_(geometry) {
    base_ = geometry.fatOffset(copy);
    uint64_t bits = geometry.type == FatType::Fat12 ? 12 : geometry.type == FatType::Fat16 ? 16 : 32;
    // Only the part of the table that maps clusters, in whole sectors.
    uint64_t needed = ((uint64_t(geometry.clusterCount) + 2) * bits + 7) / 8 + 1;
    uint64_t sector = geometry.bytesPerSector;
    bytes_ = std::min((needed + sector - 1) / sector * sector, geometry.fatBytes());
}

const std::vector<uint8_t>* FatTable::piece(uint64_t index) {
    if (index == lastIndex_)
        return last_;
    auto it = pieces_.find(index);
    if (it != pieces_.end()) {
        order_.splice(order_.begin(), order_, it->second.second);
    } else {
        if (pieces_.size() >= kMaxPieces) {
            pieces_.erase(order_.back());
            order_.pop_back();
        }
        uint64_t start = index * kPieceBytes;
        uint64_t n = std::min(kPieceBytes, bytes_ - start);
        std::vector<uint8_t> data(size_t(n), 0);
        // Whole sectors: the table starts on a sector and pieces are multiples of a sector.
        view_.read(base_ + start, data.data(), data.size());
        ++piecesRead_;
        order_.push_front(index);
        it = pieces_.emplace(index, std::make_pair(std::move(data), order_.begin())).first;
    }
    lastIndex_ = index;
    last_ = &it->second.first;
    return last_;
}

uint8_t FatTable::byteAt(uint64_t offset) {
    if (offset >= bytes_)
        return 0;
    const auto* p = piece(offset / kPieceBytes);
    return (*p)[size_t(offset % kPieceBytes)];
}

uint32_t FatTable::entry(uint32_t c) {
    if (c > uint64_t(geometry_.clusterCount) + 1)
        return 0;
    switch (geometry_.type) {
    case FatType::Fat12: {
        uint64_t off = uint64_t(c) + c / 2;
        uint32_t v = byteAt(off) | (uint32_t(byteAt(off + 1)) << 8);
        return (c & 1) ? (v >> 4) : (v & 0x0FFF);
    }
    case FatType::Fat16: {
        uint64_t off = uint64_t(c) * 2;
        return byteAt(off) | (uint32_t(byteAt(off + 1)) << 8);
    }
    case FatType::Fat32: {
        uint64_t off = uint64_t(c) * 4;
        if (off / kPieceBytes == (off + 3) / kPieceBytes && off + 4 <= bytes_) {
            const auto* p = piece(off / kPieceBytes);
            return le32(p->data() + off % kPieceBytes) & 0x0FFFFFFF;
        }
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i)
            v = (v << 8) | byteAt(off + uint64_t(i));
        return v & 0x0FFFFFFF;
    }
    }
    return 0;
}

uint32_t FatTable::next(uint32_t c) {
    uint32_t v = entry(c);
    if (v >= geometry_.badCluster() || !geometry_.validCluster(v))
        return 0;
    return v;
}

bool FatTable::signatureValid() {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i)
        b[i] = byteAt(uint64_t(i));
    return fatSignatureValid(Bytes(b, 8), geometry_.type);
}

namespace {

// The clusters of one chain so far, to stop it at the first cluster met again: intervals
// while there are few pieces, one bit per cluster for very fragmented chains. Most chains are
// runs of consecutive clusters: the run being followed grows on its own and joins the
// intervals only when the chain jumps.
class ChainClusters {
public:
    explicit ChainClusters(uint32_t limit) : limit_(limit) {}

    bool contains(uint32_t c) const {
        if (c >= runFrom_ && c < runEnd_)
            return true;
        if (!bits_.empty())
            return c < bits_.size() && bits_[c];
        auto it = intervals_.upper_bound(c);
        return it != intervals_.begin() && c < std::prev(it)->second;
    }

    // `c` is not in the chain yet.
    void add(uint32_t c) {
        if (runEnd_ > runFrom_ && c == runEnd_) {
            ++runEnd_;
            return;
        }
        keepRun();
        runFrom_ = c;
        runEnd_ = c + 1;
    }

private:
    // The run into the intervals (or bits), joined with its neighbours.
    void keepRun() {
        const uint32_t from = runFrom_, to = runEnd_;
        runFrom_ = runEnd_ = 0;
        if (to <= from)
            return;
        if (bits_.empty() && intervals_.size() >= kMaxIntervals) {
            bits_.assign(size_t(limit_), false);
            for (auto [f, t] : intervals_)
                for (uint32_t k = f; k < t && k < limit_; ++k)
                    bits_[k] = true;
            intervals_.clear();
        }
        if (!bits_.empty()) {
            for (uint32_t k = from; k < to && k < bits_.size(); ++k)
                bits_[k] = true;
            return;
        }
        uint32_t end = to;
        if (auto after = intervals_.find(to); after != intervals_.end()) {
            end = after->second;
            intervals_.erase(after);
        }
        auto it = intervals_.lower_bound(from);
        if (it != intervals_.begin() && std::prev(it)->second == from)
            std::prev(it)->second = end;
        else
            intervals_[from] = end;
    }

    static constexpr size_t kMaxIntervals = 65536;
    uint32_t limit_;
    uint32_t runFrom_ = 0, runEnd_ = 0;        // the run being followed: [runFrom_, runEnd_)
    std::map<uint32_t, uint32_t> intervals_;  // [start, end)
    std::vector<bool> bits_;
};

} // namespace

std::vector<ClusterRun> FatTable::chain(uint32_t first, uint64_t maxClusters, bool* endedByMark) {
    std::vector<ClusterRun> runs;
    if (endedByMark)
        *endedByMark = false;
    if (!geometry_.validCluster(first) || maxClusters == 0)
        return runs;
    ChainClusters seen(geometry_.clusterCount + 2);
    for (uint32_t c = first;;) {
        if (!runs.empty() && runs.back().first + runs.back().count == c)
            ++runs.back().count;
        else
            runs.push_back({c, 1});
        seen.add(c);
        if (--maxClusters == 0)
            return runs;
        uint32_t v = entry(c);
        if (v >= geometry_.endOfChain()) {
            if (endedByMark)
                *endedByMark = true;
            return runs;
        }
        if (!geometry_.validCluster(v) || seen.contains(v))
            return runs;
        c = v;
    }
}

std::vector<ClusterRun> FatTable::freeRunFrom(uint32_t first, uint64_t maxClusters, bool skipInUse) {
    std::vector<ClusterRun> runs;
    if (!geometry_.validCluster(first) || maxClusters == 0)
        return runs;
    runs.push_back({first, 1});
    uint64_t taken = 1;
    uint64_t last = uint64_t(geometry_.clusterCount) + 1;
    // A first cluster in use now means the file's start was written over since: going around
    // the clusters in use would gather other files' bytes at the wrong offsets, while the
    // clusters that followed it still hold whatever of the file was not written over.
    if (skipInUse && inUse(first))
        skipInUse = false;
    for (uint64_t c = uint64_t(first) + 1; taken < maxClusters && c <= last; ++c) {
        if (skipInUse && inUse(uint32_t(c)))
            continue;
        if (runs.back().first + runs.back().count == c)
            ++runs.back().count;
        else
            runs.push_back({uint32_t(c), 1});
        ++taken;
    }
    return runs;
}

} // namespace velmora::fat
