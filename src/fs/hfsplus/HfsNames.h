// HFS+ names: UTF-16 in decomposed form on disk; shown and saved as composed UTF-8 that is
// safe to list and to create as one path component.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::fs::hfsplus {

// Canonical composition of decomposed text (code points in, code points out): combining
// marks are put in canonical order, then composed with their starter where Unicode allows.
std::vector<uint32_t> composeCanonical(const std::vector<uint32_t>& decomposed);

// UTF-16 code units (host order) to code points; unpaired surrogates become U+FFFD.
std::vector<uint32_t> codePointsOfUtf16(const uint16_t* units, size_t count);

// The name to show and to save: composed UTF-8; leading NULs (the private data folders)
// dropped; "/", ":", "\" and control characters replaced by "_"; never empty.
std::string displayName(const uint16_t* units, size_t count);

namespace unicode {
struct CombiningRun {
    uint32_t first, last;
    uint8_t combiningClass;
};
struct CompositionPair {
    uint32_t starter, mark, composed;
};
extern const CombiningRun kCombiningRuns[];
extern const size_t kCombiningRunCount;
extern const CompositionPair kCompositionPairs[];  // sorted by (starter, mark)
extern const size_t kCompositionPairCount;
uint8_t combiningClass(uint32_t cp);
} // namespace unicode

} // namespace velmora::fs::hfsplus
