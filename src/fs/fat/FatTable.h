// Reading a FAT: 12-, 16- and 32-bit entries, chains bounded and checked for cycles, and the
// in-use test that deleted files are recovered around. The table is read from the volume in
// aligned pieces on demand and kept in a bounded cache.
#pragma once

#include "disk/Bytes.h"
#include "disk/VolumeView.h"
#include "fs/fat/FatBootSector.h"

#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

namespace velmora::fat {

// The value of cluster `c` in a FAT held in `fat` (FAT32 values masked to 28 bits); 0 when
// the entry lies outside the bytes.
uint32_t fatEntryAt(Bytes fat, FatType type, uint32_t c);

// Whether the first two entries look like what formatting tools write: FAT[0] holds the
// media byte with the rest of its bits set, FAT[1] an end-of-chain value (FAT32: bits 27-26
// may be clear for the clean-shutdown and no-error flags; FAT16: bits 15-14 likewise).
bool fatSignatureValid(Bytes firstBytes, FatType type);

// One contiguous piece of a chain: `count` clusters from `first`.
struct ClusterRun {
    uint32_t first = 0;
    uint32_t count = 0;
};

class FatTable {
public:
    FatTable() = default;
    // `copy` chooses which FAT of the volume is read.
    FatTable(const VolumeView& view, const FatGeometry& geometry, uint32_t copy = 0);

    // The raw entry of a cluster; 0 outside the table or where it could not be read.
    uint32_t entry(uint32_t c);
    // The next cluster of a chain, or 0 when the chain ends here: an end-of-chain or bad
    // mark, a free entry or a value outside the volume's clusters.
    uint32_t next(uint32_t c);
    // Whether the FAT marks the cluster as used by some chain (bad clusters count as used).
    bool inUse(uint32_t c) { return entry(c) != 0; }

    // Follows a chain from `first` for at most `maxClusters` clusters; stops at its end, at
    // an invalid value or at the first cluster met a second time. Consecutive clusters are
    // merged into runs. `complete` says whether the chain ended by its end mark.
    std::vector<ClusterRun> chain(uint32_t first, uint64_t maxClusters, bool* endedByMark = nullptr);

    // Free clusters from `first` on (the first cluster itself always, whatever its state),
    // skipping clusters in use, for at most `maxClusters` clusters: where a deleted file's
    // content most likely lies. With `skipInUse` false, or a first cluster in use now (the
    // file was written over from its start), plain consecutive clusters.
    std::vector<ClusterRun> freeRunFrom(uint32_t first, uint64_t maxClusters, bool skipInUse = true);

    const FatGeometry& geometry() const { return geometry_; }
    bool signatureValid();
    // Pieces read from the volume so far (the cache keeps repeated lookups off the disk).
    uint64_t piecesRead() const { return piecesRead_; }

private:
    uint8_t byteAt(uint64_t offset);
    const std::vector<uint8_t>* piece(uint64_t index);

    VolumeView view_;
    FatGeometry geometry_;
    uint64_t base_ = 0;
    uint64_t bytes_ = 0;  // bytes of the table that entries may use
    static constexpr uint64_t kPieceBytes = 256 * 1024;
    static constexpr size_t kMaxPieces = 512;  // 128 MiB of table at most in memory
    std::unordered_map<uint64_t, std::pair<std::vector<uint8_t>, std::list<uint64_t>::iterator>> pieces_;
    std::list<uint64_t> order_;  // most recently used first
    uint64_t lastIndex_ = UINT64_MAX;
    const std::vector<uint8_t>* last_ = nullptr;
    uint64_t piecesRead_ = 0;
};

} // namespace velmora::fat
