// Walkers that follow a file format's own structure from its first byte to find where the
// file really ends, and reject starts that only look like one.
#pragma once

#include "carve/Signature.h"
#include "disk/VolumeView.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora::carve {

struct WalkResult {
    uint64_t length = 0;
    std::string extension;  // empty: the type's own
    std::string category;   // empty: the type's own
};

// Pieces of a volume, read once and shared by the main pass and the walkers: the last few
// used stay, so a walker's reads and the main pass that goes on after the walked file never
// read a piece twice. Unreadable sectors are zeros, counted per piece.
class PieceCache {
public:
    struct Piece {
        const uint8_t* data = nullptr;
        uint64_t at = 0;          // first byte within the view
        size_t length = 0;
        uint64_t unreadable = 0;  // bytes of it that could not be read
    };
    // `pieceBytes` is rounded up to whole sectors.
    PieceCache(const VolumeView& view, size_t pieceBytes, size_t slots = 4);
    uint64_t length() const { return length_; }
    size_t pieceBytes() const { return pieceBytes_; }
    // Bytes read from the view in all.
    uint64_t bytesRead() const { return bytesRead_; }
    // The piece holding `offset` (below length()); the reference holds until the next call.
    const Piece& piece(uint64_t offset);
    // `n` bytes at `offset`; past the end they are zeros and the result is false.
    bool copy(uint64_t offset, void* destination, size_t n);

private:
    struct Slot {
        std::vector<uint8_t> bytes;
        Piece piece;
        uint64_t index = UINT64_MAX;
        uint64_t used = 0;
    };
    const VolumeView& view_;
    uint64_t length_;
    size_t pieceBytes_;
    std::vector<Slot> slots_;
    size_t last_ = 0;
    uint64_t clock_ = 0;
    uint64_t bytesRead_ = 0;
};

// Reads of a walker go through this: bounded to [start, start + limit) of the view, served by
// the shared pieces. Past the limit every read fails, so a walker that has not found its end
// by the type's size limit reads no further.
class WalkSource {
public:
    WalkSource(PieceCache& cache, uint64_t start, uint64_t limit);
    uint64_t limit() const { return limit_; }
    // `n` bytes at `offset` (relative to the start); false when any lies past the limit.
    bool read(uint64_t offset, void* destination, size_t n);
    bool has(uint64_t offset, size_t n) const { return offset <= limit_ && n <= limit_ - offset; }
    uint8_t u8(uint64_t offset) {
        if (offset >= windowAt_ && offset - windowAt_ < windowLen_)
            return window_[offset - windowAt_];
        uint8_t b = 0;
        read(offset, &b, 1);
        return b;
    }
    uint16_t le16(uint64_t offset);
    uint32_t le32(uint64_t offset);
    uint64_t le64(uint64_t offset);
    uint16_t be16(uint64_t offset);
    uint32_t be32(uint64_t offset);
    uint64_t be64(uint64_t offset);
    // First offset >= `from` (and < `to`) where `pattern` (at most 16 bytes) starts.
    std::optional<uint64_t> find(uint64_t from, uint64_t to, const void* pattern, size_t n);
    // First byte >= `from` equal to `value`.
    std::optional<uint64_t> findByte(uint64_t from, uint64_t to, uint8_t value);
    // The bytes from `offset` on that lie in one piece (none past the limit); empty past it.
    Bytes span(uint64_t offset);

private:
    void fill(uint64_t offset);
    PieceCache& cache_;
    uint64_t start_;
    uint64_t limit_;
    const uint8_t* window_ = nullptr;
    uint64_t windowAt_ = 0;
    size_t windowLen_ = 0;
};

// The extensions the walker of `format` may give a file besides its type's own ("docx" for a
// zip): a type is searched for when its extension or one of these is asked for.
const std::vector<std::string>& formatExtensions(Format format);

// Whether all `n` bytes are text (printable ASCII, tab, line ends, form feed, UTF-8).
bool isTextSector(const uint8_t* data, size_t n);
// 1 for the bytes that are never part of text (most control bytes, 0x7F, 0xC0, 0xC1,
// 0xF5 and above).
extern const uint8_t kNeverText[256];
// How many bytes mayBeText reads: the caller must have them.
constexpr size_t kMayBeTextBytes = 32;
// A quick test before isTextSector on a whole sector (at least kMayBeTextBytes), without
// branches: false only when some of the first bytes is one that text never holds. Random data
// fails it nearly always, so the full test is rarely run.
inline bool mayBeText(const uint8_t* d) {
#if defined(__SSE2__)
    // 32 bytes, for the never-text bytes three unsigned compares find: 00..08, 0E..1F, F5..FF.
    const __m128i low = _mm_set1_epi8(8), top = _mm_set1_epi8(char(0xF5));
    const __m128i from = _mm_set1_epi8(0x0E), span = _mm_set1_epi8(0x1F - 0x0E);
    __m128i bad = _mm_setzero_si128();
    for (size_t i = 0; i < kMayBeTextBytes; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
        __m128i w = _mm_sub_epi8(v, from);
        bad = _mm_or_si128(bad, _mm_cmpeq_epi8(_mm_min_epu8(v, low), v));
        bad = _mm_or_si128(bad, _mm_cmpeq_epi8(_mm_max_epu8(v, top), v));
        bad = _mm_or_si128(bad, _mm_cmpeq_epi8(_mm_min_epu8(w, span), w));
    }
    return _mm_movemask_epi8(bad) == 0;
#else
    unsigned bad = 0;
    for (int i = 0; i < 16; ++i)
        bad |= kNeverText[d[i]];
    return bad == 0;
#endif
}

// The true length of the file of `format` starting at `start`, at most `limit` bytes;
// nullopt when the bytes there are not such a file.
std::optional<WalkResult> walkFormat(Format format, PieceCache& cache, uint64_t start, uint64_t limit);
// Over a view: through a cache of two pieces of kWalkPieceBytes.
constexpr size_t kWalkPieceBytes = 256 * 1024;
std::optional<WalkResult> walkFormat(Format format, const VolumeView& view, uint64_t start, uint64_t limit);

} // namespace velmora::carve
