// The first place a byte pattern occurs in a buffer (memmem where the C library has it).
#pragma once

#include <cstddef>

namespace velmora {

const void* findBytes(const void* haystack, size_t haystackLength, const void* needle, size_t needleLength);

} // namespace velmora
