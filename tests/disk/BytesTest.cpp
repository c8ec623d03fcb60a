#include "disk/Bytes.h"

#include <gtest/gtest.h>
#include <vector>

using namespace velmora;

namespace {

std::vector<uint8_t> le(std::initializer_list<uint16_t> units) {
    std::vector<uint8_t> b;
    for (uint16_t u : units) {
        b.push_back(uint8_t(u));
        b.push_back(uint8_t(u >> 8));
    }
    return b;
}

} // namespace

// Names on disk are UTF-16: mostly ASCII, sometimes pairs of surrogates, and on damaged
// volumes halves of pairs, which become U+FFFD rather than invalid UTF-8.
TEST(Utf16, NamesBecomeUtf8WithBrokenPairsReplaced) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        size_t units;
        std::string utf8;
    } cases[] = {
        {"ascii", le({'a', '.', 't', 'x', 't'}), 5, "a.txt"},
        {"two- and three-byte forms after ascii", le({'x', 0xE9, 0x20AC}), 3, "x\xC3\xA9\xE2\x82\xAC"},
        {"a pair", le({0xD83D, 0xDE00, 'z'}), 3, "\xF0\x9F\x98\x80z"},
        {"a high half at the end", le({'a', 0xD83D}), 2, "a\xEF\xBF\xBD"},
        {"a high half before a non-pair", le({0xD83D, 'b'}), 2, "\xEF\xBF\xBD" "b"},
        {"a lone low half", le({0xDE00, 'c'}), 2, "\xEF\xBF\xBD" "c"},
        {"more units asked than there are bytes", le({'o', 'k'}), 9, "ok"},
        {"an odd byte left over", {'h', 0, 'i'}, 2, "h"},
        {"nothing", {}, 0, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf16leToUtf8(c.bytes, 0, c.units), c.utf8) << c.what;
        std::vector<uint16_t> units;
        for (size_t i = 0; i + 1 < c.bytes.size() && units.size() < c.units; i += 2)
            units.push_back(le16(c.bytes.data() + i));
        EXPECT_EQ(utf16ToUtf8(units.data(), units.size()), c.utf8) << c.what;
    }
    // Big-endian (HFS+) and an offset past the end.
    EXPECT_EQ(utf16beToUtf8(std::vector<uint8_t>{0, 'h', 0x20, 0xAC}, 0, 2), "h\xE2\x82\xAC");
    EXPECT_EQ(utf16leToUtf8(le({'a'}), 3, 1), "");
}
