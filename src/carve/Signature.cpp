/*
 * Converts signature settings between three forms: the 171-byte records of a settings file, the
 * SignatureType values the carver uses, and the text typed in the settings editor or held in the
 * built-in table. Loading slices a byte buffer into whole records, decodes each one, skips any
 * that recordProblem rejects with a note, and turns the rest into types. Saving goes the other
 * way, through recordFromType or recordFromEditor and then encodeRecord, and appendSignatureRecord
 * only ever adds records at a file's end. The built-in table is parsed once, on first use, from
 * kDefaultTableText; typeFromRecord consults it to give matching records a Format.
 */
#include "carve/Signature.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "carve/DefaultTable.h"
#include "disk/LocalFiles.h"

namespace velmora::carve {

namespace {

// UTF-8 to UTF-16 code units; malformed bytes become U+FFFD.
std::u16string toUtf16(const std::string& s) {
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = uint8_t(s[i]);
        // Starts as the replacement character with a step of one byte, so a lead byte that fits no
        // branch, a stray continuation byte or a sequence cut off at the end of the string gives
        // U+FFFD and moves on by a single byte.
        uint32_t cp = 0xFFFD;
        size_t n = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c >> 5) == 6 && i + 1 < s.size()) {
            cp = ((c & 0x1Fu) << 6) | (uint8_t(s[i + 1]) & 0x3Fu);
            n = 2;
        } else if ((c >> 4) == 14 && i + 2 < s.size()) {
            cp = ((c & 0x0Fu) << 12) | ((uint8_t(s[i + 1]) & 0x3Fu) << 6) | (uint8_t(s[i + 2]) & 0x3Fu);
            n = 3;
        } else if ((c >> 3) == 30 && i + 3 < s.size()) {
            cp = ((c & 0x07u) << 18) | ((uint8_t(s[i + 1]) & 0x3Fu) << 12) | ((uint8_t(s[i + 2]) & 0x3Fu) << 6) |
                 (uint8_t(s[i + 3]) & 0x3Fu);
            n = 4;
        }
        i += n;
        // Code points above the BMP become a surrogate pair; for U+1F600, subtracting 0x10000
        // gives 0xF600, and that yields 0xD800+0x3D = 0xD83D and 0xDC00+0x200 = 0xDE00.
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            // A four-byte lead can encode values up to 0x1FFFFF, so anything past U+10FFFF is
            // replaced here.
            out.push_back(char16_t(cp > 0x10FFFF ? 0xFFFD : cp));
        }
    }
    return out;
}

// Stops at the first zero unit or at `limit`, whichever comes first, so the 5-unit extension array
// never yields more than 4 characters.
template <size_t N>
std::string unitsText(const std::array<uint16_t, N>& units, size_t limit) {
    size_t n = 0;
    while (n < std::min(N, limit) && units[n] != 0)
        ++n;
    return utf16ToUtf8(units.data(), n);
}

// Little-endian writers, the counterparts of the le32/le64 reads in decodeRecord; the offsets they
// write to are unaligned.
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// A decimal number as the digits-only edits give it; unreadable text is 0, values beyond
// 32 bits are clamped.
int32_t decimal32(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    int64_t v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        v = std::min<int64_t>(v * 10 + (text[i] - '0'), int64_t(INT32_MAX) + 1);
    if (negative)
        v = -v;
    return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

} // namespace

std::string SignatureRecord::extensionText() const { return unitsText(extension, kMaxExtensionChars); }
std::string SignatureRecord::categoryText() const { return unitsText(category, kMaxCategoryChars); }

