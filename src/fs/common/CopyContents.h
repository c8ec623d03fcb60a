// What a copy of a volume structure found by an advanced search holds, counted with bounded
// reads, so that the user can tell a full FAT or MFT from a stale or nearly empty one before
// choosing it.
#pragma once

#include "disk/VolumeView.h"

#include <cstdint>
#include <string>

namespace velmora::fs {

// Reads of one copy stop here; a count that reaches it is shown as "at least".
inline constexpr uint64_t kCopyCountBytes = 64ull << 20;

struct CopyCount {
    uint64_t count = 0;
    bool capped = false;  // the bound or the medium's end cut the count short
    bool read = false;    // some of the copy could be read
};

// Non-zero entries of `entryBits` (12, 16 or 32; 32-bit values masked to 28 bits) in the table
// at `offset`, the two reserved entries excluded.
CopyCount countUsedEntries(const VolumeView& view, uint64_t offset, uint64_t tableBytes, unsigned entryBits);
// Set bits of an allocation bitmap of `bitmapBytes` at `offset`.
CopyCount countSetBits(const VolumeView& view, uint64_t offset, uint64_t bitmapBytes);
// Records of `recordBytes` from `offset` that begin with `magic` (4 bytes), until `gapLimit`
// records in a row do not.
CopyCount countRecords(const VolumeView& view, uint64_t offset, uint32_t recordBytes, const char* magic,
                       uint32_t gapLimit = 64);

// "1,234 clusters in use", "at least 65,536 records", "" when nothing could be read.
std::string copyCountText(const CopyCount& c, const char* unit);

} // namespace velmora::fs
