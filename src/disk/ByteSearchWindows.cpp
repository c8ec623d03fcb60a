// The Windows C runtime has no memmem: the first byte by memchr, the rest compared.
#include "disk/ByteSearch.h"

#include <cstdint>
#include <cstring>

namespace velmora {

const void* findBytes(const void* haystack, size_t n, const void* needle, size_t m) {
    if (m == 0)
        return haystack;
    if (m > n)
        return nullptr;
    const auto* h = static_cast<const uint8_t*>(haystack);
    const auto* p = static_cast<const uint8_t*>(needle);
    const uint8_t* last = h + (n - m);
    for (const uint8_t* at = h; at <= last;) {
        const auto* hit = static_cast<const uint8_t*>(std::memchr(at, p[0], size_t(last - at) + 1));
        if (!hit)
            return nullptr;
        if (std::memcmp(hit + 1, p + 1, m - 1) == 0)
            return hit;
        at = hit + 1;
    }
    return nullptr;
}

} // namespace velmora