// Byte layout: extension units 0-9, extensionLength 10, start 11-20, end 21-30, their lengths 31
// and 32, index 33, sizeOffset 34, sizeBytes 38, headerSize 42, flag 46, reserved1 47, approxSize
// 51, skipSize 59, category units 67-166, reserved2 167-170; all multi-byte values are
// little-endian.
std::array<uint8_t, kRecordBytes> encodeRecord(const SignatureRecord& r) {
    std::array<uint8_t, kRecordBytes> b{};
    for (size_t i = 0; i < r.extension.size(); ++i) {
        b[2 * i] = uint8_t(r.extension[i]);
        b[2 * i + 1] = uint8_t(r.extension[i] >> 8);
    }
    b[10] = r.extensionLength;
    std::memcpy(&b[11], r.startSignature.data(), 10);
    std::memcpy(&b[21], r.endSignature.data(), 10);
    b[31] = r.startLength;
    b[32] = r.endLength;
    b[33] = r.index;
    put32(&b[34], uint32_t(r.sizeOffset));
    put32(&b[38], uint32_t(r.sizeBytes));
    put32(&b[42], uint32_t(r.headerSize));
    b[46] = r.sizeIncludesHeader;
    put32(&b[47], r.reserved1);
    put64(&b[51], uint64_t(r.approxSize));
    put64(&b[59], uint64_t(r.skipSize));
    for (size_t i = 0; i < r.category.size(); ++i) {
        b[67 + 2 * i] = uint8_t(r.category[i]);
        b[67 + 2 * i + 1] = uint8_t(r.category[i] >> 8);
    }
    put32(&b[167], r.reserved2);
    return b;
}

std::optional<SignatureRecord> decodeRecord(Bytes b) {
    // This size check is the only refusal; the fields are then copied exactly as stored, and
    // judging them is left to recordProblem.
    if (b.size() < kRecordBytes)
        return std::nullopt;
    SignatureRecord r;
    for (size_t i = 0; i < r.extension.size(); ++i)
        r.extension[i] = le16(b, 2 * i);
    r.extensionLength = b[10];
    std::memcpy(r.startSignature.data(), &b[11], 10);
    std::memcpy(r.endSignature.data(), &b[21], 10);
    r.startLength = b[31];
    r.endLength = b[32];
    r.index = b[33];
    r.sizeOffset = int32_t(le32(b, 34));
    r.sizeBytes = int32_t(le32(b, 38));
    r.headerSize = int32_t(le32(b, 42));
    r.sizeIncludesHeader = b[46];
    r.reserved1 = le32(b, 47);
    r.approxSize = int64_t(le64(b, 51));
    r.skipSize = int64_t(le64(b, 59));
    for (size_t i = 0; i < r.category.size(); ++i)
        r.category[i] = le16(b, 67 + 2 * i);
    r.reserved2 = le32(b, 167);
    return r;
}

// The checks run in this order, and only the first failure is reported.
std::string recordProblem(const SignatureRecord& r) {
    if (r.startLength > kMaxSignatureBytes)
        return "start signature length " + std::to_string(r.startLength) + " > 10";
    if (r.endLength > kMaxSignatureBytes)
        return "end signature length " + std::to_string(r.endLength) + " > 10";
    if (r.startLength < 2)
        return "start signature shorter than 2 bytes";
    if (r.extension[0] == 0)
        return "no extension";
    // extension[4] is the fifth unit, and it is nonzero only when the stored extension runs past 4
    // units.
    if (r.extension[4] != 0)
        return "extension longer than 4 characters";
    // Width 0 means "no size field"; a field is 1 to 8 bytes wide.
    if (r.sizeBytes < 0 || r.sizeBytes > 8)
        return "size field width " + std::to_string(r.sizeBytes) + " not within 1..8";
    if (r.headerSize < 0)
        return "negative header size";
    if (r.approxSize < 0)
        return "negative approximate size";
    return {};
}

SignatureType typeFromRecord(const SignatureRecord& r, int id) {
    SignatureType t;
    t.id = id;
    t.extension = r.extensionText();
    t.category = r.categoryText();
    // The min keeps each copy inside the 10-byte arrays, even for a record that recordProblem
    // would reject.
    t.start.assign(r.startSignature.begin(), r.startSignature.begin() + std::min<size_t>(r.startLength, 10));
    t.end.assign(r.endSignature.begin(), r.endSignature.begin() + std::min<size_t>(r.endLength, 10));
    // Zero and negative offsets both mean that there is no size field.
    t.sizeOffset = r.sizeOffset > 0 ? r.sizeOffset : -1;
    t.sizeBytes = r.sizeBytes;
    t.headerSize = r.headerSize;
    t.sizeIncludesHeader = r.sizeIncludesHeader != 0;
    t.reserved = r.reserved1;
    t.approxSize = r.approxSize;
    t.skipSize = r.skipSize;
    // A record equal to one we ship keeps the format knowledge of the shipped type.
    for (const auto& d : defaultSignatures())
        if (d.extension == t.extension && d.start == t.start && d.end == t.end && d.category == t.category) {
            t.format = d.format;
            break;
        }
    return t;
}

