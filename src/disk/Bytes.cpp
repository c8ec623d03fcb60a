#include "disk/Bytes.h"

#include <vector>

namespace velmora {

namespace {

// Writes `cp` as UTF-8 at `o` (up to four bytes) and returns how many bytes it took.
size_t putUtf8(char* o, uint32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        cp = 0xFFFD;
    if (cp < 0x80) {
        o[0] = char(cp);
        return 1;
    }
    if (cp < 0x800) {
        o[0] = char(0xC0 | (cp >> 6));
        o[1] = char(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        o[0] = char(0xE0 | (cp >> 12));
        o[1] = char(0x80 | ((cp >> 6) & 0x3F));
        o[2] = char(0x80 | (cp & 0x3F));
        return 3;
    }
    o[0] = char(0xF0 | (cp >> 18));
    o[1] = char(0x80 | ((cp >> 12) & 0x3F));
    o[2] = char(0x80 | ((cp >> 6) & 0x3F));
    o[3] = char(0x80 | (cp & 0x3F));
    return 4;
}

// `unit(i)` gives the i-th of `n` UTF-16 units. Names are mostly ASCII: those are written
// straight into a string of their length instead of appended one by one.
template <class Unit> std::string toUtf8(size_t n, Unit unit) {
    size_t ascii = 0;
    while (ascii < n && unit(ascii) < 0x80)
        ++ascii;
    std::string out(ascii, '\0');
    for (size_t i = 0; i < ascii; ++i)
        out[i] = char(unit(i));
    if (ascii == n)
        return out;
    out.reserve(n + n / 2);
    char bytes[4];
    for (size_t i = ascii; i < n; ++i) {
        uint32_t c = unit(i);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n) {
            uint32_t d = unit(i + 1);
            if (d >= 0xDC00 && d <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
                ++i;
            }
        }
        out.append(bytes, putUtf8(bytes, c));
    }
    return out;
}

} // namespace

void appendUtf8(std::string& out, uint32_t cp) {
    char bytes[4];
    out.append(bytes, putUtf8(bytes, cp));
}

std::string utf16ToUtf8(const uint16_t* u, size_t n) {
    return toUtf8(n, [u](size_t i) { return uint32_t(u[i]); });
}

static std::string convert(Bytes b, size_t off, size_t units, bool big) {
    if (off > b.size())
        return {};
    size_t avail = (b.size() - off) / 2;
    if (units > avail)
        units = avail;
    const uint8_t* p = b.data() + off;
    if (big)
        return toUtf8(units, [p](size_t i) { return uint32_t(be16(p + 2 * i)); });
    return toUtf8(units, [p](size_t i) { return uint32_t(le16(p + 2 * i)); });
}

std::string utf16leToUtf8(Bytes b, size_t off, size_t units) { return convert(b, off, units, false); }
std::string utf16beToUtf8(Bytes b, size_t off, size_t units) { return convert(b, off, units, true); }

} // namespace velmora
