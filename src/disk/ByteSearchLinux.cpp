/*
 * Forwards findBytes straight to the C library's memmem on Linux.
 */
#include "disk/ByteSearch.h"

#include <cstring>

namespace velmora {

const void* findBytes(const void* haystack, size_t n, const void* needle, size_t m) { return memmem(haystack, n, needle, m); }

} // namespace velmora
