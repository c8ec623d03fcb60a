#include "fs/common/CopyContents.h"

#include "disk/Bytes.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace velmora::fs {

namespace {

constexpr size_t kPiece = 1 << 20;
// The pieces read until kPiece bytes have been read; kPiece after that. A count that ends early
// (a few records) or a small copy reads and holds little, in a buffer the allocator keeps at
// hand (a larger one some allocators map and unmap each time). Every size divides kPiece.
constexpr size_t kFirstPiece = 64 << 10;

std::string grouped(uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

// Calls `use(bytes, n, at)` for each piece of [offset, offset + bytes) that reads; stops at the
// medium's end, the bound, or when `use` returns false.
// `first`: the least first piece (a record size, a power of two up to kPiece).
template <class Use> CopyCount readPieces(const VolumeView& view, uint64_t offset, uint64_t bytes, Use use, size_t first = 0) {
    CopyCount c;
    const uint64_t length = view.length();
    if (offset >= length)
        return c;
    uint64_t end = offset + std::min(bytes, length - offset);
    if (end - offset > kCopyCountBytes) {
        end = offset + kCopyCountBytes;
        c.capped = true;
    }
    if (end - offset < bytes)
        c.capped = true;
    std::unique_ptr<uint8_t[]> piece;
    size_t held = 0, size = std::max(kFirstPiece, first);
    for (uint64_t at = offset; at < end; at += size, size = at - offset >= kPiece ? kPiece : size) {
        size_t n = size_t(std::min<uint64_t>(size, end - at));
        if (n > held) {
            piece.reset(new uint8_t[n]);
            held = n;
        }
        if (!view.read(at, piece.get(), n))
            continue;  // an unreadable piece counts nothing
        c.read = true;
        if (!use(piece.get(), n, at, c))
            break;
    }
    return c;
}

} // namespace

CopyCount countUsedEntries(const VolumeView& view, uint64_t offset, uint64_t tableBytes, unsigned entryBits) {
    if (entryBits == 12) {
        // 4,084 clusters at most: one read of the whole table, entries in 3-byte pairs.
        tableBytes = std::min<uint64_t>(tableBytes, 6144);
        return readPieces(view, offset, tableBytes, [](const uint8_t* p, size_t n, uint64_t, CopyCount& c) {
            for (size_t k = 0; k + 3 <= n; k += 3) {
                uint32_t pair = uint32_t(p[k]) | uint32_t(p[k + 1]) << 8 | uint32_t(p[k + 2]) << 16;
                c.count += uint64_t(k > 0 && (pair & 0xFFF) != 0) + uint64_t(k > 0 && (pair >> 12) != 0);
            }
            return true;
        });
    }
    if (entryBits != 16 && entryBits != 32)
        return {};
    const unsigned entryBytes = entryBits / 8;
    const uint64_t counted = offset + 2ull * entryBytes;  // past the media byte and end mark
    // Most of a table is free clusters (zeros): passed over a run of them at a time, and the
    // rest eight bytes at a time where those are free.
    static constexpr uint8_t kZeroRun[256] = {};
    const uint64_t freeMask = entryBytes == 4 ? 0x0FFFFFFF0FFFFFFFull : ~0ull;
    return readPieces(view, offset, tableBytes, [&](const uint8_t* p, size_t n, uint64_t at, CopyCount& c) {
        auto used = [&](size_t k) { return (entryBytes == 4 ? le32(p + k) & 0x0FFFFFFFu : le16(p + k)) != 0; };
        size_t k = at < counted ? size_t(std::min<uint64_t>(counted - at, n)) : 0;
        while (k + 8 <= n) {
            const size_t run = std::min(n - k, sizeof kZeroRun) & ~size_t(7);  // whole words
            if (std::memcmp(p + k, kZeroRun, run) != 0)
                for (size_t w = k; w < k + run; w += 8)
                    if ((le64(p + w) & freeMask) != 0)
                        for (size_t e = w; e < w + 8; e += entryBytes)
                            c.count += used(e);
            k += run;
        }
        for (; k + entryBytes <= n; k += entryBytes)
            c.count += used(k);
        return true;
    });
}

CopyCount countSetBits(const VolumeView& view, uint64_t offset, uint64_t bitmapBytes) {
    return readPieces(view, offset, bitmapBytes, [](const uint8_t* p, size_t n, uint64_t, CopyCount& c) {
        for (size_t k = 0; k < n; ++k)
            c.count += uint64_t(__builtin_popcount(p[k]));
        return true;
    });
}

CopyCount countRecords(const VolumeView& view, uint64_t offset, uint32_t recordBytes, const char* magic,
                       uint32_t gapLimit) {
    if (recordBytes == 0 || kPiece % recordBytes != 0)
        return {};
    uint32_t gap = 0;
    bool ended = false;
    CopyCount counted = readPieces(view, offset, kCopyCountBytes, [&](const uint8_t* p, size_t n, uint64_t, CopyCount& c) {
        for (size_t k = 0; k + recordBytes <= n; k += recordBytes) {
            if (std::memcmp(p + k, magic, 4) == 0) {
                ++c.count;
                gap = 0;
            } else if (++gap >= gapLimit) {
                ended = true;
                return false;
            }
        }
        return true;
    }, recordBytes);
    if (ended)
        counted.capped = false;
    return counted;
}

std::string copyCountText(const CopyCount& c, const char* unit) {
    if (!c.read)
        return {};
    return (c.capped ? "at least " : "") + grouped(c.count) + " " + unit;
}

} // namespace velmora::fs
