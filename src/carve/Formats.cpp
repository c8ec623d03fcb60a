/*
 * Walks files found by signature through their own formats to learn their exact lengths, and tests
 * whether a sector looks like text. walkFormat places a WalkSource over a PieceCache and
 * dispatches to one walker for each Format. The PieceCache reads aligned pieces of the volume into
 * a few reusable slots, turning sectors that cannot be read into zeros. The WalkSource restricts
 * reads to a range starting at the file's first byte and offers windows, typed loads and pattern
 * searches to the walkers, all in offsets relative to that start. Each walker returns a length,
 * optionally with a more precise extension and category, or nothing when the bytes do not hold
 * together as its format.
 */
#include "carve/Formats.h"

#include "disk/ByteSearch.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

namespace velmora::carve {

namespace {

// The first place of a pattern of at least two bytes: sixteen places at a time tested for its
// first two bytes, the rest compared where both match (a general search is several times
// slower on the compressed data a walker looks through for a marker).
const uint8_t* searchBytes(const uint8_t* h, size_t n, const uint8_t* p, size_t m) {
    // A pattern longer than the haystack cannot occur; the early return also keeps the tail call
    // from being given a pattern longer than its range.
    if (m > n)
        return nullptr;
    // i marks where the vector loop stopped, so the tail search at the end takes over from there;
    // without SSE2 it stays 0 and the tail search does the whole job.
    size_t i = 0;
#if defined(__SSE2__)
    // The pattern's first and second bytes are copied into all sixteen lanes, so callers must pass
    // at least two bytes (p[1] is read and m - 2 is taken).
    const __m128i first = _mm_set1_epi8(char(p[0])), second = _mm_set1_epi8(char(p[1]));
    // Places i..i+15 need bytes up to i+16, and a whole pattern from each: i + 15 + m <= n.
    for (; i + 15 + m <= n; i += 16) {
        // Lane k of a holds byte i+k and lane k of b holds byte i+k+1, so both comparisons hold at
        // lane k only where the first two pattern bytes start at i+k.
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + 1));
        // One bit per lane: bit k is set where place i+k is a candidate.
        unsigned hits =
            unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, second))));
        while (hits) {
            // ctz takes the lowest candidate first, so the first occurrence is the one returned.
            size_t k = i + size_t(__builtin_ctz(hits));
            // Bytes 0 and 1 are already known to match; the rest is compared from k+2. With m = 5
            // that is 3 bytes, ending at k+4, which the loop bound keeps below n.
            if (std::memcmp(h + k + 2, p + 2, m - 2) == 0)
                return h + k;
            // Clears the candidate just tested and moves on to the next one in this block.
            hits &= hits - 1;
        }
    }
#endif
    // The places the vector loop did not cover, from i to the end, including those too close to
    // the end for a 16-byte load.
    return static_cast<const uint8_t*>(findBytes(h + i, n - i, p, m));
}

} // namespace

// The piece size is rounded up to a whole number of 512-byte sectors, with at least one: 1000
// becomes 1024 and 0 becomes 512. At least two slots are kept, so a walker can alternate between
// two nearby pieces without rereading.
PieceCache::PieceCache(const VolumeView& view, size_t pieceBytes, size_t slots)
    : view_(view), length_(view.length()),
      pieceBytes_(std::max<size_t>((pieceBytes + 511) / 512 * 512, 512)), slots_(std::max<size_t>(slots, 2)) {}

const PieceCache::Piece& PieceCache::piece(uint64_t offset) {
    // Pieces are aligned to pieceBytes_: with 65536-byte pieces, offset 200000 lies in piece 3,
    // which covers 196608 to 262143.
    uint64_t index = offset / pieceBytes_;
    // Fast path: walkers mostly read close to their last read, so the slot returned last is tested
    // before the others.
    if (slots_[last_].index == index) {
        // clock_ grows on each use; the slot with the smallest stamp is the least recently used.
        slots_[last_].used = ++clock_;
        return slots_[last_].piece;
    }
    // The eviction victim is chosen during the same pass that searches the slots: the one with the
    // oldest stamp.
    size_t victim = 0;
    for (size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].index == index) {
            last_ = i;
            slots_[i].used = ++clock_;
            return slots_[i].piece;
        }
        if (slots_[i].used < slots_[victim].used)
            victim = i;
    }
    // The victim's buffer is reused, so a Piece returned earlier for this slot now sees the new
    // bytes; a returned piece stays valid only until a later call reuses its slot.
    Slot& s = slots_[victim];
    // The buffer is sized on the slot's first use, not in the constructor.
    if (s.bytes.size() != pieceBytes_)
        s.bytes.resize(pieceBytes_);
    uint64_t at = index * pieceBytes_;
    // The piece is clipped at the volume's end: with a 1000-byte volume and 512-byte pieces, piece
    // 1 starts at 512 and holds 488 bytes. A piece past the end holds none.
    size_t want = at < length_ ? size_t(std::min<uint64_t>(pieceBytes_, length_ - at)) : 0;
    uint64_t unreadable = 0;
    // One read for the whole piece is tried first; reading sector by sector happens only when that
    // read fails.
    if (want && !view_.read(at, s.bytes.data(), want)) {
        // Sector by sector: what can be read is kept, the rest is zeros.
        for (size_t off = 0; off < want; off += 512) {
            // The last sector can be short when the piece was clipped at the volume's end.
            size_t n = std::min<size_t>(512, want - off);
            if (!view_.read(at + off, s.bytes.data() + off, n)) {
                std::memset(s.bytes.data() + off, 0, n);
                // Zero-filled bytes are counted so the caller can report how much could not be
                // read.
                unreadable += n;
            }
        }
    }
    // Counts every byte asked of the volume for this piece, whether the read succeeded or not.
    bytesRead_ += want;
    s.index = index;
    s.used = ++clock_;
    // The piece's length is want, not the buffer size; buffer bytes beyond it may hold an older
    // piece's contents and are not part of this one.
    s.piece = Piece{s.bytes.data(), at, want, unreadable};
    // The next call tests this slot first.
    last_ = victim;
    return s.piece;
}

bool PieceCache::copy(uint64_t offset, void* destination, size_t n) {
    auto* d = static_cast<uint8_t*>(destination);
    while (n > 0) {
        // Past the volume's end the rest of the destination is zeroed and false is returned; bytes
        // already copied stay.
        if (offset >= length_) {
            std::memset(d, 0, n);
            return false;
        }
        // Each pass copies from a single piece. Since offset is below the volume length, the piece
        // holding it has at least one byte from offset on, so the loop always advances.
        const Piece& p = piece(offset);
        // The copy stops at the piece's end: for a piece at 512 of 512 bytes, offset 1000 and n =
        // 100 take 24 bytes now and the rest from the next piece.
        size_t take = std::min<size_t>(n, size_t(p.at + p.length - offset));
        std::memcpy(d, p.data + (offset - p.at), take);
        d += take;
        offset += take;
        n -= take;
    }
    return true;
}

// limit_ is clipped so the range never passes the volume's end; a start at or past the end gives
// an empty range, and every read in it then fails.
WalkSource::WalkSource(PieceCache& cache, uint64_t start, uint64_t limit)
    : cache_(cache), start_(start), limit_(start < cache.length() ? std::min(limit, cache.length() - start) : 0) {}

void WalkSource::fill(uint64_t offset) {
    // The piece is looked up by absolute position; everything WalkSource hands out is relative to
    // start_.
    const PieceCache::Piece& p = cache_.piece(start_ + offset);
    // The window is the part of the piece inside the range: with start 1000 and a piece at 512 of
    // 512 bytes, it covers absolute 1000 to 1023, which is relative 0 to 23.
    uint64_t from = std::max(p.at, start_);
    uint64_t to = std::min(p.at + p.length, start_ + limit_);
    window_ = p.data + (from - p.at);
    windowAt_ = from - start_;
    windowLen_ = size_t(to - from);
}

// Returns the bytes from offset to the end of the current window, not to the end of the range;
// callers loop, moving on by the size returned. The data stays valid only until a later call moves
// the window or the cache reuses the piece's slot.
Bytes WalkSource::span(uint64_t offset) {
    if (offset >= limit_)
        return {};
    // offset is compared with windowAt_ first, so the unsigned subtraction after it cannot wrap.
    if (offset < windowAt_ || offset - windowAt_ >= windowLen_)
        fill(offset);
    return Bytes(window_ + (offset - windowAt_), windowLen_ - size_t(offset - windowAt_));
}

bool WalkSource::read(uint64_t offset, void* destination, size_t n) {
    auto* d = static_cast<uint8_t*>(destination);
    // A range that has() rejects gives zeros and false, so callers that ignore the result still
    // read zeros rather than stale bytes.
    if (!has(offset, n)) {
        std::memset(d, 0, n);
        return false;
    }
    while (n > 0) {
        if (offset < windowAt_ || offset - windowAt_ >= windowLen_)
            fill(offset);
        // Copies up to the end of the current window; the next pass loads the window that follows.
        size_t take = std::min<size_t>(n, size_t(windowAt_ + windowLen_ - offset));
        std::memcpy(d, window_ + (offset - windowAt_), take);
        d += take;
        offset += take;
        n -= take;
    }
    return true;
}

// Each helper reads `width` bytes into a zeroed eight-byte buffer and decodes it with the matching
// byte-order function, so a field wholly or partly outside the range reads as 0.
#define VELMORA_LOADER(name, width)                                                                                    \
    uint64_t tmp_##name(WalkSource& s, uint64_t o) {                                                                   \
        uint8_t b[8] = {};                                                                                             \
        s.read(o, b, width);                                                                                           \
        return velmora::name(b);                                                                                       \
    }
namespace {
VELMORA_LOADER(le16, 2)
VELMORA_LOADER(le32, 4)
VELMORA_LOADER(le64, 8)
VELMORA_LOADER(be16, 2)
VELMORA_LOADER(be32, 4)
VELMORA_LOADER(be64, 8)
} // namespace
#undef VELMORA_LOADER
// The helpers return 64 bits; these methods narrow the result to the field's width.
uint16_t WalkSource::le16(uint64_t o) { return uint16_t(tmp_le16(*this, o)); }
uint32_t WalkSource::le32(uint64_t o) { return uint32_t(tmp_le32(*this, o)); }
uint64_t WalkSource::le64(uint64_t o) { return tmp_le64(*this, o); }
uint16_t WalkSource::be16(uint64_t o) { return uint16_t(tmp_be16(*this, o)); }
uint32_t WalkSource::be32(uint64_t o) { return uint32_t(tmp_be32(*this, o)); }
uint64_t WalkSource::be64(uint64_t o) { return tmp_be64(*this, o); }

std::optional<uint64_t> WalkSource::find(uint64_t from, uint64_t to, const void* pattern, size_t n) {
    // The search never passes the range's limit, whatever `to` the caller gives.
    to = std::min(to, limit_);
    // Patterns are limited to 16 bytes because the seam buffer below holds 32: a seam covers at
    // most n-1 bytes on each side, 30 bytes for n = 16.
    if (n == 0 || n > 16 || from >= to || to - from < n)
        return std::nullopt;
    const auto* pat = static_cast<const uint8_t*>(pattern);
    uint64_t at = from;
    // Each pass searches the current window, then the seam where a match could straddle it and the
    // next one.
    while (at + n <= to) {
        if (at < windowAt_ || at - windowAt_ >= windowLen_)
            fill(at);
        // The window end, clipped to the end of the search.
        uint64_t winEnd = std::min<uint64_t>(windowAt_ + windowLen_, to);
        const uint8_t* base = window_ + (at - windowAt_);
        size_t span = size_t(winEnd - at);
        if (span >= n) {
            // memchr handles single bytes; searchBytes needs at least two.
            const void* hit = n == 1 ? std::memchr(base, pat[0], span) : searchBytes(base, span, pat, n);
            if (hit)
                return at + uint64_t(static_cast<const uint8_t*>(hit) - base);
        }
        // The window reached the search's end, so nothing is left to search.
        if (winEnd >= to)
            return std::nullopt;
        if (n > 1) {
            // A pattern across two pieces: the end of this one and the start of the next.
            uint64_t s = winEnd - std::min<uint64_t>(n - 1, span);
            uint8_t joint[32];
            // For n = 5 and a window ending at 1000, s = 996 and up to 8 bytes are read (996 to
            // 1003), enough for every match starting at 996 to 999; matches starting at 1000 or
            // later are found by the next pass. The read is clipped at `to`.
            size_t m = size_t(std::min<uint64_t>(to - s, (winEnd - s) + n - 1));
            // read() may move the window to the next piece; the next pass starts at winEnd and
            // reloads it if needed.
            read(s, joint, m);
            if (const void* hit = findBytes(joint, m, pat, n))
                return s + uint64_t(static_cast<const uint8_t*>(hit) - joint);
        }
        // Continues from the first byte the window did not cover.
        at = winEnd;
    }
    return std::nullopt;
}

std::optional<uint64_t> WalkSource::findByte(uint64_t from, uint64_t to, uint8_t value) {
    return find(from, to, &value, 1);
}

