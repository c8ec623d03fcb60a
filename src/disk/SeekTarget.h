// Where a reader's seek lands: the signed 64-bit offset (high:low) plus its base offset.
#pragma once

#include <cstdint>
#include <optional>

namespace velmora {

// nullopt for an origin other than 0, an overflow, or a position before the medium.
inline std::optional<int64_t> seekTarget(uint32_t low, int32_t high, int origin, int64_t baseOffset) {
    if (origin != 0)
        return std::nullopt;
    int64_t off = int64_t((uint64_t(uint32_t(high)) << 32) | low);
    int64_t pos = 0;
    if (__builtin_add_overflow(off, baseOffset, &pos) || pos < 0)
        return std::nullopt;
    return pos;
}

} // namespace velmora
