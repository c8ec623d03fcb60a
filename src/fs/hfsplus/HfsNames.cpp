/*
 * Turns on-disk HFS+ names into names to show and save, in three steps. UTF-16 units become code
 * points. Combining marks are put in canonical order and composed with their starters through the
 * combining-run and composition-pair tables. The result is then written as UTF-8, with characters
 * that would break a path replaced. combiningClass and composePair are the two table lookups, and
 * both search their tables by bisection, so each table must stay sorted.
 */
#include "fs/hfsplus/HfsNames.h"

#include "disk/Bytes.h"

#include <algorithm>

namespace velmora::fs::hfsplus {

namespace unicode {

// Finds the last run whose first is at or below cp, then checks that cp is still within it. Code
// points outside every run get class 0 and so count as starters.
uint8_t combiningClass(uint32_t cp) {
    const CombiningRun* end = kCombiningRuns + kCombiningRunCount;
    const CombiningRun* it =
        std::upper_bound(kCombiningRuns, end, cp, [](uint32_t v, const CombiningRun& r) { return v < r.first; });
    if (it == kCombiningRuns)
        return 0;
    --it;
    return cp <= it->last ? it->combiningClass : 0;
}

static bool composePair(uint32_t starter, uint32_t mark, uint32_t& out) {
    // Hangul syllables compose by arithmetic, not by table.
    constexpr uint32_t sBase = 0xAC00, lBase = 0x1100, vBase = 0x1161, tBase = 0x11A7;
    constexpr uint32_t lCount = 19, vCount = 21, tCount = 28, nCount = vCount * tCount;
    if (starter >= lBase && starter < lBase + lCount && mark >= vBase && mark < vBase + vCount) {
        // A leading and a vowel jamo give an LV syllable: 0x1100 with 0x1161 gives 0xAC00 + (0 ×
        // 21 + 0) × 28 = 0xAC00.
        out = sBase + ((starter - lBase) * vCount + (mark - vBase)) * tCount;
        return true;
    }
    // Only an LV syllable (index a multiple of 28) takes a trailing jamo, and mark must be above
    // tBase: 0xAC00 with 0x11A8 gives 0xAC01.
    if (starter >= sBase && starter < sBase + lCount * nCount && (starter - sBase) % tCount == 0 && mark > tBase &&
        mark < tBase + tCount) {
        out = starter + (mark - tBase);
        return true;
    }
    const CompositionPair* end = kCompositionPairs + kCompositionPairCount;
    // The pairs are ordered by starter, then by mark, so lower_bound lands on the exact pair when
    // it exists.
    const CompositionPair* it = std::lower_bound(kCompositionPairs, end, std::pair{starter, mark},
                                                 [](const CompositionPair& p, const std::pair<uint32_t, uint32_t>& k) {
                                                     return p.starter < k.first ||
                                                            (p.starter == k.first && p.mark < k.second);
                                                 });
    if (it != end && it->starter == starter && it->mark == mark) {
        out = it->composed;
        return true;
    }
    return false;
}

} // namespace unicode

std::vector<uint32_t> composeCanonical(const std::vector<uint32_t>& in) {
    std::vector<uint32_t> s = in;
    // Canonical ordering: a stable sort of each run of marks by combining class.
    for (size_t i = 0; i < s.size();) {
        if (unicode::combiningClass(s[i]) == 0) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < s.size() && unicode::combiningClass(s[j]) != 0)
            ++j;
        std::stable_sort(s.begin() + long(i), s.begin() + long(j), [](uint32_t a, uint32_t b) {
            return unicode::combiningClass(a) < unicode::combiningClass(b);
        });
        i = j;
    }
    std::vector<uint32_t> out;
    out.reserve(s.size());
    size_t starter = SIZE_MAX;  // position in `out` of the last starter
    int lastClass = -1;         // class of the last character kept after that starter
    for (uint32_t c : s) {
        int cc = unicode::combiningClass(c);
        uint32_t composed = 0;
        // Composition is blocked when there is no starter yet, or when a kept mark of equal or
        // higher class stands between. Two starters in a row stay open, and the starter stays in
        // place after a composition, which lets L, V and T jamo join one after another.
        bool blocked = starter == SIZE_MAX || (lastClass != -1 && (lastClass == 0 || lastClass >= cc));
        if (!blocked && unicode::composePair(out[starter], c, composed)) {
            out[starter] = composed;
            continue;
        }
        out.push_back(c);
        if (cc == 0) {
            starter = out.size() - 1;
            lastClass = -1;
        } else {
            lastClass = cc;
        }
    }
    return out;
}

std::vector<uint32_t> codePointsOfUtf16(const uint16_t* u, size_t n) {
    std::vector<uint32_t> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        uint32_t c = u[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
            // A high and a low surrogate join: 0xD83D then 0xDE00 give 0x10000 + (0x3D << 10) +
            // 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        out.push_back(c);
    }
    return out;
}

std::string displayName(const uint16_t* units, size_t count) {
    size_t skip = 0;
    while (skip < count && units[skip] == 0)
        ++skip;
    std::vector<uint32_t> cps = composeCanonical(codePointsOfUtf16(units + skip, count - skip));
    std::string out;
    for (uint32_t c : cps) {
        if (c < 0x20 || c == 0x7F || c == '/' || c == ':' || c == '\\')
            out += '_';
        else
            appendUtf8(out, c);
    }
    // Names that are empty, or that would mean this folder or the parent folder, keep their length
    // in underscores: "." becomes "_", ".." becomes "__", and empty becomes "_".
    if (out.empty() || out == "." || out == "..")
        out = std::string(std::max<size_t>(out.size(), 1), '_');
    return out;
}

} // namespace velmora::fs::hfsplus