SignatureRecord recordFromType(const SignatureType& t) {
    SignatureRecord r;
    // Extension and category are cut to 4 and 50 UTF-16 units. The index keeps its default of
    // 0xFF, and whoever places the record in a file sets it.
    std::u16string ext = toUtf16(t.extension);
    for (size_t i = 0; i < std::min<size_t>(ext.size(), kMaxExtensionChars); ++i)
        r.extension[i] = ext[i];
    // Holds the full UTF-16 length, capped at 255, so it can exceed the 4 units that are actually
    // stored.
    r.extensionLength = uint8_t(std::min<size_t>(ext.size(), 255));
    r.startLength = uint8_t(std::min(t.start.size(), kMaxSignatureBytes));
    std::copy_n(t.start.begin(), r.startLength, r.startSignature.begin());
    r.endLength = uint8_t(std::min(t.end.size(), kMaxSignatureBytes));
    std::copy_n(t.end.begin(), r.endLength, r.endSignature.begin());
    r.sizeOffset = t.sizeOffset > 0 ? t.sizeOffset : -1;
    r.sizeBytes = t.sizeBytes;
    r.headerSize = t.headerSize;
    r.sizeIncludesHeader = t.sizeIncludesHeader ? 1 : 0;
    r.reserved1 = t.reserved;
    r.approxSize = t.approxSize;
    r.skipSize = t.skipSize;
    std::u16string cat = toUtf16(t.category);
    for (size_t i = 0; i < std::min<size_t>(cat.size(), kMaxCategoryChars); ++i)
        r.category[i] = cat[i];
    return r;
}

LoadedSignatures loadSignatureBytes(Bytes bytes) {
    LoadedSignatures out;
    // Every whole record counts; the index byte wraps after 256 records and cannot say how
    // many there are.
    size_t count = bytes.size() / kRecordBytes;
    // The limit lets count-1 reach 6132, because 6132*171 = 1048572, so at most 6133 records are
    // accepted; an empty buffer, or one shorter than a record, is refused outright.
    if (count == 0 || (count - 1) * kRecordBytes > 1048576) {
        out.error = "not a valid file..";
        return out;
    }
    if (bytes.size() % kRecordBytes)
        out.problems.push_back(std::to_string(bytes.size() % kRecordBytes) + " bytes after the last record ignored");
    for (size_t i = 0; i < count; ++i) {
        // The subspan is always one whole record, so decodeRecord returns a value here.
        auto r = decodeRecord(bytes.subspan(i * kRecordBytes, kRecordBytes));
        std::string why = recordProblem(*r);
        if (!why.empty()) {
            out.problems.push_back("record " + std::to_string(i) + ": " + why);
            continue;
        }
        // The id is the position among the types kept so far, so skipped records leave no gaps in
        // the ids.
        out.types.push_back(typeFromRecord(*r, int(out.types.size())));
    }
    return out;
}

LoadedSignatures loadSignatureFile(const std::filesystem::path& path) {
    LoadedSignatures out;
    local::FileBytes file = local::readRegularFile(path, kMaxSignatureFileBytes + kRecordBytes);
    if (!file.opened) {
        out.error = "can not open file";
        return out;
    }
    // A path that is not a regular file is reported as unopenable; a regular file above the size
    // cap is reported as not valid.
    if (!file.regular || file.size > kMaxSignatureFileBytes + kRecordBytes) {
        out.error = file.regular ? "not a valid file.." : "can not open file";
        return out;
    }
    return loadSignatureBytes(Bytes(file.data.data(), file.data.size()));
}