namespace {

using Result = std::optional<WalkResult>;

Result done(uint64_t length, std::string ext = {}, std::string category = {}) {
    // A length of 0 is never reported: a walker that got nowhere reports no file.
    if (length == 0)
        return std::nullopt;
    return WalkResult{length, std::move(ext), std::move(category)};
}

// Segments up to the start of scan data, the scan data up to the next marker, again for
// every scan, until the end-of-image marker. An embedded thumbnail lies inside its APP1
// segment and so never ends the picture early.
Result walkJpeg(WalkSource& s) {
    // The file must open with the start-of-image marker.
    if (s.u8(0) != 0xFF || s.u8(1) != 0xD8)
        return std::nullopt;
    uint64_t pos = 2;
    // An end-of-image marker counts only after a frame header and a scan, so a bare header
    // followed by FF D9 is not taken for a picture.
    bool frame = false, scan = false;
    // The count bounds the walk, so a chain of tiny segments cannot keep it busy without end.
    for (int segments = 0; segments < 100000; ++segments) {
        if (s.u8(pos) != 0xFF)
            return std::nullopt;
        // Fill bytes: repeated FFs before a marker code are skipped, leaving pos on the last FF.
        while (s.u8(pos + 1) == 0xFF && s.has(pos + 1, 2))
            ++pos;
        uint8_t m = s.u8(pos + 1);
        // The marker's two bytes must lie in the range.
        if (!s.has(pos, 2))
            return std::nullopt;
        // End of image: the length includes the marker, so FF D9 at relative 5000 gives 5002.
        if (m == 0xD9)
            return (frame && scan) ? done(pos + 2) : std::nullopt;
        // Standalone markers carry no length and are stepped over; another start-of-image means
        // this is not one picture, and the walk ends without a result.
        if (m == 0x00 || (m >= 0xD0 && m <= 0xD8) || m == 0x01) {
            if (m == 0xD8)
                return std::nullopt;
            pos += 2;
            continue;
        }
        // Only certain segments may come first after FF D8 (application, quantisation, Huffman,
        // comment or frame segments), which weeds out random bytes that happen to follow the
        // signature.
        if (segments == 0 && !((m >= 0xE0 && m <= 0xEF) || m == 0xDB || m == 0xC4 || m == 0xFE ||
                               (m >= 0xC0 && m <= 0xCF)))
            return std::nullopt;
        // A segment's length is big-endian and counts its own two bytes but not the marker's.
        uint16_t len = s.be16(pos + 2);
        if (len < 2 || !s.has(pos + 2, len))
            return std::nullopt;
        // Of C0 to CF, C4, C8 and CC do not start a frame; the others are frame headers.
        if ((m >= 0xC0 && m <= 0xCF) && m != 0xC4 && m != 0xC8 && m != 0xCC)
            frame = true;
        // Steps past the marker and its segment; for a start-of-scan this is the scan header,
        // followed by entropy-coded data.
        pos += 2 + uint64_t(len);
        if (m != 0xDA)
            continue;
        // A scan before any frame header is not a valid picture.
        if (!frame)
            return std::nullopt;
        scan = true;
        // Entropy-coded data: 0xFF is followed by 0x00 (a stuffed byte) or a restart marker.
        for (;;) {
            // The entropy-coded data is not decoded; the search simply looks for the next FF,
            // which must have a byte after it within the range.
            auto ff = s.findByte(pos, s.limit(), 0xFF);
            if (!ff || !s.has(*ff, 2))
                return std::nullopt;
            uint8_t next = s.u8(*ff + 1);
            // Stuffed 00, restart markers and fill bytes keep the scan going. For FF FF only one
            // byte is taken, so the second FF is tested again together with what follows it.
            if (next == 0x00 || (next >= 0xD0 && next <= 0xD7) || next == 0xFF) {
                pos = *ff + (next == 0xFF ? 1 : 2);
                continue;
            }
            // Any other marker ends the scan; pos stays on its FF so the outer loop reads it,
            // whether it is the end of the image or, in a progressive picture, the next table or
            // scan.
            pos = *ff;
            break;
        }
    }
    return std::nullopt;
}

Result walkPng(WalkSource& s) {
    // The PNG file signature.
    static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    uint8_t head[8];
    if (!s.read(0, head, 8) || std::memcmp(head, sig, 8) != 0)
        return std::nullopt;
    uint64_t pos = 8;
    // The count bounds the walk on a long chain of empty chunks.
    for (int chunks = 0; chunks < 10000000; ++chunks) {
        uint32_t len = s.be32(pos);
        uint8_t type[4];
        // A chunk's data length must fit in 31 bits, as the PNG format requires.
        if (len > 0x7FFFFFFFu || !s.read(pos + 4, type, 4))
            return std::nullopt;
        // A chunk type must be four letters; anything else means the walk has left the file.
        for (uint8_t c : type)
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
                return std::nullopt;
        // The first chunk must be the image header.
        if (chunks == 0 && std::memcmp(type, "IHDR", 4) != 0)
            return std::nullopt;
        // A chunk takes 4 length bytes, 4 type bytes, its data and a 4-byte CRC, which is not
        // checked: the first chunk at 8 with 13 data bytes ends at 33.
        uint64_t next = pos + 12 + len;
        // The whole chunk must pass has() before the walk goes on.
        if (!s.has(0, next))
            return std::nullopt;
        // The end chunk ends the file, its CRC included.
        if (std::memcmp(type, "IEND", 4) == 0)
            return done(next);
        pos = next;
    }
    return std::nullopt;
}

// Sub-blocks: a size byte, that many bytes, until a size of 0. Returns the offset after them.
std::optional<uint64_t> skipSubBlocks(WalkSource& s, uint64_t pos) {
    for (;;) {
        // Each size byte must lie within the range.
        if (!s.has(pos, 1))
            return std::nullopt;
        uint8_t n = s.u8(pos);
        // A size byte of n covers itself and n data bytes: sizes 3 and then 0 starting at 100 end
        // at 105.
        pos += 1 + n;
        if (n == 0)
            return pos;
    }
}

Result walkGif(WalkSource& s) {
    uint8_t head[6];
    if (!s.read(0, head, 6) || (std::memcmp(head, "GIF87a", 6) != 0 && std::memcmp(head, "GIF89a", 6) != 0))
        return std::nullopt;
    // Packed fields of the screen descriptor: bit 7 says a global colour table follows and the low
    // three bits give its size.
    uint8_t flags = s.u8(10);
    // Six signature bytes and the seven-byte screen descriptor.
    uint64_t pos = 13;
    // The colour table holds 3 times 2^(size+1) bytes: a size field of 7 gives 768.
    if (flags & 0x80)
        pos += 3u << ((flags & 7) + 1);
    bool image = false;
    for (;;) {
        if (!s.has(pos, 1))
            return std::nullopt;
        uint8_t b = s.u8(pos);
        // The trailer byte ends the file and is included, but only after at least one image.
        if (b == 0x3B)
            return image ? done(pos + 1) : std::nullopt;
        // An extension: introducer, label, then sub-blocks.
        if (b == 0x21) {
            auto after = skipSubBlocks(s, pos + 2);
            if (!after)
                return std::nullopt;
            pos = *after;
        } else if (b == 0x2C) {
            // An image descriptor is ten bytes long, with its packed fields in the last one; a
            // local colour table may follow it.
            uint8_t f = s.u8(pos + 9);
            pos += 10;
            if (f & 0x80)
                pos += 3u << ((f & 7) + 1);
            // The LZW minimum code size that opens the image data; values outside 1 to 12 end the
            // walk.
            uint8_t codeSize = s.u8(pos);
            if (codeSize < 1 || codeSize > 12)
                return std::nullopt;
            auto after = skipSubBlocks(s, pos + 1);
            if (!after)
                return std::nullopt;
            pos = *after;
            image = true;
        } else {
            // Any other byte cannot start a GIF block, so the walk ends without a result.
            return std::nullopt;
        }
    }
}

Result walkBmp(WalkSource& s) {
    if (s.u8(0) != 'B' || s.u8(1) != 'M')
        return std::nullopt;
    // File size at offset 2, pixel data offset at 10 and information header size at 14.
    uint32_t size = s.le32(2), dataOffset = s.le32(10), dib = s.le32(14);
    // Information header sizes that are accepted.
    static const uint32_t dibSizes[] = {12, 40, 52, 56, 64, 108, 124};
    if (std::find(std::begin(dibSizes), std::end(dibSizes), dib) == std::end(dibSizes))
        return std::nullopt;
    // The reserved field must be zero, the pixels must start after the headers and before the
    // stated end, and the whole stated size must pass has().
    if (s.le32(6) != 0 || dataOffset < 14 + dib || dataOffset >= size || !s.has(0, size))
        return std::nullopt;
    // Headers of 40 bytes or more carry width, height, planes, bit depth and compression, which
    // are checked too.
    if (dib >= 40) {
        // Width and height are signed; a negative height stores rows from the top down.
        int32_t w = int32_t(s.le32(18)), h = int32_t(s.le32(22));
        uint16_t planes = s.le16(26), bpp = s.le16(28);
        if (w <= 0 || h == 0 || planes != 1 ||
            (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32))
            return std::nullopt;
        uint32_t compression = s.le32(30);
        if (compression == 0) {
            // Uncompressed rows: the pixels must fit in the file the header claims.
            uint64_t row = ((uint64_t(w) * bpp + 31) / 32) * 4;
            // Only the height's magnitude counts for the pixel size.
            uint64_t need = row * uint64_t(h < 0 ? -int64_t(h) : h);
            if (dataOffset + need > size)
                return std::nullopt;
        }
    }
    // The length is the size the header states; the checks above only make it believable.
    return done(size);
}

bool printableId(const uint8_t* id) {
    for (int i = 0; i < 4; ++i)
        if (id[i] < 0x20 || id[i] > 0x7E)
            return false;
    return true;
}

// RIFF: the outer size, checked by walking its chunks. AVI files above 1 GiB go on in
// further "RIFF....AVIX" lists, taken in as well.
Result walkRiff(WalkSource& s) {
    uint8_t head[12];
    // "RIFF", a 32-bit size, then a form type that must be four printable characters.
    if (!s.read(0, head, 12) || std::memcmp(head, "RIFF", 4) != 0 || !printableId(head + 8))
        return std::nullopt;
    // The size counts from after itself: a size of 100 gives an end at 108.
    uint64_t end = 8 + uint64_t(velmora::le32(head + 4));
    if (end < 12 || !s.has(0, end))
        return std::nullopt;
    uint64_t pos = 12;
    // Each chunk inside the form must have a printable id, or the outer size is not believed.
    while (pos + 8 <= end) {
        uint8_t id[4];
        s.read(pos, id, 4);
        if (!printableId(id))
            return std::nullopt;
        // Chunk data follows its 8-byte header.
        uint64_t next = pos + 8 + s.le32(pos + 4);
        // Chunks are padded to even length: a chunk at 12 with 5 data bytes ends at 25, then 26.
        next += next & 1;
        // One byte over the end is allowed because a last chunk's padding byte may be left out of
        // the outer size.
        if (next > end + 1)
            return std::nullopt;
        pos = next;
    }
    // An AVI may go on in further "RIFF ... AVIX" lists right after the first; each one that fits
    // extends the end.
    if (std::memcmp(head + 8, "AVI ", 4) == 0) {
        for (;;) {
            uint8_t more[12];
            if (!s.read(end, more, 12) || std::memcmp(more, "RIFF", 4) != 0 || std::memcmp(more + 8, "AVIX", 4) != 0)
                break;
            uint64_t next = end + 8 + velmora::le32(more + 4);
            if (!s.has(0, next))
                break;
            end = next;
        }
    }
    return done(end);
}

// Local headers (each with its data), the central directory and its end record. The first
// names tell office documents and e-books from plain archives.
Result walkZip(WalkSource& s) {
    uint64_t pos = 0;
    // Starts as a plain zip; the first entries may make it an office document or an e-book.
    std::string ext = "zip", category;
    int entries = 0;
    for (;; ++entries) {
        // Local file header signature; the first other value ends the entries, where the central
        // directory is expected.
        uint32_t sig = s.le32(pos);
        if (sig != 0x04034b50)
            break;
        uint64_t start = pos;
        // Field offsets follow the zip local file header layout.
        uint16_t flags = s.le16(pos + 6), method = s.le16(pos + 8);
        uint64_t csize = s.le32(pos + 18), usize = s.le32(pos + 22);
        uint16_t nameLen = s.le16(pos + 26), extraLen = s.le16(pos + 28);
        // The fixed header, the name and the extra field must fit in the range; an empty name ends
        // the walk.
        if (!s.has(pos, 30 + uint64_t(nameLen) + extraLen) || nameLen == 0)
            return std::nullopt;
        std::string name(nameLen, '\0');
        s.read(pos + 30, name.data(), nameLen);
        // Zip64 sizes live in the extra field.
        if (csize == 0xFFFFFFFF || usize == 0xFFFFFFFF) {
            // The zip64 extra field (id 1) lists the uncompressed and then the compressed size,
            // but only those that were all ones in the header.
            for (uint64_t e = pos + 30 + nameLen; e + 4 <= pos + 30 + nameLen + extraLen;) {
                uint16_t id = s.le16(e), len = s.le16(e + 2);
                if (id == 1) {
                    uint64_t q = e + 4;
                    if (usize == 0xFFFFFFFF)
                        usize = s.le64(q), q += 8;
                    if (csize == 0xFFFFFFFF)
                        csize = s.le64(q);
                    break;
                }
                e += 4 + uint64_t(len);
            }
        }
        if (entries == 0) {
            // OpenDocument and EPUB files open with a stored "mimetype" entry whose contents name
            // the document type.
            if (name == "mimetype" && method == 0 && csize < 100) {
                std::string mime(size_t(csize), '\0');
                s.read(pos + 30 + nameLen + extraLen, mime.data(), mime.size());
                if (mime == "application/vnd.oasis.opendocument.text")
                    ext = "odt";
                else if (mime == "application/vnd.oasis.opendocument.spreadsheet")
                    ext = "ods";
                else if (mime == "application/vnd.oasis.opendocument.presentation")
                    ext = "odp";
                else if (mime == "application/epub+zip")
                    ext = "epub";
            }
        }
        // Office Open XML is told by folder names; each entry is tested until one matches, after
        // which ext stays put.
        if (ext == "zip") {
            if (name.rfind("word/", 0) == 0)
                ext = "docx";
            else if (name.rfind("xl/", 0) == 0)
                ext = "xlsx";
            else if (name.rfind("ppt/", 0) == 0)
                ext = "pptx";
        }
        uint64_t data = pos + 30 + nameLen + extraLen;
        // With a data descriptor and no size in the header, the data's end is unknown; the next
        // header signature is searched for.
        if ((flags & 8) && csize == 0) {
            // Sizes follow the data: look for the next header (the descriptor comes before it).
            // One pass for whichever header comes first: searching for each to the limit
            // would read far past the archive for the one that never comes.
            uint64_t from = data;
            std::optional<uint64_t> next;
            // "PK" then the next two bytes: 03 04 for a local header, 01 02 for a central
            // directory header; any other hit is passed over.
            while (auto hit = s.find(from, s.limit(), "PK", 2)) {
                uint16_t kind = s.be16(*hit + 2);
                if (kind == 0x0304 || kind == 0x0102) {
                    next = hit;
                    break;
                }
                // Searching on from one byte past the false hit.
                from = *hit + 1;
            }
            if (!next)
                return std::nullopt;
            pos = *next;
        } else {
            pos = data + csize;
            if (flags & 8) {
                // Optional descriptor signature, CRC and sizes (32- or 64-bit).
                uint64_t d = pos + (s.le32(pos) == 0x08074b50 ? 4 : 0);
                uint32_t after32 = s.le32(d + 12), after64 = s.le32(d + 20);
                if (after32 == 0x04034b50 || after32 == 0x02014b50)
                    pos = d + 12;
                else if (after64 == 0x04034b50 || after64 == 0x02014b50)
                    pos = d + 20;
                else
                    pos = d + 12;
            }
        }
        // Each entry must end within the range and after where it began; an entry that does not
        // advance would loop forever.
        if (!s.has(0, pos) || pos <= start)
            return std::nullopt;
    }
    // Bytes that do not start with a local header are no zip.
    if (entries == 0)
        return std::nullopt;
    // Central directory.
    while (s.le32(pos) == 0x02014b50) {
        // A central directory header has 46 fixed bytes, then name, extra field and comment, whose
        // lengths are at 28, 30 and 32.
        uint64_t next = pos + 46 + uint64_t(s.le16(pos + 28)) + s.le16(pos + 30) + s.le16(pos + 32);
        if (!s.has(0, next))
            return std::nullopt;
        pos = next;
    }
    // The zip64 end record's size at 4 counts from after its 12-byte lead; the 20-byte zip64
    // locator may follow it.
    if (s.le32(pos) == 0x06064b50) {  // zip64 end record and locator
        uint64_t recordSize = s.le64(pos + 4);
        // A stated size beyond the range is rejected before pos is advanced by it.
        if (recordSize > s.limit())
            return std::nullopt;
        pos += 12 + recordSize;
        if (s.le32(pos) == 0x07064b50)
            pos += 20;
    }
    // The end of central directory record must be where the walk arrived.
    if (s.le32(pos) != 0x06054b50)
        return std::nullopt;
    // 22 fixed bytes plus the archive comment, whose length is at 20.
    uint64_t end = pos + 22 + s.le16(pos + 20);
    if (!s.has(0, end))
        return std::nullopt;
    // Only recognised document kinds get a category; a plain zip reports an empty extension and
    // category.
    if (ext != "zip")
        category = "Documents";
    return done(end, ext == "zip" ? std::string() : ext, category);
}

bool isDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// Up to the last "%%EOF" that is followed by more of the same document (an incremental
// update or the rest of a linearized file) or by nothing that belongs to it.
Result walkPdf(WalkSource& s) {
    uint8_t head[5];
    if (!s.read(0, head, 5) || std::memcmp(head, "%PDF-", 5) != 0)
        return std::nullopt;
    // Each search starts after the previous %%EOF, so the walk moves from one update to the next.
    uint64_t from = 5;
    std::optional<uint64_t> end;
    for (;;) {
        auto hit = s.find(from, s.limit(), "%%EOF", 5);
        if (!hit)
            break;
        // e is just past the marker; the line end after it is then taken in.
        uint64_t e = *hit + 5;
        // One line end: "\r\n", "\n" or "\r".
        if (s.has(e, 1) && s.u8(e) == '\r')
            ++e;
        if (s.has(e, 1) && s.u8(e) == '\n')
            ++e;
        // The latest %%EOF is the end so far; a later one found after more of the document
        // replaces it.
        end = e;
        // What follows: another object, a cross-reference section or a comment continue it.
        uint8_t peek[16] = {};
        // Sixteen bytes after the marker, zeros past the range.
        s.read(e, peek, sizeof peek);
        size_t i = 0;
        // Blank bytes before the next token are skipped.
        while (i < sizeof peek && (peek[i] == ' ' || peek[i] == '\r' || peek[i] == '\n'))
            ++i;
        bool more = false;
        if (i < sizeof peek) {
            // A cross-reference section continues the document; near the end of the peek only the
            // bytes left are compared.
            if (std::memcmp(peek + i, "xref", std::min<size_t>(4, sizeof peek - i)) == 0)
                more = true;
            else if (isDigit(peek[i])) {
                // Digits, a space and a digit, as in "12 0 obj", start another object.
                size_t j = i;
                while (j < sizeof peek && isDigit(peek[j]))
                    ++j;
                more = j < sizeof peek && peek[j] == ' ' && j + 1 < sizeof peek && isDigit(peek[j + 1]);
            }
        }
        // Anything else belongs to something else, so the walk ends at the last %%EOF.
        if (!more)
            break;
        from = e;
    }
    return end ? done(*end) : std::nullopt;
}

bool knownBox(const uint8_t* t) {
    // Top-level box types the walk accepts; any other type ends the walk at that box.
    static const char* boxes[] = {"ftyp", "moov", "mdat", "free", "skip", "wide", "udta", "uuid", "meta",
                                  "pdin", "moof", "mfra", "sidx", "styp", "emsg", "prft", "pnot", "junk",
                                  "ssix", "iinf", "iloc", "idat", "meco", "jumb", "PICT", "beam"};
    for (const char* b : boxes)
        if (std::memcmp(t, b, 4) == 0)
            return true;
    return false;
}

Result walkIsoMedia(WalkSource& s) {
    uint8_t head[12];
    // The file must open with an ftyp box, whose type is at offset 4.
    if (!s.read(0, head, 12) || std::memcmp(head + 4, "ftyp", 4) != 0)
        return std::nullopt;
    uint32_t ftypSize = velmora::be32(head);
    // The ftyp box must be between 12 and 4096 bytes.
    if (ftypSize < 12 || ftypSize > 4096)
        return std::nullopt;
    std::string ext, category;
    // The major brand picks the extension; other brands leave it empty for the caller.
    const uint8_t* brand = head + 8;
    if (std::memcmp(brand, "qt  ", 4) == 0)
        ext = "mov";
    else if (std::memcmp(brand, "M4A ", 4) == 0 || std::memcmp(brand, "M4B ", 4) == 0)
        ext = "m4a", category = "Audio";
    else if (std::memcmp(brand, "3gp", 3) == 0 || std::memcmp(brand, "3g2", 3) == 0)
        ext = "3gp";
    else if (std::memcmp(brand, "heic", 4) == 0 || std::memcmp(brand, "heix", 4) == 0 ||
             std::memcmp(brand, "mif1", 4) == 0)
        ext = "heic", category = "Images";
    else if (std::memcmp(brand, "avif", 4) == 0)
        ext = "avif", category = "Images";
    // The walk counts from offset 0, so the ftyp box is one of the boxes it adds up.
    uint64_t pos = 0;
    bool moov = false, meta = false;
    for (int boxes = 0; boxes < 1000000; ++boxes) {
        uint8_t b[16];
        // A box header that cannot be read ends the walk; the length is what was walked up to
        // there.
        if (!s.read(pos, b, 8))
            break;
        if (!knownBox(b + 4))
            break;
        uint64_t size = velmora::be32(b);
        // A size of 1 means a 64-bit size follows the type, and the box then has a 16-byte header
        // at least.
        if (size == 1) {
            if (!s.read(pos + 8, b + 8, 8))
                break;
            size = velmora::be64(b + 8);
            if (size < 16)
                break;
        } else if (size < 8) {
            break;  // 0: "to the end of the file", which nothing here can tell
        }
        // A box that does not fit in the range ends the walk at its start.
        if (!s.has(pos, size))
            break;
        // A movie needs a moov box; HEIF and AVIF images may have only meta.
        moov |= std::memcmp(b + 4, "moov", 4) == 0;
        meta |= std::memcmp(b + 4, "meta", 4) == 0;
        pos += size;
    }
    // A file with ftyp, meta and mdat of the image brands is kept; the same boxes with a movie
    // brand are not.
    if (!moov && !(meta && !category.empty() && category == "Images"))
        return std::nullopt;
    return done(pos, ext, category);
}

Result walkOgg(WalkSource& s) {
    uint64_t pos = 0;
    std::string ext, category;
    std::set<uint32_t> open;
    for (int pages = 0; pages < 100000000; ++pages) {
        uint8_t h[27];
        // A page header is 27 bytes: "OggS", version 0, then flags, position, serial, sequence,
        // CRC and segment count.
        if (!s.read(pos, h, 27) || std::memcmp(h, "OggS", 4) != 0 || h[4] != 0)
            break;
        // The segment count at 26 gives the size of the lacing table that follows.
        uint8_t segs = h[26];
        uint8_t table[255];
        if (!s.read(pos + 27, table, segs))
            break;
        uint64_t body = 0;
        // The page body is the sum of the lacing values: 255 and 10 give 265, so a page with those
        // two segments takes 27 + 2 + 265 = 294 bytes.
        for (int i = 0; i < segs; ++i)
            body += table[i];
        uint64_t len = 27 + uint64_t(segs) + body;
        if (!s.has(pos, len))
            break;
        // Each logical stream has its own serial number.
        uint32_t serial = velmora::le32(h + 14);
        if (pages == 0) {
            // The first page must have the beginning-of-stream flag.
            if (!(h[5] & 2))
                return std::nullopt;
            uint8_t first[8] = {};
            // The first packet's opening bytes tell the codec.
            s.read(pos + 27 + segs, first, 8);
            if (std::memcmp(first, "OpusHead", 8) == 0)
                ext = "opus";
            else if (std::memcmp(first, "\x80theora", 7) == 0)
                ext = "ogv", category = "Video";
        }
        // Streams open on their first page and close on the one flagged as the end of stream; the
        // file ends when none is left open.
        if (h[5] & 2)
            open.insert(serial);
        pos += len;
        if (h[5] & 4) {
            open.erase(serial);
            if (open.empty())
                break;  // every stream has ended
        }
    }
    // If the first page could not be read, pos is 0 and done reports no file.
    return done(pos, ext, category);
}

// Length of the MPEG audio frame whose header is `h`, 0 when it is not one.
uint32_t mpegFrameLength(uint32_t h) {
    // Eleven sync bits must all be set.
    if ((h & 0xFFE00000u) != 0xFFE00000u)
        return 0;
    // Version, layer, bitrate index, sampling index and padding bit, at the bit positions of the
    // MPEG audio frame header.
    int version = (h >> 19) & 3, layer = (h >> 17) & 3, br = (h >> 12) & 15, sr = (h >> 10) & 3, pad = (h >> 9) & 1;
    // Reserved version, layer, bitrate and sampling values are rejected; bitrate 0 (free format)
    // too, because its frame length cannot be computed.
    if (version == 1 || layer == 0 || br == 0 || br == 15 || sr == 3)
        return 0;
    static const int rates[4][3] = {{11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
    static const int v1[3][16] = {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
                                  {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
                                  {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}};
    static const int v2[3][16] = {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
                                  {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
                                  {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}};
    int l = 3 - layer;  // 0: layer I, 1: II, 2: III
    // Version 3 (MPEG-1) takes the first bitrate table, the others the second.
    int kbps = version == 3 ? v1[l][br] : v2[l][br];
    int rate = rates[version][sr];
    if (l == 0)
        return uint32_t((12 * kbps * 1000 / rate + pad) * 4);
    // Layer III outside MPEG-1 uses the factor 72.
    if (l == 2 && version != 3)
        return uint32_t(72 * kbps * 1000 / rate + pad);
    // MPEG-1 layer III at bitrate index 9 (128) and sampling index 0 (44100): 144 × 128000 / 44100
    // = 417 by integer division, 418 when padded.
    return uint32_t(144 * kbps * 1000 / rate + pad);
}

// Frames of one stream follow each other: each header gives the next one's place, and all
// agree on version, layer and sampling rate. Returns the offset after the last frame.
uint64_t mpegFrames(WalkSource& s, uint64_t pos, int& frames) {
    frames = 0;
    uint32_t first = 0;
    // Stops at the first place that is not a whole valid frame within the range.
    while (s.has(pos, 4)) {
        uint32_t h = s.be32(pos);
        uint32_t len = mpegFrameLength(h);
        if (len == 0 || !s.has(pos, len))
            break;
        // The mask keeps the sync, version, layer and sampling rate bits and leaves out
        // protection, bitrate and padding, which may vary from frame to frame.
        if (frames == 0)
            first = h;
        else if ((h & 0xFFFE0C00u) != (first & 0xFFFE0C00u))
            break;
        pos += len;
        ++frames;
    }
    // The offset after the last frame accepted; frames holds their count.
    return pos;
}

// With an ID3v2 tag, or a bare chain of frames (at least kMinFrames of them, so a frame sync
// in other bytes is no file); an ID3v1 tag after the last frame belongs to it.
Result walkMp3(WalkSource& s) {
    constexpr int kMinFrames = 6;
    uint8_t h[10];
    if (!s.read(0, h, 10))
        return std::nullopt;
    uint64_t pos = 0;
    bool tagged = std::memcmp(h, "ID3", 3) == 0;
    if (tagged) {
        // ID3v2 major version byte; 0xFF or above 4 rejects the tag.
        if (h[3] == 0xFF || h[3] > 4)
            return std::nullopt;
        // The tag size bytes are synchsafe: their top bits must be clear.
        for (int i = 6; i < 10; ++i)
            if (h[i] & 0x80)
                return std::nullopt;
        // Four 7-bit groups: 00 00 02 01 give 257, so the frames start at 267.
        pos = 10 + ((uint64_t(h[6]) << 21) | (uint64_t(h[7]) << 14) | (uint64_t(h[8]) << 7) | h[9]);
        // The footer flag adds a ten-byte footer after the tag.
        if (h[5] & 0x10)
            pos += 10;
        // Some writers pad after the tag.
        for (int i = 0; i < 65536 && s.has(pos, 4) && s.u8(pos) == 0; ++i)
            ++pos;
    }
    int frames = 0;
    pos = mpegFrames(s, pos, frames);
    // After a tag two frames suffice; without one, six are needed.
    if (frames < (tagged ? 2 : kMinFrames))
        return std::nullopt;
    // A 128-byte ID3v1 tag right after the last frame is part of the file.
    if (s.has(pos, 128) && s.u8(pos) == 'T' && s.u8(pos + 1) == 'A' && s.u8(pos + 2) == 'G')
        pos += 128;
    return done(pos);
}

Result walkSqlite(WalkSource& s) {
    uint8_t h[100];
    if (!s.read(0, h, 100) || std::memcmp(h, "SQLite format 3", 16) != 0)
        return std::nullopt;
    // Page size at 16, big-endian; the value 1 stands for 65536.
    uint32_t page = velmora::be16(h + 16);
    if (page == 1)
        page = 65536;
    // The page size must be a power of two of 512 or more.
    if (page < 512 || (page & (page - 1)) != 0)
        return std::nullopt;
    // The number of pages in the database, at 28.
    uint32_t pages = velmora::be32(h + 28);
    // The page count is only trusted when written by a version that keeps it (the two
    // counters agree).
    if (pages == 0 || velmora::be32(h + 24) != velmora::be32(h + 92))
        return std::nullopt;
    // 4096-byte pages and a count of 10 give 40960 bytes.
    uint64_t len = uint64_t(page) * pages;
    return s.has(0, len) ? done(len) : std::nullopt;
}

Result walkSevenZip(WalkSource& s) {
    uint8_t h[32];
    // The six-byte signature and major version 0.
    if (!s.read(0, h, 32) || std::memcmp(h, "7z\xBC\xAF\x27\x1C", 6) != 0 || h[6] != 0)
        return std::nullopt;
    // The offset and size of the next header, counted from the end of the 32-byte start header.
    uint64_t off = velmora::le64(h + 12), size = velmora::le64(h + 20);
    // Neither may exceed the range, which also keeps the sum below from overflowing.
    if (off > s.limit() || size > s.limit() || size == 0)
        return std::nullopt;
    // An offset of 1000 and a size of 50 give 32 + 1000 + 50 = 1082 bytes.
    uint64_t len = 32 + off + size;
    return s.has(0, len) ? done(len) : std::nullopt;
}

// gzip: the header, then the deflate stream inflated to its end (only a real stream gets
// there), then the CRC-32 and length of the inflated data, which must match.
Result walkGzip(WalkSource& s) {
    uint8_t h[10];
    // Magic bytes, deflate as method, and no reserved flag bits set.
    if (!s.read(0, h, 10) || h[0] != 0x1F || h[1] != 0x8B || h[2] != 8 || (h[3] & 0xE0) != 0)
        return std::nullopt;
    uint64_t pos = 10;
    // The extra field is prefixed with its 16-bit length.
    if (h[3] & 0x04)  // extra field
        pos += 2 + uint64_t(s.le16(pos));
    for (uint8_t flag : {uint8_t(0x08), uint8_t(0x10)}) {  // name, comment: zero-terminated
        if (!(h[3] & flag))
            continue;
        // The name and comment must each end within 65536 bytes.
        auto zero = s.findByte(pos, std::min<uint64_t>(s.limit(), pos + 65536), 0);
        if (!zero)
            return std::nullopt;
        pos = *zero + 1;
    }
    // An optional CRC-16 of the header.
    if (h[3] & 0x02)  // header CRC
        pos += 2;
    if (!s.has(pos, 1))
        return std::nullopt;

    z_stream z{};
    // Negative window bits: raw deflate data, as gzip stores it, without a zlib header.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
        return std::nullopt;
    // Inflating costs time in proportion to what comes out; a stream that inflates beyond this
    // is taken as far as it was read.
    constexpr uint64_t kMaxInflated = 1ull << 30;
    // The buffers are reused by each thread from one call to the next.
    static thread_local std::vector<uint8_t> in(64 * 1024), out(256 * 1024);
    uint32_t crc = uint32_t(crc32(0, nullptr, 0));
    uint64_t inflated = 0;
    int rc = Z_OK;
    while (rc == Z_OK) {
        if (z.avail_in == 0) {
            // Input is fed in chunks of up to 64 KiB, clipped at the range's end; an empty chunk
            // ends the loop.
            size_t n = size_t(std::min<uint64_t>(in.size(), s.limit() - std::min(s.limit(), pos)));
            if (n == 0 || !s.read(pos, in.data(), n))
                break;
            pos += n;
            z.next_in = in.data();
            z.avail_in = uInt(n);
        }
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        // Inflating goes on while zlib returns Z_OK; the stream's end or an error ends the loop.
        rc = inflate(&z, Z_NO_FLUSH);
        size_t made = out.size() - z.avail_out;
        // The CRC and length of what came out are kept for the trailer check.
        crc = uint32_t(crc32(crc, out.data(), uInt(made)));
        inflated += made;
        if (inflated > kMaxInflated) {
            // pos minus what zlib has not taken is the relative offset just past the input
            // consumed so far.
            uint64_t read = pos - z.avail_in;
            inflateEnd(&z);
            return done(read);
        }
    }
    // Input left unused after the stream's end lies after the deflate data; end is the first byte
    // after it.
    uint64_t end = pos - z.avail_in;
    inflateEnd(&z);
    if (rc != Z_STREAM_END || !s.has(end, 8))
        return std::nullopt;
    // The trailer holds the CRC-32 and the inflated length modulo 2^32; both must match.
    if (s.le32(end) != crc || s.le32(end + 4) != uint32_t(inflated))
        return std::nullopt;
    return done(end + 8);
}

// EBML: a variable-length integer; `unknown` is set for the all-ones size.
std::optional<uint64_t> vint(WalkSource& s, uint64_t pos, int& width, bool keepMarker, bool* unknown = nullptr) {
    uint8_t first = s.u8(pos);
    // A zero first byte would mean a width above eight bytes, which is not accepted.
    if (first == 0)
        return std::nullopt;
    width = 1;
    // The width is the position of the first set bit: 0x1A (0001 1010) gives 4 bytes.
    while (!(first & (0x80 >> (width - 1))))
        ++width;
    // IDs keep their marker bit, sizes drop it: the size byte 0x81 gives 1.
    uint64_t v = keepMarker ? first : (first & (0xFF >> width));
    // All value bits set means an unknown size.
    bool ones = (first & (0xFF >> width)) == (0xFF >> width);
    for (int i = 1; i < width; ++i) {
        uint8_t b = s.u8(pos + uint64_t(i));
        ones = ones && b == 0xFF;
        v = (v << 8) | b;
    }
    if (unknown)
        *unknown = ones;
    return v;
}

Result walkMatroska(WalkSource& s) {
    int w = 0;
    // The EBML header ID, four bytes with its marker.
    auto id = vint(s, 0, w, true);
    if (!id || *id != 0x1A45DFA3)
        return std::nullopt;
    int sw = 0;
    bool unknown = false;
    // The header's size follows the ID at offset 4; an unknown size or one above 4096 is rejected.
    auto headSize = vint(s, 4, sw, false, &unknown);
    if (!headSize || unknown || *headSize > 4096)
        return std::nullopt;
    // The offset just past the EBML header, where the Segment must start.
    uint64_t pos = 4 + uint64_t(sw) + *headSize;
    std::string ext;
    // A "webm" document type anywhere in the header names the extension.
    if (s.find(4, pos, "webm", 4))
        ext = "webm";
    // The Segment's ID.
    auto seg = vint(s, pos, w, true);
    if (!seg || *seg != 0x18538067)
        return std::nullopt;
    auto segSize = vint(s, pos + 4, sw, false, &unknown);
    if (!segSize || unknown)
        return std::nullopt;
    // The file ends where the Segment does; a Segment of unknown size is rejected because its end
    // cannot be known.
    uint64_t len = pos + 4 + uint64_t(sw) + *segSize;
    return s.has(0, len) ? done(len, ext) : std::nullopt;
}

// MPEG program stream: pack headers and packets, each with its length, to the end code.
Result walkMpeg(WalkSource& s) {
    uint64_t pos = 0;
    int packs = 0;
    for (int items = 0; items < 100000000; ++items) {
        uint8_t h[14];
        // Each item starts with the prefix 00 00 01 and a code byte.
        if (!s.read(pos, h, 6) || h[0] != 0 || h[1] != 0 || h[2] != 1)
            break;
        uint8_t code = h[3];
        // The program end code ends the stream and is included.
        if (code == 0xB9) {
            pos += 4;
            break;
        }
        if (code == 0xBA) {
            // An MPEG-2 pack header is 14 bytes plus the stuffing bytes counted in the low three
            // bits of its last byte.
            if ((h[4] & 0xC0) == 0x40) {  // MPEG-2
                if (!s.read(pos, h, 14))
                    break;
                pos += 14 + (h[13] & 7);
            } else if ((h[4] & 0xF0) == 0x20) {  // MPEG-1
                // An MPEG-1 pack header is 12 bytes.
                pos += 12;
            } else {
                break;
            }
            ++packs;
        } else if (code >= 0xBB) {
            pos += 6 + uint64_t(velmora::be16(h + 4));
        } else {
            break;
        }
        // An item that runs past the range rejects the stream.
        if (!s.has(0, pos))
            return std::nullopt;
    }
    // At least two pack headers are needed; a stream without an end code ends after its last whole
    // item.
    return packs >= 2 ? done(pos) : std::nullopt;
}

// TIFF: every image file directory, the data its entries point at, the strips and tiles.
Result walkTiff(WalkSource& s) {
    // The byte order comes from the first byte: 'I' for little-endian, anything else big-endian.
    bool le = s.u8(0) == 'I';
    auto r16 = [&](uint64_t o) { return le ? s.le16(o) : s.be16(o); };
    auto r32 = [&](uint64_t o) { return le ? s.le32(o) : s.be32(o); };
    // The format's number 42 follows the byte order mark.
    if (r16(2) != 42)
        return std::nullopt;
    // Bytes per value, indexed by field type; types outside the table are skipped.
    static const uint32_t typeBytes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
    uint64_t end = 8;
    // The first directory's offset is at 4; further directories are pushed as they are found.
    std::vector<uint32_t> queue{r32(4)};
    // Directories already visited are not walked again, so offsets that point back cannot loop.
    std::set<uint32_t> seen;
    int ifds = 0;
    size_t budget = 1u << 20;  // values read in all, so a hostile directory cannot take long
    while (!queue.empty() && ifds < 256) {
        uint32_t ifd = queue.back();
        queue.pop_back();
        // Offsets below 8 fall inside the header.
        if (ifd < 8 || !seen.insert(ifd).second)
            continue;
        uint16_t n = r16(ifd);
        // A damaged directory ends the walk; if some directory was already walked, the length
        // found so far is kept.
        if (n == 0 || n > 4096 || !s.has(ifd, 2 + 12u * n + 4))
            return ifds ? done(end) : std::nullopt;
        ++ifds;
        // A directory takes a 2-byte count, 12 bytes per entry and a 4-byte next offset.
        end = std::max<uint64_t>(end, ifd + 2 + 12u * n + 4);
        // Index 0 holds strips (tags 273, 279), index 1 tiles (324, 325).
        std::vector<uint64_t> offsets[2], counts[2];
        for (uint16_t i = 0; i < n; ++i) {
            uint64_t e = ifd + 2 + 12u * i;
            uint16_t tag = r16(e), type = r16(e + 2);
            uint32_t count = r32(e + 4);
            if (type == 0 || type >= std::size(typeBytes))
                continue;
            uint64_t bytes = uint64_t(count) * typeBytes[type];
            // Values of four bytes or fewer lie in the entry itself; larger ones sit at the offset
            // the entry holds.
            uint64_t valueAt = bytes > 4 ? r32(e + 8) : e + 8;
            if (bytes > 4) {
                // An entry pointing outside the range is skipped rather than failing the file.
                if (!s.has(valueAt, bytes))
                    continue;
                end = std::max(end, valueAt + bytes);
            }
            auto values = [&](std::vector<uint64_t>& out) {
                // Type 3 values are 16-bit, others read as 32-bit; each value read uses up the
                // shared budget.
                for (uint32_t k = 0; k < count && budget > 0; ++k, --budget)
                    out.push_back(type == 3 ? r16(valueAt + 2u * k) : r32(valueAt + 4u * k));
            };
            if (tag == 273 || tag == 324)
                values(offsets[tag == 324]);
            else if (tag == 279 || tag == 325)
                values(counts[tag == 325]);
            else if ((tag == 330 || tag == 34665 || tag == 34853) && (type == 4 || type == 13)) {
                std::vector<uint64_t> sub;
                values(sub);
                for (auto v : sub)
                    queue.push_back(uint32_t(v));
            }
        }
        // Each data piece's offset is paired with its byte count: a strip at 5000 with 2000 bytes
        // moves the end to 7000.
        for (int k = 0; k < 2; ++k)
            for (size_t i = 0; i < std::min(offsets[k].size(), counts[k].size()); ++i)
                if (s.has(offsets[k][i], counts[k][i]))
                    end = std::max(end, offsets[k][i] + counts[k][i]);
        // The link to the next directory follows the entries; 0 means none.
        uint32_t next = r32(ifd + 2 + 12u * n);
        if (next)
            queue.push_back(next);
    }
    if (!ifds)
        return std::nullopt;
    // Writers keep sizes even; a file ends on a word boundary.
    return done(end + (end & 1));
}

// Compound files: the last sector the allocation table uses.
Result walkOle(WalkSource& s) {
    uint8_t h[512];
    // The byte order mark at 28 must be FFFE.
    if (!s.read(0, h, 512) || velmora::le16(h + 28) != 0xFFFE)
        return std::nullopt;
    // The sector shift: 9 gives 512-byte sectors, 12 gives 4096.
    uint16_t shift = velmora::le16(h + 30);
    if (shift != 9 && shift != 12)
        return std::nullopt;
    uint64_t sector = 1u << shift;
    // The number of allocation table sectors, at 44; the header itself lists up to 109 of them,
    // starting at 76.
    uint32_t fatSectors = velmora::le32(h + 44);
    if (fatSectors == 0 || fatSectors > 109)  // larger files need the extra table chain
        return std::nullopt;
    int64_t last = -1;
    uint64_t perSector = sector / 4;
    for (uint32_t i = 0; i < fatSectors; ++i) {
        uint32_t fs = velmora::le32(h + 76 + 4 * i);
        // Sector n lies at (n + 1) × sector size, since the header takes the first sector's place.
        uint64_t at = (uint64_t(fs) + 1) * sector;
        if (!s.has(at, sector))
            return std::nullopt;
        for (uint64_t k = 0; k < perSector; ++k)
            if (s.le32(at + 4 * k) != 0xFFFFFFFFu)
                last = int64_t(i * perSector + k);
    }
    if (last < 0)
        return std::nullopt;
    // Sectors 0 to last plus the header: with 512-byte sectors and last = 9, the length is 11 ×
    // 512 = 5632.
    uint64_t len = (uint64_t(last) + 2) * sector;
    if (!s.has(0, len))
        return std::nullopt;
    // The first directory entries name the kind of document.
    std::string ext;
    // The first directory sector's number is at 48.
    uint64_t dir = (uint64_t(velmora::le32(h + 48)) + 1) * sector;
    // Up to eight 128-byte directory entries in that sector are looked at.
    for (uint64_t e = 0; e < std::min<uint64_t>(sector / 128, 8); ++e) {
        uint8_t name[64] = {};
        s.read(dir + e * 128, name, 64);
        std::string ascii;
        // Entry names are UTF-16LE; their low bytes give an ASCII name.
        for (int i = 0; i < 64 && name[i]; i += 2)
            ascii += char(name[i]);
        if (ascii == "WordDocument")
            ext = "doc";
        else if (ascii == "Workbook" || ascii == "Book")
            ext = "xls";
        else if (ascii == "PowerPoint Document")
            ext = "ppt";
        if (!ext.empty())
            break;
    }
    return done(len, ext);
}

// Photoshop documents: the header, three length-prefixed sections, then the merged image,
// raw or run-length coded (a table of row lengths, then the rows).
Result walkPsd(WalkSource& s) {
    uint8_t h[26];
    if (!s.read(0, h, 26) || std::memcmp(h, "8BPS", 4) != 0)
        return std::nullopt;
    // Version at 4, channels at 12, height at 14, width at 18 and depth at 22, all big-endian.
    uint16_t version = velmora::be16(h + 4), channels = velmora::be16(h + 12), depth = velmora::be16(h + 22);
    uint32_t height = velmora::be32(h + 14), width = velmora::be32(h + 18);
    // Version 2 is the large document format, which widens some lengths.
    bool big = version == 2;
    if ((version != 1 && !big) || channels == 0 || channels > 56 || height == 0 || width == 0 ||
        (depth != 1 && depth != 8 && depth != 16 && depth != 32) || height > 300000 || width > 300000)
        return std::nullopt;
    uint64_t pos = 26;
    // Colour mode data, image resources and layer and mask information, each prefixed with its
    // length; the third has an 8-byte length in the large format.
    for (int section = 0; section < 3; ++section) {
        uint64_t len = (big && section == 2) ? s.be64(pos) : s.be32(pos);
        pos += ((big && section == 2) ? 8 : 4);
        if (len > s.limit() || !s.has(pos, len))
            return std::nullopt;
        pos += len;
    }
    // The merged image's compression: 0 raw, 1 run-length.
    uint16_t compression = s.be16(pos);
    pos += 2;
    uint64_t rows = uint64_t(channels) * height;
    if (compression == 0) {
        // Raw: each row of each channel takes whole bytes: 3 channels, 100 high and 100 wide at 8
        // bits give 300 rows of 100 bytes.
        pos += rows * ((uint64_t(width) * depth + 7) / 8);
    } else if (compression == 1) {
        // Run-length: a table of row byte counts, 2 bytes each (4 in the large format), then the
        // rows, whose lengths are added up.
        unsigned entry = big ? 4 : 2;
        uint64_t table = pos;
        pos += rows * entry;
        if (!s.has(0, pos))
            return std::nullopt;
        for (uint64_t r = 0; r < rows; ++r)
            pos += big ? s.be32(table + 4 * r) : s.be16(table + 2 * r);
    } else {
        return std::nullopt;
    }
    return s.has(0, pos) ? done(pos) : std::nullopt;
}

// Netpbm pictures: the header gives width, height and depth, so the length is exact. The
// plain (text) kinds end after their last sample.
Result walkPnm(WalkSource& s) {
    uint8_t magic[2];
    // Magic numbers P1 to P7.
    if (!s.read(0, magic, 2) || magic[0] != 'P' || magic[1] < '1' || magic[1] > '7')
        return std::nullopt;
    int kind = magic[1] - '0';
    // Indexed by the digit: P1 and P4 are bitmaps, P2 and P5 grey, P3 and P6 colour, P7 arbitrary.
    static const char* exts[] = {"", "pbm", "pgm", "ppm", "pbm", "pgm", "ppm", "pam"};
    uint64_t pos = 2;
    auto space = [](uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    // Whitespace and comments, then a decimal number of at most 9 digits.
    auto number = [&](uint64_t& out) {
        // The guard bounds how many blanks and comments are passed over before a number.
        for (int guard = 0; guard < 4096; ++guard) {
            if (!s.has(pos, 1))
                return false;
            uint8_t c = s.u8(pos);
            if (c == '#') {
                auto eol = s.findByte(pos, pos + 4096, '\n');
                if (!eol)
                    return false;
                pos = *eol + 1;
            } else if (space(c)) {
                ++pos;
            } else {
                break;
            }
        }
        out = 0;
        int digits = 0;
        // Reading stops at ten digits, and a tenth digit makes the number fail.
        while (s.has(pos, 1) && isDigit(s.u8(pos)) && digits < 10) {
            out = out * 10 + (s.u8(pos) - '0');
            ++pos;
            ++digits;
        }
        return digits > 0 && digits < 10;
    };
    // P3 and P6 have three samples a pixel, the others one; bitmaps have no maximum value, so 1
    // stands.
    uint64_t width = 0, height = 0, depth = kind == 3 || kind == 6 ? 3 : 1, maxval = 1;
    // P7: the magic must be followed by a line feed, then "KEY value" lines.
    if (kind == 7) {
        // "WIDTH n", "HEIGHT n", "DEPTH n", "MAXVAL n", "TUPLTYPE t" lines up to "ENDHDR".
        if (s.u8(2) != '\n')
            return std::nullopt;
        pos = 3;
        depth = 0;
        maxval = 0;
        for (int lines = 0; lines < 64; ++lines) {
            auto eol = s.findByte(pos, pos + 256, '\n');
            if (!eol)
                return std::nullopt;
            std::string line(size_t(*eol - pos), '\0');
            s.read(pos, line.data(), line.size());
            pos = *eol + 1;
            if (line == "ENDHDR")
                break;
            // Accepts "KEY value" with one space and parses the value as decimal.
            auto value = [&](const char* key, uint64_t& out) {
                size_t n = std::strlen(key);
                if (line.compare(0, n, key) != 0 || line.size() <= n || line[n] != ' ')
                    return false;
                out = std::strtoull(line.c_str() + n + 1, nullptr, 10);
                return true;
            };
            if (!(value("WIDTH", width) || value("HEIGHT", height) || value("DEPTH", depth) ||
                  value("MAXVAL", maxval) || line.rfind("TUPLTYPE", 0) == 0 || (!line.empty() && line[0] == '#')))
                return std::nullopt;
            // A header without ENDHDR within 64 lines is rejected.
            if (lines == 63)
                return std::nullopt;
        }
        if (depth == 0 || depth > 16)
            return std::nullopt;
    } else {
        // The magic must be followed by blank space.
        if (!space(s.u8(2)))
            return std::nullopt;
        // Bitmaps (P1, P4) have no maximum value field.
        if (!number(width) || !number(height) || (kind != 1 && kind != 4 && !number(maxval)))
            return std::nullopt;
        // One whitespace byte ends the header of the raw kinds.
        if (!s.has(pos, 1) || !space(s.u8(pos)))
            return std::nullopt;
        // The single blank byte that ends a raw header is stepped over; the raster follows it.
        ++pos;
    }
    if (width == 0 || height == 0 || width > (1u << 20) || height > (1u << 20) || maxval == 0 || maxval > 65535)
        return std::nullopt;
    // Samples above 255 take two bytes.
    uint64_t sampleBytes = maxval < 256 ? 1 : 2;
    if (kind >= 4) {
        // P4 packs eight pixels a byte; the others take width × depth × sample bytes: P6 at 640 ×
        // 480 with maximum 255 has 1920-byte rows, 921600 bytes after the header.
        uint64_t row = kind == 4 ? (width + 7) / 8 : width * depth * sampleBytes;
        uint64_t len = pos + row * height;
        return s.has(0, len) ? done(len, exts[kind]) : std::nullopt;
    }
    // Plain: count the samples (a plain bitmap's may stand without spaces between them).
    uint64_t samples = width * height * depth;
    // Each sample needs at least one byte, so more samples than the range can hold cannot fit.
    if (samples > s.limit())
        return std::nullopt;
    --pos;  // the whitespace after the header may be the only one before the first sample
    for (uint64_t i = 0; i < samples; ++i) {
        if (kind == 1) {
            // A plain bitmap's samples are single 0 or 1 characters, possibly with no blanks
            // between them.
            for (;;) {
                if (!s.has(pos, 1))
                    return std::nullopt;
                uint8_t c = s.u8(pos);
                if (c == '0' || c == '1')
                    break;
                if (c == '#') {
                    auto eol = s.findByte(pos, pos + 4096, '\n');
                    if (!eol)
                        return std::nullopt;
                    // pos lands on the line feed; the ++pos below steps past it.
                    pos = *eol;
                } else if (!space(c)) {
                    return std::nullopt;
                }
                ++pos;
            }
            ++pos;
        } else {
            uint64_t v = 0;
            // number() passes blanks and comments itself, and each value must not exceed the
            // maximum.
            if (!number(v) || v > maxval)
                return std::nullopt;
        }
    }
    // Blanks and the line end after the last sample belong to the picture.
    uint64_t after = pos;
    // Up to 70 blanks after the last sample are taken in if a line end follows them.
    while (after - pos < 70 && s.has(after, 1) && (s.u8(after) == ' ' || s.u8(after) == '\t'))
        ++after;
    if (s.has(after, 1) && s.u8(after) == '\n')
        pos = after + 1;
    else if (s.has(after, 2) && s.u8(after) == '\r' && s.u8(after + 1) == '\n')
        pos = after + 2;
    return done(pos, exts[kind]);
}

// Rich text: groups in braces, escaped braces and binary runs (\binN) skipped, to the brace
// that closes the first group, and one line end after it.
Result walkRtf(WalkSource& s) {
    uint8_t head[6];
    if (!s.read(0, head, 6) || std::memcmp(head, "{\\rtf", 5) != 0)
        return std::nullopt;
    // depth counts open braces; the first byte, "{", makes it 1.
    uint64_t depth = 0, pos = 0;
    while (s.has(pos, 1)) {
        uint8_t c = s.u8(pos++);
        if (c == '{') {
            ++depth;
        } else if (c == '}') {
            // The brace that closes the outer group ends the document.
            if (--depth == 0)
                break;
        } else if (c == '\\') {
            if (!s.has(pos, 1))
                return std::nullopt;
            uint8_t n = s.u8(pos);
            if (!((n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z'))) {
                ++pos;  // a control symbol: "\{", "\}", "\\", "\'" ...
                continue;
            }
            char word[34] = {};
            size_t len = 0;
            // Control words are letters, at most 32 of them.
            while (s.has(pos, 1) && len < 32 && ((s.u8(pos) >= 'a' && s.u8(pos) <= 'z') || (s.u8(pos) >= 'A' && s.u8(pos) <= 'Z')))
                word[len++] = char(s.u8(pos++));
            // An optional signed numeric parameter of up to 12 digits.
            bool negative = s.has(pos, 1) && s.u8(pos) == '-';
            if (negative)
                ++pos;
            uint64_t param = 0;
            int digits = 0;
            while (s.has(pos, 1) && isDigit(s.u8(pos)) && digits < 12) {
                param = param * 10 + (s.u8(pos++) - '0');
                ++digits;
            }
            // One space after a control word is its delimiter.
            if (s.has(pos, 1) && s.u8(pos) == ' ')
                ++pos;
            // \binN is followed by N raw bytes, skipped so braces in them do not count.
            if (std::strcmp(word, "bin") == 0 && !negative) {
                if (!s.has(pos, param))
                    return std::nullopt;
                pos += param;
            }
        } else if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            return std::nullopt;  // no text: not rich text either
        }
        if (depth == 0)
            return std::nullopt;
    }
    // The range ended with groups still open.
    if (depth != 0)
        return std::nullopt;
    // One line end after the closing brace belongs to the file.
    if (s.has(pos, 2) && s.u8(pos) == '\r' && s.u8(pos + 1) == '\n')
        pos += 2;
    else if (s.has(pos, 1) && (s.u8(pos) == '\n' || s.u8(pos) == '\r'))
        ++pos;
    return done(pos);
}

// What a "#!" line runs, as the extension of the script.
std::string scriptExtension(const std::string& line) {
    const std::vector<std::string> words = splitWords(line);
    std::string prog;
    for (size_t k = 0; k < words.size(); ++k) {
        // Only the part after the last slash counts: "/usr/bin/env" gives "env".
        std::string w = words[k].substr(words[k].rfind('/') == std::string::npos ? 0 : words[k].rfind('/') + 1);
        // "#!/usr/bin/env python3" names its program in the second word.
        if (k == 0 && w == "env")
            continue;
        // Options such as "-e" are passed over.
        if (!w.empty() && w[0] == '-')
            continue;
        prog = w;
        break;
    }
    static const std::pair<const char*, const char*> known[] = {
        {"bash", "sh"}, {"dash", "sh"}, {"zsh", "sh"}, {"ksh", "sh"}, {"mksh", "sh"}, {"ash", "sh"}, {"sh", "sh"},
        {"python", "py"}, {"perl", "pl"}, {"ruby", "rb"}, {"node", "js"}, {"php", "php"}, {"lua", "lua"},
        {"tclsh", "tcl"}, {"gawk", "awk"}, {"mawk", "awk"}, {"awk", "awk"},
    };
    // Prefix matches let "python3" count as python and "bash5" as bash; the first entry that
    // matches wins.
    for (const auto& [name, ext] : known)
        if (prog.rfind(name, 0) == 0)
            return ext;
    // Programs not in the list give plain text.
    return "txt";
}

// Text bytes: printable ASCII, tab, line ends, form feed, and whole UTF-8 sequences. Reads
// from `pos` until the first byte that is not text; `need` carries an open sequence.
struct TextScan {
    uint64_t end = 0;       // first byte that is not text
    uint64_t lastLine = 0;  // after the last '\n' before it (0: none)
};

// The run of plain text and line feeds at the start of d[0, n), in whole pieces of 16 bytes
// (the caller tests what follows a byte at a time); `lineEnd` gets the offset just past the
// run's last line feed where it has one. Texts are long, and a test a byte is the cost of
// carving them.
size_t plainTextPieces(const uint8_t* d, size_t n, size_t& lineEnd) {
    size_t i = 0;
#if defined(__SSE2__)
    // Subtracting 0x20 maps 0x20 to 0x7E onto 0 to 0x5E and sends smaller bytes to high values, so
    // one unsigned minimum tests the range.
    const __m128i space = _mm_set1_epi8(0x20), span = _mm_set1_epi8(0x7E - 0x20);
    const __m128i tab = _mm_set1_epi8('\t'), lf = _mm_set1_epi8('\n'), ff = _mm_set1_epi8('\f'),
                  cr = _mm_set1_epi8('\r');
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
        const __m128i w = _mm_sub_epi8(v, space);
        const __m128i nl = _mm_cmpeq_epi8(v, lf);
        __m128i ok = _mm_cmpeq_epi8(_mm_min_epu8(w, span), w);  // 0x20..0x7E
        ok = _mm_or_si128(ok, _mm_or_si128(nl, _mm_cmpeq_epi8(v, tab)));
        ok = _mm_or_si128(ok, _mm_or_si128(_mm_cmpeq_epi8(v, ff), _mm_cmpeq_epi8(v, cr)));
        // A block with any byte that is not plain text or a line feed stops the run before that
        // block.
        if (_mm_movemask_epi8(ok) != 0xFFFF)
            break;
        if (const unsigned lines = unsigned(_mm_movemask_epi8(nl)))
            lineEnd = i + 32 - size_t(__builtin_clz(lines));
    }
#else
    (void)d, (void)n, (void)lineEnd;
#endif
    // Always a multiple of 16, and 0 without SSE2.
    return i;
}

// Printable ASCII, tab, carriage return and form feed: text bytes that need no more thought.
constexpr std::array<bool, 256> kPlainText = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x7F; ++c)
        t[size_t(c)] = true;
    // Line feed is left out so the byte loop stops at it and can note where the line ends.
    t['\t'] = t['\r'] = t['\f'] = true;
    return t;
}();

TextScan scanText(WalkSource& s, uint64_t pos) {
    TextScan r;
    // need is how many continuation bytes are still expected; sequence is where the open UTF-8
    // sequence began.
    int need = 0;
    uint64_t sequence = pos;
    for (;;) {
        Bytes b = s.span(pos);
        if (b.empty()) {
            // At the range's end an unfinished sequence is not text: the end goes back to its
            // first byte.
            r.end = need ? sequence : pos;
            return r;
        }
        size_t i = 0;
        for (; i < b.size(); ++i) {
            // Runs of plain text at one test a byte: texts are long and this is their scan.
            if (!need) {
                size_t lineEnd = 0;
                // A vector run, then plain text a byte at a time up to the first byte that needs
                // more thought.
                const size_t run = plainTextPieces(b.data() + i, b.size() - i, lineEnd);
                if (lineEnd)
                    r.lastLine = pos + i + lineEnd;
                i += run;
                while (i < b.size() && kPlainText[b[i]])
                    ++i;
                // The window holds nothing else; the next one is loaded.
                if (i == b.size())
                    break;
            }
            uint8_t c = b[i];
            if (need) {
                // Continuation bytes have 10 as their top bits.
                if ((c & 0xC0) == 0x80) {
                    --need;
                    continue;
                }
                // A broken sequence: the text ends before its first byte.
                r.end = sequence;
                return r;
            }
            if (c == '\n') {
                r.lastLine = pos + i + 1;
                continue;
            }
            // Lead bytes C2 to F4 start sequences; E2, for example, wants two more bytes.
            if (c >= 0xC2 && c <= 0xF4) {
                need = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
                sequence = pos + i;
                continue;
            }
            // A control byte or a byte that cannot start UTF-8 ends the text.
            r.end = pos + i;
            return r;
        }
        // need and sequence carry over, so a sequence split between windows is still checked.
        pos += b.size();
    }
}

// Scripts ("#!" and a path on the first line) and plain text: text up to the first byte that
// is not. Fewer than 8 text bytes after the last line end, followed by a byte that is not zero,
// are taken for what lay after the file (its sector's slack), not for a last line.
Result walkText(WalkSource& s) {
    uint8_t head[2];
    if (!s.read(0, head, 2))
        return std::nullopt;
    std::string ext = "txt";
    if (head[0] == '#' && head[1] == '!') {
        // A script's interpreter line must end within the first 256 bytes.
        auto eol = s.findByte(2, 256, '\n');
        if (!eol)
            return std::nullopt;
        std::string line(size_t(*eol - 2), '\0');
        s.read(2, line.data(), line.size());
        size_t i = line.find_first_not_of(" \t");
        // The interpreter must be given as an absolute path.
        if (i == std::string::npos || line[i] != '/')
            return std::nullopt;
        // Control bytes other than tab and carriage return in the line mean it is no script.
        for (char c : line)
            if (uint8_t(c) < 0x20 && c != '\t' && c != '\r')
                return std::nullopt;
        ext = scriptExtension(line);
    }
    TextScan t = scanText(s, 0);
    // At least 2 bytes; plain text also needs 512 unless it runs to the end of the range.
    if (t.end < 2 || (ext == "txt" && t.end < 512 && t.end < s.limit()))
        return std::nullopt;
    uint64_t end = t.end;
    // With the last line end at 1000, text to 1005 and a nonzero byte at 1005, the file is cut
    // back to 1000.
    if (t.lastLine > 0 && end > t.lastLine && end - t.lastLine < 8 && s.has(end, 1) && s.u8(end) != 0)
        end = t.lastLine;
    if (ext == "txt") {
        // The first bytes name a markup file.
        uint8_t peek[16] = {};
        // Only bytes of the file are read; the rest of the peek stays zero.
        s.read(0, peek, std::min<uint64_t>(sizeof peek, end));
        // A UTF-8 byte order mark is skipped before the markup test.
        size_t i = (peek[0] == 0xEF && peek[1] == 0xBB && peek[2] == 0xBF) ? 3 : 0;
        // Lower-cased so "<!DOCTYPE HTML" and "<html" match alike.
        std::string start(reinterpret_cast<const char*>(peek + i), sizeof peek - i);
        for (auto& c : start)
            c = char(std::tolower(uint8_t(c)));
        if (start.rfind("<?xml", 0) == 0)
            ext = "xml";
        else if (start.rfind("<!doctype html", 0) == 0 || start.rfind("<html", 0) == 0)
            ext = "html";
    }
    return done(end, ext);
}

// FLAC: metadata blocks, then frames. A frame's length is only known by reading its
// subframes to the end (residuals in Rice codes), and its CRC-16 then proves it.
uint8_t crc8(const uint8_t* p, size_t n) {
    // CRC-8 with polynomial 0x07, most significant bit first, starting at 0, as the FLAC frame
    // header uses.
    uint8_t c = 0;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k)
            c = uint8_t((c & 0x80) ? (c << 1) ^ 0x07 : c << 1);
    }
    return c;
}

// CRC-16 (polynomial 0x8005, most significant bit first), eight bytes at a time: table k
// gives a byte's share when k more bytes follow it.
uint16_t crc16Update(uint16_t c, Bytes b) {
    static const auto tables = [] {
        std::array<std::array<uint16_t, 256>, 8> t{};
        for (int i = 0; i < 256; ++i) {
            uint16_t v = uint16_t(i << 8);
            for (int k = 0; k < 8; ++k)
                v = uint16_t((v & 0x8000) ? (v << 1) ^ 0x8005 : v << 1);
            // Table 0: a byte's CRC share when no more bytes follow it.
            t[0][size_t(i)] = v;
        }
        for (size_t k = 1; k < 8; ++k)
            for (size_t i = 0; i < 256; ++i)
                t[k][i] = uint16_t((t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 8]);
        return t;
    }();
    const uint8_t* p = b.data();
    size_t n = b.size();
    for (; n >= 8; p += 8, n -= 8) {
        // The CRC's 16 bits combine with the first two bytes; the other six bytes index their
        // tables directly.
        uint16_t x = uint16_t(c ^ (p[0] << 8 | p[1]));
        c = uint16_t(tables[7][x >> 8] ^ tables[6][x & 0xFF] ^ tables[5][p[2]] ^ tables[4][p[3]] ^ tables[3][p[4]] ^
                     tables[2][p[5]] ^ tables[1][p[6]] ^ tables[0][p[7]]);
    }
    for (; n > 0; ++p, --n)
        c = uint16_t((c << 8) ^ tables[0][((c >> 8) ^ *p) & 0xFF]);
    return c;
}

struct BitReader {
    WalkSource& s;
    // The next byte to load, as an offset relative to the range's start.
    uint64_t byte;
    // Bits still to hand out, most significant first.
    uint64_t cache = 0;
    // How many bits of the cache are valid.
    int count = 0;

    // Bytes past the limit read as zeros; past() tells whether any bit of them was taken.
    void refill() {
        while (count <= 56) {
            uint64_t b = s.has(byte, 1) ? s.u8(byte) : 0;
            ++byte;
            // Each byte goes below the bits already held; the loop stops once more than 56 bits
            // are held, so any later byte still fits.
            cache |= b << (56 - count);
            count += 8;
        }
    }
    // Callers take at most 32 bits at once; a refill leaves at least 57.
    uint32_t get(int n) {
        // A zero count is answered here because shifting by 64 bits is undefined.
        if (n == 0)
            return 0;
        if (count < n)
            refill();
        // The top n bits of the cache.
        uint32_t v = uint32_t(cache >> (64 - n));
        cache <<= n;
        count -= n;
        return v;
    }
    void skip(uint64_t n) {
        while (n > 32) {
            get(32);
            n -= 32;
        }
        get(int(n));
    }
    // Zeros before the next one bit.
    bool unary(uint32_t& zeros) {
        zeros = 0;
        for (;;) {
            if (count == 0)
                refill();
            // All zeros and already more than eight bytes past the range: no one bit will come.
            if (cache == 0 && byte > s.limit() + 8)
                return false;
            // Every valid bit is zero; they are counted and the cache refilled.
            if (cache == 0) {
                zeros += uint32_t(count);
                count = 0;
                // A run of more than 2^24 zeros is taken as damage.
                if (zeros > (1u << 24))
                    return false;
                continue;
            }
            int lz = __builtin_clzll(cache);
            if (lz >= count) {
                zeros += uint32_t(count);
                cache = 0;
                count = 0;
                continue;
            }
            zeros += uint32_t(lz);
            // A full cache whose one bit is its last: a shift by 64 would leave it in place.
            cache = lz + 1 < 64 ? cache << (lz + 1) : 0;
            count -= lz + 1;
            return true;
        }
    }
    // Bits taken so far, counted from the range's start.
    uint64_t bitPosition() const { return byte * 8 - uint64_t(count); }
    // True once any bit past the range has been taken.
    bool past() const { return bitPosition() > s.limit() * 8; }
};

// Values from the stream information block that every frame must agree with.
struct FlacInfo {
    uint32_t bps = 0;
    uint32_t channels = 0;
    uint32_t maxBlock = 0;
};

bool flacResidual(BitReader& r, uint32_t blockSize, uint32_t order) {
    // Method 0 has 4-bit Rice parameters, method 1 5-bit ones; anything else is rejected.
    uint32_t method = r.get(2);
    if (method > 1)
        return false;
    int paramBits = method == 0 ? 4 : 5;
    uint32_t escape = method == 0 ? 15 : 31;
    uint32_t partitionOrder = r.get(4);
    uint32_t partitions = 1u << partitionOrder;
    // Partitions must divide the block evenly and the first must hold the warm-up samples: block
    // 4096 at partition order 4 gives 16 partitions of 256 samples, the first of them 256 minus
    // the predictor order.
    if (blockSize % partitions != 0 || (blockSize >> partitionOrder) < order)
        return false;
    for (uint32_t p = 0; p < partitions; ++p) {
        uint32_t samples = (blockSize >> partitionOrder) - (p == 0 ? order : 0);
        uint32_t param = r.get(paramBits);
        // The escape code: samples stored raw, each in the width given by the next 5 bits.
        if (param == escape) {
            r.skip(uint64_t(r.get(5)) * samples);
            continue;
        }
        for (uint32_t i = 0; i < samples; ++i) {
            // Each residual is a unary quotient followed by `param` low bits.
            uint32_t zeros;
            if (!r.unary(zeros))
                return false;
            r.get(int(param));
        }
        // Stops once the frame has run past the range.
        if (r.past())
            return false;
    }
    return !r.past();
}

bool flacSubframe(BitReader& r, uint32_t blockSize, uint32_t bps) {
    // The padding bit must be zero.
    if (r.get(1) != 0)
        return false;
    uint32_t type = r.get(6);
    // Wasted bits: their count minus one in unary; they narrow every sample.
    if (r.get(1)) {
        uint32_t wasted;
        if (!r.unary(wasted) || wasted + 1 >= bps)
            return false;
        bps -= wasted + 1;
    }
    // Constant: one sample.
    if (type == 0) {
        r.skip(bps);
    } else if (type == 1) {
        r.skip(uint64_t(bps) * blockSize);
    } else if (type >= 8 && type <= 12) {
        uint32_t order = type - 8;
        r.skip(uint64_t(order) * bps);
        return flacResidual(r, blockSize, order);
    } else if (type >= 32) {
        uint32_t order = type - 31;
        r.skip(uint64_t(order) * bps);
        uint32_t precision = r.get(4);
        if (precision == 15)
            return false;
        r.get(5);
        r.skip(uint64_t(order) * (precision + 1));
        return flacResidual(r, blockSize, order);
    } else {
        return false;
    }
    return !r.past();
}

// A frame header at `pos` whose CRC-8 holds: its length, block size, channel assignment and
// sample depth; 0 when there is none.
struct FlacHeader {
    // The header's length including its CRC-8.
    size_t length = 0;
    uint32_t blockSize = 0, channelCode = 0, bps = 0;
};

FlacHeader flacHeader(WalkSource& s, uint64_t pos, const FlacInfo& info) {
    uint8_t h[16];
    // Sync bits 0xFFF8 and the blocking strategy bit.
    if (!s.read(pos, h, 5) || h[0] != 0xFF || (h[1] & 0xFE) != 0xF8)
        return {};
    uint32_t sizeCode = h[2] >> 4, rateCode = h[2] & 15, channelCode = h[3] >> 4, bpsCode = (h[3] >> 1) & 7;
    // Reserved codes for block size, rate, channels and sample size, and the reserved bit, all
    // reject the header.
    if (sizeCode == 0 || rateCode == 15 || channelCode > 10 || bpsCode == 3 || (h[3] & 1))
        return {};
    // The frame or sample number, UTF-8 coded (1 to 7 bytes).
    uint8_t lead = h[4];
    // The length of the coded number, from its lead byte; continuation bytes are checked below.
    int extra = lead < 0x80 ? 0 : lead >= 0xFE ? 6 : lead >= 0xFC ? 5 : lead >= 0xF8 ? 4 : lead >= 0xF0 ? 3
              : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : -1;
    if (extra < 0 || lead == 0xFF)
        return {};
    size_t n = 5 + size_t(extra);
    size_t sizeBytes = sizeCode == 6 ? 1 : sizeCode == 7 ? 2 : 0;
    size_t rateBytes = rateCode == 12 ? 1 : (rateCode == 13 || rateCode == 14) ? 2 : 0;
    // Read again with the coded number, block size and rate extras and the CRC-8 byte.
    if (!s.read(pos, h, n + sizeBytes + rateBytes + 1))
        return {};
    for (int i = 0; i < extra; ++i)
        if ((h[5 + i] & 0xC0) != 0x80)
            return {};
    FlacHeader r;
    // From the code: 3 gives 576 << 1 = 1152, 12 gives 256 << 4 = 4096.
    r.blockSize = sizeCode == 1 ? 192 : sizeCode <= 5 ? 576u << (sizeCode - 2) : sizeCode >= 8 ? 256u << (sizeCode - 8) : 0;
    if (sizeCode == 6)
        r.blockSize = h[n] + 1u;
    else if (sizeCode == 7)
        r.blockSize = (uint32_t(h[n]) << 8 | h[n + 1]) + 1u;
    n += sizeBytes + rateBytes;
    // The CRC-8 covers every header byte before it.
    if (crc8(h, n) != h[n])
        return {};
    static const uint32_t depths[] = {0, 8, 12, 0, 16, 20, 24, 32};
    r.bps = bpsCode == 0 ? info.bps : depths[bpsCode];
    // Codes 8 to 10 are stereo decorrelation modes with two channels.
    uint32_t channels = channelCode <= 7 ? channelCode + 1 : 2;
    if (r.bps == 0 || channels != info.channels)
        return {};
    r.channelCode = channelCode;
    // The CRC byte is part of the header's length.
    r.length = n + 1;
    return r;
}

// One frame at `pos`: its length (0 when there is none) and its number of samples. A frame
// that is not the last ends where the next begins, found by its sync code, its header's CRC-8
// and the CRC-16 over the frame (which, its own stored CRC included, comes to 0); the last
// one, or one not followed by another, is read through its subframes.
uint64_t flacFrame(WalkSource& s, uint64_t pos, const FlacInfo& info, bool last, uint32_t& samples) {
    FlacHeader h = flacHeader(s, pos, info);
    if (h.length == 0)
        return 0;
    samples = h.blockSize;
    // The second header byte (F8 or F9) carries the blocking strategy, which the next frame must
    // repeat.
    uint8_t strategy = s.u8(pos + 1);
    if (!last) {
        // A frame of more than 16 MiB is not searched for further.
        constexpr uint64_t kMaxFrame = 16u << 20;
        uint16_t crc = 0;
        uint64_t at = pos;
        uint64_t stop = std::min(s.limit(), pos + kMaxFrame);
        while (at < stop) {
            Bytes b = s.span(at);
            b = b.first(size_t(std::min<uint64_t>(b.size(), stop - at)));
            if (b.empty())
                break;
            // The header bytes enter the CRC; candidates are looked for only after them.
            size_t from = at == pos ? h.length : 0;
            crc = crc16Update(crc, b.first(from));
            for (size_t i = from; i < b.size();) {
                // Jumps to the next FF, adding the bytes before it to the CRC.
                const void* ff = std::memchr(b.data() + i, 0xFF, b.size() - i);
                size_t k = ff ? size_t(static_cast<const uint8_t*>(ff) - b.data()) : b.size();
                crc = crc16Update(crc, b.subspan(i, k - i));
                if (k == b.size())
                    break;
                uint64_t c = at + k;
                // The CRC of all bytes before the candidate is 0 only where the frame ends with
                // its own stored CRC-16; a valid header there confirms it.
                if (crc == 0 && s.u8(c + 1) == strategy && flacHeader(s, c, info).length)
                    return c - pos;
                b = s.span(at);  // the look at the next header may have moved the window
                b = b.first(size_t(std::min<uint64_t>(b.size(), stop - at)));
                // The FF itself joins the CRC before the search goes on.
                crc = crc16Update(crc, b.subspan(k, 1));
                i = k + 1;
            }
            at += b.size();
        }
    }
    // The last frame, or one whose end was not found, is decoded through its subframes.
    BitReader r{s, pos + h.length};
    for (uint32_t c = 0; c < (h.channelCode <= 7 ? h.channelCode + 1 : 2u); ++c) {
        uint32_t code = h.channelCode;
        // The side channel needs one more bit: the second channel for codes 8 and 10, the first
        // for code 9.
        bool side = (code == 8 && c == 1) || (code == 9 && c == 0) || (code == 10 && c == 1);
        if (!flacSubframe(r, h.blockSize, h.bps + (side ? 1 : 0)))
            return 0;
    }
    // Rounded up to a whole byte, plus the 2-byte CRC-16.
    uint64_t end = (r.bitPosition() + 7) / 8 + 2;
    if (!s.has(pos, end - pos))
        return 0;
    uint16_t crc = 0;
    for (uint64_t at = pos; at < end;) {
        Bytes b = s.span(at);
        b = b.first(size_t(std::min<uint64_t>(b.size(), end - at)));
        crc = crc16Update(crc, b);
        at += b.size();
    }
    // The CRC over the frame and its stored CRC must come to 0.
    return crc == 0 ? end - pos : 0;
}

Result walkFlac(WalkSource& s) {
    uint8_t head[4];
    if (!s.read(0, head, 4) || std::memcmp(head, "fLaC", 4) != 0)
        return std::nullopt;
    uint64_t pos = 4;
    FlacInfo info;
    uint64_t total = 0;
    for (int blocks = 0;; ++blocks) {
        uint8_t b[4];
        if (!s.read(pos, b, 4) || blocks > 10000)
            return std::nullopt;
        // A block header: the last-block flag in bit 7, a 7-bit type and a 24-bit length.
        uint32_t type = b[0] & 0x7F, len = uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
        // The first block must be the 34-byte stream information; type 127 is invalid.
        if (type == 127 || (blocks == 0 && (type != 0 || len != 34)))
            return std::nullopt;
        if (type == 0) {
            uint8_t si[34];
            if (!s.read(pos + 4, si, 34))
                return std::nullopt;
            // Block sizes at 0 and 2, a 20-bit rate, 3 bits of channels minus one, 5 bits of
            // sample size minus one and a 36-bit sample total.
            uint32_t minBlock = velmora::be16(si), maxBlock = velmora::be16(si + 2);
            uint32_t rate = (uint32_t(si[10]) << 12) | (uint32_t(si[11]) << 4) | (si[12] >> 4);
            info.channels = ((si[12] >> 1) & 7) + 1u;
            info.bps = (((si[12] & 1u) << 4) | (si[13] >> 4)) + 1u;
            total = (uint64_t(si[13] & 15) << 32) | velmora::be32(si + 14);
            if (minBlock < 16 || maxBlock < minBlock || rate == 0 || info.bps < 4)
                return std::nullopt;
            info.maxBlock = maxBlock;
        }
        pos += 4 + uint64_t(len);
        if (!s.has(0, pos))
            return std::nullopt;
        // The last metadata block is followed by the frames.
        if (b[0] & 0x80)
            break;
    }
    uint64_t samples = 0;
    int frames = 0;
    // Frames until the total is reached; with a total of 0 (unknown), until a frame fails.
    while (total == 0 || samples < total) {
        uint32_t n = 0;
        // When the samples left fit in one largest block, the frame is taken as the last and
        // decoded.
        bool last = total != 0 && samples + info.maxBlock >= total;
        uint64_t len = flacFrame(s, pos, info, last, n);
        if (len == 0)
            break;
        pos += len;
        samples += n;
        ++frames;
    }
    if (frames == 0)
        return std::nullopt;
    return done(pos);
}

// GIMP images: the header, the image's properties, then pointers to layers and channels;
// each has properties and a hierarchy of levels of 64x64 tiles. The file ends where the
// furthest structure or tile does; a tile's length is known by decoding it (RLE or zlib).
Result walkXcf(WalkSource& s) {
    uint8_t h[14];
    if (!s.read(0, h, 14) || std::memcmp(h, "gimp xcf ", 9) != 0 || h[13] != 0)
        return std::nullopt;
    int version = 0;
    // "file" is version 0; "vNNN" gives the version number.
    if (std::memcmp(h + 9, "file", 4) == 0)
        version = 0;
    else if (h[9] == 'v' && isDigit(h[10]) && isDigit(h[11]) && isDigit(h[12]))
        version = (h[10] - '0') * 100 + (h[11] - '0') * 10 + (h[12] - '0');
    else
        return std::nullopt;
    bool wide = version >= 11;  // 64-bit pointers
    // Width, height and base type follow the 14-byte magic.
    uint32_t width = s.be32(14), height = s.be32(18), base = s.be32(22);
    if (width == 0 || height == 0 || width > 524288 || height > 524288 || base > 2)
        return std::nullopt;
    // A precision field follows from version 4.
    uint64_t pos = 14 + 12 + (version >= 4 ? 4 : 0);
    uint64_t end = pos;
    // Set by the image's compression property and used by every tile.
    int compression = 0;
    size_t budget = 1u << 20;  // structures visited in all
    auto ptr = [&](uint64_t at) -> uint64_t { return wide ? s.be64(at) : s.be32(at); };
    unsigned ptrBytes = wide ? 8 : 4;
    auto note = [&](uint64_t e) { end = std::max(end, e); };
    // A property list; false when damaged.
    auto properties = [&](uint64_t& at, bool image) {
        // The count bounds a list whose end marker never comes.
        for (int n = 0; n < 100000; ++n) {
            if (!s.has(at, 8))
                return false;
            uint32_t type = s.be32(at), len = s.be32(at + 4);
            if (type == 1 && image) {  // colour map: old writers stored a wrong length
                len = 4 + 3 * s.be32(at + 8);
            }
            if (!s.has(at + 8, len))
                return false;
            if (type == 17 && image && len >= 1)
                compression = s.u8(at + 8);
            at += 8 + uint64_t(len);
            note(at);
            // Property type 0 ends the list.
            if (type == 0)
                return true;
        }
        return false;
    };
    if (!properties(pos, true) || compression > 2)
        return std::nullopt;
    // Reads a list of pointers ended by 0, noting the end marker's end.
    auto pointerList = [&](uint64_t& at, std::vector<uint64_t>& out) {
        for (size_t n = 0; n < 65536; ++n) {
            if (!s.has(at, ptrBytes))
                return false;
            uint64_t p = ptr(at);
            at += ptrBytes;
            if (p == 0) {
                note(at);
                return true;
            }
            // A pointer outside the range rejects the file.
            if (p >= s.limit())
                return false;
            out.push_back(p);
        }
        return false;
    };
    std::vector<uint64_t> layers, channels;
    if (!pointerList(pos, layers) || !pointerList(pos, channels) || layers.empty())
        return std::nullopt;
    // A tile of `pixels` pixels of `bpp` bytes at `at`: where its data ends.
    auto tileEnd = [&](uint64_t at, uint64_t pixels, uint32_t bpp) -> std::optional<uint64_t> {
        // Uncompressed: bpp bytes a pixel.
        if (compression == 0)
            return at + pixels * bpp;
        // Run-length, one plane per byte of the pixel: codes 0 to 126 repeat one byte c+1 times,
        // 127 gives a 16-bit run of one byte, 128 a 16-bit count of literal bytes, and higher
        // codes 256 - c literal bytes; c = 200 gives 56 literals and moves past 57 bytes.
        if (compression == 1) {
            for (uint32_t plane = 0; plane < bpp; ++plane) {
                uint64_t made = 0;
                while (made < pixels) {
                    if (!s.has(at, 1))
                        return std::nullopt;
                    uint8_t c = s.u8(at);
                    uint64_t run;
                    if (c <= 126)
                        run = c + 1u, at += 2;
                    else if (c == 127)
                        run = s.be16(at + 1), at += 4;
                    else if (c == 128)
                        run = s.be16(at + 1), at += 3 + run;
                    else
                        run = 256u - c, at += 1 + run;
                    made += run;
                }
                // A plane must decode to exactly the tile's pixels.
                if (made != pixels)
                    return std::nullopt;
            }
            return at;
        }
        // zlib: inflated to the stream's end, with the output thrown away; the end is the first
        // byte after the stream.
        z_stream z{};
        if (inflateInit(&z) != Z_OK)
            return std::nullopt;
        static thread_local std::vector<uint8_t> out(64 * 64 * 16);
        uint64_t in = at;
        int rc = Z_OK;
        while (rc == Z_OK) {
            if (z.avail_in == 0) {
                Bytes b = s.span(in);
                if (b.empty())
                    break;
                b = b.first(std::min<size_t>(b.size(), 1u << 16));
                z.next_in = const_cast<uint8_t*>(b.data());
                z.avail_in = uInt(b.size());
                in += b.size();
            }
            z.next_out = out.data();
            z.avail_out = uInt(out.size());
            rc = inflate(&z, Z_NO_FLUSH);
        }
        uint64_t e = in - z.avail_in;
        inflateEnd(&z);
        if (rc != Z_STREAM_END)
            return std::nullopt;
        return e;
    };
    auto level = [&](uint64_t at, uint32_t bpp) {
        if (!s.has(at, 8) || budget == 0)
            return false;
        --budget;
        uint64_t w = s.be32(at), hgt = s.be32(at + 4);
        if (w == 0 || hgt == 0 || w > 524288 || hgt > 524288)
            return false;
        uint64_t p = at + 8;
        std::vector<uint64_t> tiles;
        if (!pointerList(p, tiles))
            return false;
        // Tiles run row by row: 100 × 70 pixels take 2 × 2 tiles, the last one 36 × 6.
        uint64_t across = (w + 63) / 64, down = (hgt + 63) / 64;
        if (!tiles.empty() && tiles.size() != across * down)
            return false;
        for (size_t i = 0; i < tiles.size(); ++i) {
            uint64_t tw = std::min<uint64_t>(64, w - (i % across) * 64), th = std::min<uint64_t>(64, hgt - (i / across) * 64);
            // Tiles lie one after another: only the last one's length needs decoding.
            if (i + 1 < tiles.size() && tiles[i + 1] > tiles[i]) {
                // The next tile's start bounds this tile, so no decoding is needed.
                note(tiles[i + 1]);
                continue;
            }
            auto e = tileEnd(tiles[i], tw * th, bpp);
            if (!e || !s.has(0, *e))
                return false;
            note(*e);
        }
        return true;
    };
    auto hierarchy = [&](uint64_t at) {
        if (!s.has(at, 12))
            return false;
        // Bytes a pixel, after the hierarchy's width and height.
        uint32_t bpp = s.be32(at + 8);
        if (bpp == 0 || bpp > 16)
            return false;
        uint64_t p = at + 12;
        std::vector<uint64_t> levels;
        if (!pointerList(p, levels) || levels.empty())
            return false;
        if (!level(levels[0], bpp))
            return false;
        // Only the first level holds tiles; the others are width, height and a 32-bit zero,
        // even where pointers are 64 bits wide.
        for (size_t i = 1; i < levels.size(); ++i) {
            if (!s.has(levels[i], 12) || s.be32(levels[i] + 8) != 0)
                return false;
            note(levels[i] + 12);
        }
        return true;
    };
    auto nameAndProperties = [&](uint64_t& p) {
        uint32_t n = s.be32(p);
        if (n > 65536)
            return false;
        p += 4 + uint64_t(n);
        return properties(p, false);
    };
    // A layer: width, height and type (12 bytes), name, properties, then pointers to its hierarchy
    // and mask.
    for (uint64_t l : layers) {
        if (budget-- == 0)
            return std::nullopt;
        uint64_t p = l + 12;
        if (!nameAndProperties(p) || !s.has(p, 2 * ptrBytes))
            return std::nullopt;
        uint64_t hptr = ptr(p), mptr = ptr(p + ptrBytes);
        note(p + 2 * ptrBytes);
        if (!hptr || !hierarchy(hptr))
            return std::nullopt;
        // A layer mask is walked like a channel.
        if (mptr)
            channels.push_back(mptr);
    }
    for (uint64_t c : channels) {
        if (budget-- == 0)
            return std::nullopt;
        // A channel: width and height (8 bytes), name, properties, then its hierarchy pointer.
        uint64_t p = c + 8;
        if (!nameAndProperties(p) || !s.has(p, ptrBytes))
            return std::nullopt;
        uint64_t hptr = ptr(p);
        note(p + ptrBytes);
        if (!hptr || !hierarchy(hptr))
            return std::nullopt;
    }
    return s.has(0, end) ? done(end) : std::nullopt;
}

} // namespace

std::optional<WalkResult> walkFormat(Format format, const VolumeView& view, uint64_t start, uint64_t limit) {
    // A single walk gets its own two-slot cache; callers walking many files pass a shared cache to
    // the other overload.
    PieceCache cache(view, kWalkPieceBytes, 2);
    return walkFormat(format, cache, start, limit);
}

std::optional<WalkResult> walkFormat(Format format, PieceCache& cache, uint64_t start, uint64_t limit) {
    // Offsets inside the walk are relative to start, so each walker's result is the file's length.
    WalkSource s(cache, start, limit);
    switch (format) {
    case Format::Jpeg: return walkJpeg(s);
    case Format::Png: return walkPng(s);
    case Format::Gif: return walkGif(s);
    case Format::Bmp: return walkBmp(s);
    case Format::Riff: return walkRiff(s);
    case Format::Zip: return walkZip(s);
    case Format::Pdf: return walkPdf(s);
    case Format::IsoMedia: return walkIsoMedia(s);
    case Format::Ogg: return walkOgg(s);
    case Format::Mp3: return walkMp3(s);
    case Format::Sqlite: return walkSqlite(s);
    case Format::SevenZip: return walkSevenZip(s);
    case Format::Tiff: return walkTiff(s);
    case Format::Matroska: return walkMatroska(s);
    case Format::Mpeg: return walkMpeg(s);
    case Format::Ole: return walkOle(s);
    case Format::Psd: return walkPsd(s);
    case Format::Gzip: return walkGzip(s);
    case Format::Flac: return walkFlac(s);
    case Format::Pnm: return walkPnm(s);
    case Format::Xcf: return walkXcf(s);
    case Format::Rtf: return walkRtf(s);
    case Format::Text: return walkText(s);
    case Format::None: break;
    }
    // Format::None, or a value not listed, walks nothing.
    return std::nullopt;
}

// The extensions each walker can give its files besides its type's own.
const std::vector<std::string>& formatExtensions(Format format) {
    static const std::vector<std::string> none;
    static const std::vector<std::string> zip = {"docx", "xlsx", "pptx", "odt", "ods", "odp", "epub"};
    static const std::vector<std::string> iso = {"mov", "m4a", "3gp", "heic", "avif"};
    static const std::vector<std::string> ogg = {"opus", "ogv"};
    static const std::vector<std::string> ole = {"doc", "xls", "ppt"};
    static const std::vector<std::string> mkv = {"webm"};
    static const std::vector<std::string> pnm = {"ppm", "pgm", "pbm", "pam"};
    static const std::vector<std::string> text = {"txt", "sh", "py", "pl", "rb", "js", "php", "lua", "tcl", "awk",
                                                  "xml", "html"};
    switch (format) {
    case Format::Zip: return zip;
    case Format::IsoMedia: return iso;
    case Format::Ogg: return ogg;
    case Format::Ole: return ole;
    case Format::Matroska: return mkv;
    case Format::Pnm: return pnm;
    case Format::Text: return text;
    default: return none;
    }
}

const uint8_t kNeverText[256] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0x00
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x20
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x40
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,  // 0x60
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x80
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xA0
    1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xC0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0xE0
};

bool isTextSector(const uint8_t* data, size_t n) {
    int need = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!need) {
            size_t lineEnd = 0;
            // A vector run of plain text and line feeds first.
            i += plainTextPieces(data + i, n - i, lineEnd);
            if (i == n)
                break;
        }
        uint8_t c = data[i];
        if (need) {
            // Continuation bytes have 10 as their top bits.
            if ((c & 0xC0) != 0x80)
                return false;
            --need;
        } else if (c >= 0xC2 && c <= 0xF4) {
            need = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
        } else if (!((c >= 0x20 && c < 0x7F) || c == '\n' || c == '\t' || c == '\r' || c == '\f')) {
            return false;
        }
    }
    return n > 0;  // a sequence cut by the sector's end may go on in the next
}

} // namespace velmora::carve
