/*
 * Computes SHA-256 over data given in any number of pieces. update() keeps up to 63 bytes in
 * buffer_ and passes every whole 64-byte block to blocks(). blocks() sends them either to a
 * routine built on the processor's SHA instructions or to the portable block(), as a process-wide
 * atomic flag says. That flag is set at start-up from a CPUID check and can be changed with
 * useProcessorInstructions(). finish() pads the stream with the length in bits, runs it through
 * update(), and writes the eight state words out big-endian; after it, the object is spent.
 */
#include "fs/common/Sha256.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// Only GCC-compatible compilers on x86 get the instruction path; everywhere else only the portable
// rounds are built.
#define VELMORA_SHA_EXTENSIONS 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace velmora::fs {

namespace {

constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

#ifdef VELMORA_SHA_EXTENSIONS
// The processor's SHA instructions, several times faster than the portable rounds: reports
// hash every file of a volume.
bool cpuHasSha() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    // The shuffles and blends the fast routine uses also need SSSE3 and SSE4.1, so both are
    // checked before the SHA flag.
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSE4_1) || !(c & bit_SSSE3))
        return false;
    // Leaf 7 is queried only if the processor reports it; bit 29 of its EBX is the flag tested.
    if (__get_cpuid_max(0, nullptr) < 7)
        return false;
    __cpuid_count(7, 0, a, b, c, d);
    return b & (1u << 29);
}

// The target attribute allows these instructions in this one function without building the whole
// file for them; it runs only when the flag is set.
__attribute__((target("sha,sse4.1,ssse3"))) void shaExtensionBlocks(uint32_t* h, const uint8_t* p, size_t blocks) {
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    // The instructions keep the state as (A, B, E, F) and (C, D, G, H).
    __m128i t = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0xB1);
    __m128i s1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4)), 0x1B);
    __m128i s0 = _mm_alignr_epi8(t, s1, 8);
    s1 = _mm_blend_epi16(s1, t, 0xF0);
    for (; blocks; --blocks, p += 64) {
        const __m128i abef = s0, cdgh = s1;
        __m128i w[4];
        // Each pass does four of the 64 rounds; w is a ring of four registers holding the last 16
        // schedule words.
        for (int g = 0; g < 16; ++g) {
            __m128i& m = w[g & 3];
            if (g < 4) {
                m = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * g)), byteSwap);
            } else {
                // W[t] from W[t-16], W[t-15], W[t-7] and W[t-2], four at a time.
                const __m128i& last = w[(g + 3) & 3];
                m = _mm_sha256msg2_epu32(
                    _mm_add_epi32(_mm_sha256msg1_epu32(m, w[(g + 1) & 3]), _mm_alignr_epi8(last, w[(g + 2) & 3], 4)),
                    last);
            }
            __m128i k = _mm_add_epi32(m, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRound + 4 * g)));
            s1 = _mm_sha256rnds2_epu32(s1, s0, k);
            // Each instruction does two rounds, so the second call takes the upper two words of k
            // moved down.
            s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(k, 0x0E));
        }
        // As in the portable path, each block's result is added to the state it started from.
        s0 = _mm_add_epi32(s0, abef);
        s1 = _mm_add_epi32(s1, cdgh);
    }
    t = _mm_shuffle_epi32(s0, 0x1B);
    s1 = _mm_shuffle_epi32(s1, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_blend_epi16(t, s1, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), _mm_alignr_epi8(s1, t, 8));
}

// The flag is atomic so that a test switching it does not race hashing on other threads; relaxed
// loads suffice because nothing else is ordered by it.
std::atomic<bool> shaExtensions{cpuHasSha()};
#endif

} // namespace

bool Sha256::useProcessorInstructions(bool use) {
#ifdef VELMORA_SHA_EXTENSIONS
    // Asking for the instructions on a processor without them leaves them off; the return value
    // tells the caller which path is in use.
    shaExtensions = use && cpuHasSha();
    return shaExtensions;
#else
    (void)use;
    return false;
#endif
}

Sha256::Sha256()
    : h_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

void Sha256::blocks(const uint8_t* p, size_t count) {
#ifdef VELMORA_SHA_EXTENSIONS
    if (shaExtensions.load(std::memory_order_relaxed)) {
        shaExtensionBlocks(h_.data(), p, count);
        return;
    }
#endif
    for (; count; --count, p += 64)
        block(p);
}

void Sha256::block(const uint8_t* p) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
        w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 | uint32_t(p[4 * i + 2]) << 8 | p[4 * i + 3];
    for (int i = 16; i < 64; ++i) {
        uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
    for (int i = 0; i < 64; ++i) {
        uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
        uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
    }
    h_[0] += a, h_[1] += b, h_[2] += c, h_[3] += d, h_[4] += e, h_[5] += f, h_[6] += g, h_[7] += h;
}

void Sha256::update(const void* data, size_t n) {
    if (n == 0)
        return;  // an empty piece may come with no buffer at all
    auto p = static_cast<const uint8_t*>(data);
    total_ += n;
    if (held_) {
        size_t k = std::min(n, 64 - held_);
        std::memcpy(buffer_.data() + held_, p, k);
        held_ += k, p += k, n -= k;
        if (held_ < 64)
            return;
        blocks(buffer_.data(), 1);
        held_ = 0;
    }
    // Whole blocks are hashed in place from the caller's memory, and only the remainder of fewer
    // than 64 bytes is copied.
    blocks(p, n / 64);
    p += n / 64 * 64;
    n %= 64;
    std::memcpy(buffer_.data(), p, n);
    held_ = n;
}

std::array<uint8_t, 32> Sha256::finish() {
    const uint64_t bits = total_ * 8;
    uint8_t pad[72] = {0x80};
    // The padding plus the 8 length bytes always completes the block. With 10 bytes held, 46 + 8
    // bytes fill one block; with 60 held, 60 + 8 bytes fill two. The largest case, 56 held, needs
    // 64 + 8 = 72 bytes of pad.
    size_t padLength = (held_ < 56 ? 56 : 120) - held_;
    for (int i = 0; i < 8; ++i)
        pad[padLength + size_t(i)] = uint8_t(bits >> (56 - 8 * i));
    // The bit count was taken before this call, because update() adds the padding to total_.
    update(pad, padLength + 8);
    std::array<uint8_t, 32> out{};
    for (int i = 0; i < 8; ++i)
        for (int k = 0; k < 4; ++k)
            out[size_t(4 * i + k)] = uint8_t(h_[size_t(i)] >> (24 - 8 * k));
    return out;
}

std::string Sha256::finishHex() {
    static const char* kHex = "0123456789abcdef";
    std::string s(64, '0');
    size_t i = 0;
    for (uint8_t b : finish()) {
        s[i++] = kHex[b >> 4];
        s[i++] = kHex[b & 15];
    }
    return s;
}

} // namespace velmora::fs