std::vector<uint8_t> parseSignatureText(const std::string& text) {
    std::vector<uint8_t> out;
    size_t i = 0;
    // The <= lets a final empty piece after a trailing comma be seen and skipped; i ends at
    // size()+1. Empty text gives no bytes.
    while (i <= text.size()) {
        size_t comma = text.find(',', i);
        if (comma == std::string::npos)
            comma = text.size();
        std::string piece = text.substr(i, comma - i);
        i = comma + 1;
        if (piece.empty())
            continue;
        size_t k = 0;
        while (k < piece.size() && (piece[k] == ' ' || piece[k] == '\t'))
            ++k;
        // A 0x or 0X prefix is allowed after leading blanks; "0x" on its own gives 0.
        if (k + 1 < piece.size() && piece[k] == '0' && (piece[k + 1] == 'x' || piece[k + 1] == 'X'))
            k += 2;
        uint64_t v = 0;
        // Digits are read up to the first character that is not hex, and the rest of the piece is
        // ignored. Shifting pushes out the high digits, and only the low 8 bits are kept, so "1FF"
        // yields 0xFF and "zz" yields 0.
        for (; k < piece.size() && std::isxdigit(uint8_t(piece[k])); ++k) {
            char c = piece[k];
            v = (v << 4) | uint64_t(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        out.push_back(uint8_t(v));
    }
    return out;
}

std::optional<SignatureRecord> recordFromEditor(const EditorInput& in, std::string* message) {
    auto refuse = [&](const char* text) -> std::optional<SignatureRecord> {
        if (message)
            *message = text;
        return std::nullopt;
    };
    std::u16string ext = toUtf16(in.extension);
    // Refusals come in this order: an empty extension, then an empty start signature, then either
    // signature longer than 10 bytes. The end signature is allowed to be empty.
    if (ext.empty())
        return refuse("extention length is zero..");
    std::vector<uint8_t> start = parseSignatureText(in.startSignature);
    if (start.empty())
        return refuse("signature length is zero..");
    std::vector<uint8_t> end = parseSignatureText(in.endSignature);
    // The record holds 10 signature bytes; cutting a longer one would match other data.
    if (start.size() > kMaxSignatureBytes || end.size() > kMaxSignatureBytes)
        return refuse("signature is longer than 10 bytes..");
    SignatureRecord r;
    for (size_t i = 0; i < std::min<size_t>(ext.size(), kMaxExtensionChars); ++i)
        r.extension[i] = ext[i];
    r.extensionLength = uint8_t(ext.size());
    std::copy(start.begin(), start.end(), r.startSignature.begin());
    r.startLength = uint8_t(start.size());
    std::copy(end.begin(), end.end(), r.endSignature.begin());
    r.endLength = uint8_t(end.size());
    int32_t offset = decimal32(in.sizeOffset);
    // A typed 0, or text that cannot be read, becomes -1 (no size field); negative offsets are
    // kept as they were typed.
    r.sizeOffset = offset != 0 ? offset : -1;
    r.sizeBytes = decimal32(in.sizeBytes);
    r.headerSize = decimal32(in.headerSize);
    // decimal32 caps these at 32 bits, even though the record holds 64-bit sizes.
    r.skipSize = decimal32(in.skipSize);
    r.approxSize = decimal32(in.approxSize);
    r.sizeIncludesHeader = in.sizeIncludesHeader ? 1 : 0;
    std::u16string cat = toUtf16(in.category);
    for (size_t i = 0; i < std::min<size_t>(cat.size(), kMaxCategoryChars); ++i)
        r.category[i] = cat[i];
    if (message)
        *message = "everything initialized well.....";
    return r;
}

bool appendSignatureRecord(const std::filesystem::path& path, SignatureRecord record, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        return false;
    };
    // Never truncated: records are only ever added at the end.
    int err = 0;
    // The callback builds the bytes from the size passed to it, so the index counts the whole
    // records already present: a 342-byte file gives index 2, and a file holding 256 records wraps
    // to 0.
    auto made = local::appendToFile(
        path,
        [&](uint64_t sizeBefore) {
            record.index = uint8_t((sizeBefore / kRecordBytes) & 0xFF);
            auto bytes = encodeRecord(record);
            return std::vector<uint8_t>(bytes.begin(), bytes.end());
        },
        err);
    if (made == local::AppendResult::CannotCreate)
        return fail("file can not be created");
    // err is filled by appendToFile and turned into text with strerror.
    if (made == local::AppendResult::WriteFailed)
        return fail(std::string("write failed: ") + std::strerror(err));
    return true;
}

namespace {

// Any name that is not in the list gives Format::None, the same as "-".
Format formatNamed(const std::string& name) {
    static const std::pair<const char*, Format> names[] = {
        {"-", Format::None},        {"jpeg", Format::Jpeg},     {"png", Format::Png},
        {"gif", Format::Gif},       {"bmp", Format::Bmp},       {"riff", Format::Riff},
        {"zip", Format::Zip},       {"pdf", Format::Pdf},       {"isomedia", Format::IsoMedia},
        {"ogg", Format::Ogg},       {"mp3", Format::Mp3},       {"sqlite", Format::Sqlite},
        {"7z", Format::SevenZip},   {"tiff", Format::Tiff},     {"flac", Format::Flac},
        {"psd", Format::Psd},       {"matroska", Format::Matroska}, {"mpeg", Format::Mpeg},
        {"ole", Format::Ole},       {"gzip", Format::Gzip},     {"pnm", Format::Pnm},
        {"xcf", Format::Xcf},       {"rtf", Format::Rtf},       {"text", Format::Text},
    };
    for (const auto& [n, f] : names)
        if (name == n)
            return f;
    return Format::None;
}

// "-" is 0. Otherwise the leading decimal digits are read, then scaled by a K, M or G suffix as
// powers of 1024. Any other suffix is ignored, so "64K" is 65536 and "5X" is 5.
int64_t sizeValue(const std::string& w) {
    if (w == "-")
        return 0;
    int64_t v = 0;
    size_t i = 0;
    for (; i < w.size() && w[i] >= '0' && w[i] <= '9'; ++i)
        v = v * 10 + (w[i] - '0');
    std::string unit = w.substr(i);
    if (unit == "K")
        v <<= 10;
    else if (unit == "M")
        v <<= 20;
    else if (unit == "G")
        v <<= 30;
    return v;
}

} // namespace

const std::vector<SignatureType>& defaultSignatures() {
    // Built once, by the first call, and then shared by every later caller, including
    // typeFromRecord.
    static const std::vector<SignatureType> table = [] {
        std::vector<SignatureType> out;
        std::string text = kDefaultTableText;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t eol = text.find('\n', pos);
            if (eol == std::string::npos)
                eol = text.size();
            std::string line = text.substr(pos, eol - pos);
            pos = eol + 1;
            // A '#' starts a comment that runs to the end of the line.
            if (auto hash = line.find('#'); hash != std::string::npos)
                line.resize(hash);
            auto w = splitWords(line);
            // extension category format start end max-size [size-offset size-bytes header-size includes skip]
            if (w.size() < 6)
                continue;
            SignatureType t;
            t.id = int(out.size());
            t.extension = w[0];
            t.category = w[1];
            t.format = formatNamed(w[2]);
            t.start = parseSignatureText(w[3]);
            // "-" in the end column means no end signature, which leaves t.end empty.
            if (w[4] != "-")
                t.end = parseSignatureText(w[4]);
            t.approxSize = sizeValue(w[5]);
            // The size-field columns are read only when all five are present; otherwise the type
            // keeps its defaults, with no size field.
            if (w.size() >= 11) {
                // An offset of "-" or 0 becomes -1, matching the rule that typeFromRecord and
                // recordFromType apply.
                t.sizeOffset = int32_t(sizeValue(w[6])) > 0 ? int32_t(sizeValue(w[6])) : -1;
                t.sizeBytes = int32_t(sizeValue(w[7]));
                t.headerSize = int32_t(sizeValue(w[8]));
                // Only the exact word "1" counts as true.
                t.sizeIncludesHeader = w[9] == "1";
                t.skipSize = sizeValue(w[10]);
            }
            out.push_back(std::move(t));
        }
        return out;
    }();
    return table;
}

std::vector<uint8_t> defaultSignatureFileBytes() {
    std::vector<uint8_t> out;
    // The uint8_t index counts from 0 and wraps after 256 records, giving the same low-8-bit
    // numbering that appendSignatureRecord uses.
    uint8_t index = 0;
    for (const auto& t : defaultSignatures()) {
        SignatureRecord r = recordFromType(t);
        r.index = index++;
        auto b = encodeRecord(r);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// Runs of blanks and tabs act as a single separator; an empty line, or one holding only blanks,
// gives no words.
std::vector<std::string> splitWords(const std::string& line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t')
            ++j;
        if (j > i)
            out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

} // namespace velmora::carve
