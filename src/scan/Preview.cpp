#include "scan/Preview.h"

#include "fs/common/OutputFiles.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace velmora::scan {

namespace {

constexpr uint64_t kPieceBytes = 1u << 20;
constexpr uint64_t kRetryBytes = 512;

bool reserve(std::vector<uint8_t>& data, uint64_t n, std::string& error) {
    try {
        data.resize(size_t(n));
        return true;
    } catch (const std::bad_alloc&) {
        error = "not enough memory";
        return false;
    }
}

// A C0 control that text does not hold (tab, line ends, vertical tab and form feed it may).
bool textControl(uint32_t c) {
    return (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != 0x0B && c != 0x0C) || c == 0x7F;
}

// Text holds no NUL and at most one odd control character in a hundred.
bool fewControls(size_t controls, size_t characters) {
    return controls * 100 <= characters;
}

bool validUtf8(const uint8_t* d, size_t n, size_t& controls, size_t& characters) {
    for (size_t i = 0; i < n;) {
        uint8_t b = d[i];
        size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || (len == 2 && b < 0xC2) || (len == 4 && b > 0xF4))
            return false;
        if (i + len > n)
            return n - i < 4; // a character the preview's end cut off
        uint32_t c = len == 1 ? b : b & (0x7F >> len);
        for (size_t k = 1; k < len; ++k) {
            if ((d[i + k] & 0xC0) != 0x80)
                return false;
            c = (c << 6) | (d[i + k] & 0x3F);
        }
        if ((len == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) ||
            (len == 4 && (c < 0x10000 || c > 0x10FFFF)))
            return false;
        if (c == 0)
            return false;
        controls += textControl(c);
        ++characters;
        i += len;
    }
    return true;
}

bool utf16Text(const uint8_t* d, size_t n, bool littleEndian) {
    size_t controls = 0, units = n / 2;
    for (size_t i = 0; i + 1 < n; i += 2) {
        uint32_t u = littleEndian ? uint32_t(d[i] | (d[i + 1] << 8)) : uint32_t((d[i] << 8) | d[i + 1]);
        if (u == 0)
            return false;
        controls += textControl(u);
    }
    return fewControls(controls, units);
}

} // namespace

PreviewBytes readEntryPreview(fs::VolumeParser& parser, fs::EntryRef entry, uint64_t fileSize, uint64_t limit,
                              const fs::RunControl& control) {
    PreviewBytes out;
    out.fileSize = fileSize;
    const uint64_t want = std::min(fileSize, limit);
    if (want == 0)
        return out;
    // Capped at what is wanted: the parser's first write past it fails, which ends its save
    // there. Never a file the user sees: memory on Linux, a temporary file deleted on close on
    // Windows.
    int fd = fs::openCappedScratchFile(want);
    if (fd < 0) {
        out.error = std::string("no memory file: ") + std::strerror(errno);
        return out;
    }
    fs::SaveOutcome saved = parser.saveFile(fd, entry, control);
    out.stopped = control.stopped();
    out.unreadableBytes = std::min(saved.unreadableBytes, want);
    // A save cut by the cap is expected for a longer file; a shorter one must succeed.
    if (!saved.ok && fileSize <= limit && !out.stopped)
        out.error = saved.error.empty() ? std::string("it could not be read") : saved.error;
    if (reserve(out.data, want, out.error)) {
        uint64_t done = 0;
        while (done < want) {
            std::optional<size_t> got = fs::readScratchAt(fd, done, out.data.data() + done, size_t(want - done));
            if (!got || *got == 0)
                break;
            done += *got;
        }
        // What the parser never wrote reads as zeros, as the bytes of a sized memory file do.
    }
    fs::closeScratchFile(fd);
    return out;
}

PreviewBytes readRangePreview(const VolumeView& view, uint64_t offset, uint64_t length, uint64_t limit,
                              const fs::RunControl& control) {
    PreviewBytes out;
    out.fileSize = length;
    uint64_t want = std::min(length, limit);
    if (offset >= view.length())
        want = 0;
    else
        want = std::min(want, view.length() - offset);
    if (!reserve(out.data, want, out.error))
        return out;
    for (uint64_t done = 0; done < want;) {
        if (control.stopped()) {
            out.stopped = true;
            out.data.resize(size_t(done));
            return out;
        }
        uint64_t n = std::min(kPieceBytes, want - done);
        uint8_t* d = out.data.data() + done;
        if (!view.read(offset + done, d, size_t(n))) {
            // A bad sector costs only itself.
            for (uint64_t k = 0; k < n; k += kRetryBytes) {
                uint64_t m = std::min(kRetryBytes, n - k);
                if (!view.read(offset + done + k, d + k, size_t(m))) {
                    std::memset(d + k, 0, size_t(m));
                    out.unreadableBytes += m;
                }
            }
        }
        done += n;
        control.gate();
    }
    return out;
}

TextGuess guessText(const uint8_t* d, size_t n) {
    if (n >= 3 && d[0] == 0xEF && d[1] == 0xBB && d[2] == 0xBF)
        return {TextEncoding::Utf8, 3};
    if (n >= 2 && d[0] == 0xFF && d[1] == 0xFE)
        return {TextEncoding::Utf16LE, 2};
    if (n >= 2 && d[0] == 0xFE && d[1] == 0xFF)
        return {TextEncoding::Utf16BE, 2};
    size_t controls = 0, characters = 0;
    if (validUtf8(d, n, controls, characters))
        return fewControls(controls, characters) ? TextGuess{TextEncoding::Utf8, 0} : TextGuess{};
    // UTF-16 without a mark: the high bytes of Latin text are zero, the low ones are not.
    if (n >= 4) {
        size_t zeroEven = 0, zeroOdd = 0, pairs = n / 2;
        for (size_t i = 0; i + 1 < n; i += 2) {
            zeroEven += d[i] == 0;
            zeroOdd += d[i + 1] == 0;
        }
        if (zeroOdd * 10 >= pairs * 9 && zeroEven == 0 && utf16Text(d, n - n % 2, true))
            return {TextEncoding::Utf16LE, 0};
        if (zeroEven * 10 >= pairs * 9 && zeroOdd == 0 && utf16Text(d, n - n % 2, false))
            return {TextEncoding::Utf16BE, 0};
    }
    controls = 0;
    for (size_t i = 0; i < n; ++i) {
        if (d[i] == 0)
            return {};
        controls += textControl(d[i]);
    }
    return fewControls(controls, n) ? TextGuess{TextEncoding::Latin1, 0} : TextGuess{};
}

std::string hexDump(const uint8_t* d, size_t n) {
    std::string out;
    out.reserve((n / 16 + 1) * 80);
    char line[96];
    for (size_t at = 0; at < n; at += 16) {
        int len = std::snprintf(line, sizeof line, "%08zx ", at);
        for (size_t k = 0; k < 16; ++k) {
            if (k == 8)
                line[len++] = ' ';
            if (at + k < n)
                len += std::snprintf(line + len, sizeof line - size_t(len), " %02x", d[at + k]);
            else
                len += std::snprintf(line + len, sizeof line - size_t(len), "   ");
        }
        len += std::snprintf(line + len, sizeof line - size_t(len), "  |");
        for (size_t k = 0; k < 16 && at + k < n; ++k)
            line[len++] = d[at + k] >= 0x20 && d[at + k] < 0x7F ? char(d[at + k]) : '.';
        line[len++] = '|';
        line[len++] = '\n';
        out.append(line, size_t(len));
    }
    return out;
}

} // namespace velmora::scan
