/*
 * Turns names read from a volume into names that can be created as one path component, and shows
 * names for one-line listings. safeName works in order: invalid UTF-8 bytes become U+FFFD, '/' and
 * NUL become '_', empty, "." and ".." are changed, names over kMaxNameBytes are cut at a character
 * boundary while keeping a short extension, and platformSafeName comes last. numberedName uses the
 * same extension and fitting helpers, so a " (n)" tag stays within the byte limit.
 */
#include "fs/common/OutputNames.h"

#include <cctype>
#include <cstdint>
#include <cstdio>

namespace velmora::fs {

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when there is none.
size_t sequenceLength(std::string_view s, size_t i) {
    // Reads byte k as unsigned.
    auto b = [&](size_t k) { return uint8_t(s[k]); };
    uint8_t c = b(i);
    if (c < 0x80)
        return 1;
    size_t n = 0;
    uint32_t cp = 0;
    // C0 and C1 would only start overlong 2-byte forms, and F5 and above exceed U+10FFFF, so these
    // ranges hold only valid lead bytes: C3 A9 gives 2, C0 AF gives 0.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // 3-byte values below 0x800 and 4-byte values below 0x10000 are overlong forms; surrogates and
    // values above 0x10FFFF are not characters.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The longest prefix of valid UTF-8 `s` that has at most `bytes` bytes and ends on a
// character boundary.
std::string_view cutAtBoundary(std::string_view s, size_t bytes) {
    if (s.size() <= bytes)
        return s;
    size_t end = bytes;
    // Steps back over continuation bytes (10xxxxxx), since s[end] is the first byte dropped. For
    // "a" followed by a 3-byte character and bytes = 2, s[2] is a continuation and s[1] a lead
    // byte, so end = 1 and only "a" is kept.
    while (end > 0 && (uint8_t(s[end]) & 0xC0) == 0x80)
        --end;
    return s.substr(0, end);
}

// Position of the extension's dot, or npos. Extensions are short and never the whole name.
size_t extensionDot(std::string_view name) {
    size_t dot = name.rfind('.');
    // A leading dot (".bashrc") or a part longer than 16 bytes with its dot does not count;
    // "a.txt" gives 1.
    if (dot == std::string_view::npos || dot == 0 || name.size() - dot > 16)
        return std::string_view::npos;
    return dot;
}

std::string fitWithExtension(std::string_view stem, std::string_view tail) {
    if (stem.size() + tail.size() <= kMaxNameBytes)
        return std::string(stem) + std::string(tail);
    // The stem is shortened to leave room for tail: a 300-byte stem with ".txt" keeps 251 stem
    // bytes. If nothing of the stem fits, the joined name is cut instead, which can drop part of
    // the tail.
    size_t room = tail.size() < kMaxNameBytes ? kMaxNameBytes - tail.size() : 0;
    std::string out(cutAtBoundary(stem, room));
    if (out.empty())
        return std::string(cutAtBoundary(std::string(stem) + std::string(tail), kMaxNameBytes));
    return out + std::string(tail);
}

} // namespace

std::string validUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t n = sequenceLength(s, i);
        if (n == 0) {
            // One U+FFFD for each bad byte, then decoding resumes at the next byte.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string trimWhitespace(std::string_view s) {
    size_t b = 0, e = s.size();
    // ASCII white space only, the same in every locale.
    while (b < e && isSpace(s[b]))
        ++b;
    while (e > b && isSpace(s[e - 1]))
        --e;
    return std::string(s.substr(b, e - b));
}

std::string safeName(std::string_view name) {
    std::string out = validUtf8(name);
    // 0x2F and 0x00 never occur inside a multibyte UTF-8 sequence, so replacing them byte by byte
    // cannot split a character.
    for (char& c : out)
        if (c == '/' || c == '\0')
            c = '_';
    if (out.empty())
        return "_";
    // "." becomes "_." and ".." becomes "_..".
    if (out == "." || out == "..")
        return "_" + out;
    if (out.size() > kMaxNameBytes) {
        size_t dot = extensionDot(out);
        if (dot == std::string::npos)
            out = std::string(cutAtBoundary(out, kMaxNameBytes));
        else
            out = fitWithExtension(std::string_view(out).substr(0, dot), std::string_view(out).substr(dot));
    }
    // windowsSafeName replaces bytes in place and adds one only below the limit, so the length
    // bound still holds after it.
    return platformSafeName(std::move(out));
}

std::string windowsSafeName(std::string_view name) {
    std::string out(name);
    // Bytes from 0x80 up are left alone, so UTF-8 characters are kept whole.
    for (char& c : out)
        if (uint8_t(c) < 0x20 || std::string_view("<>:\"\\|?*").find(c) != std::string_view::npos)
            c = '_';
    // Only the trailing run is replaced: "name. " becomes "name__".
    for (size_t i = out.size(); i > 0 && (out[i - 1] == '.' || out[i - 1] == ' '); --i)
        out[i - 1] = '_';
    // Devices are matched on the part before the first dot, uppercased, so "con.txt" and "Con"
    // both match CON and become "_con.txt" and "_Con".
    std::string base = out.substr(0, out.find('.'));
    for (char& c : base)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    bool device = false;
    for (const char* d : kDevices)
        device = device || base == d;
    // Only one digit from 1 to 9 counts: COM0 and COM10 are ordinary names.
    if (base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '1' && base[3] <= '9')
        device = true;
    if (!device)
        return out;
    // At the limit, the first byte is overwritten instead of inserting one.
    if (out.size() < kMaxNameBytes)
        out.insert(out.begin(), '_');
    else
        out[0] = '_';
    return out;
}

std::string listedName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        auto b = uint8_t(c);
        // DEL is escaped too; a tab shows as \x09. Bytes from 0x80 up are kept, so UTF-8 text
        // shows as it is.
        if (b < 0x20 || b == 0x7F || c == '/') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", b);
            out += buf;
        } else {
            out += c;
        }
    }
    return out;
}

std::string numberedName(const std::string& name, unsigned n) {
    // For "report.pdf" with n = 3, the stem is "report" and the tail " (3).pdf", giving "report
    // (3).pdf"; a name too long is shortened in the stem, never in the tag.
    std::string tag = " (" + std::to_string(n) + ")";
    size_t dot = extensionDot(name);
    std::string_view stem = std::string_view(name).substr(0, dot == std::string::npos ? name.size() : dot);
    std::string_view ext = dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot);
    return fitWithExtension(stem, tag + std::string(ext));
}

} // namespace velmora::fs
