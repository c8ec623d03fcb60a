/*
 * Decompresses LZNT1 data chunk by chunk into a caller's buffer of `capacity` bytes and returns
 * how many bytes it wrote. Each chunk starts with a 16-bit header: the low 12 bits hold the size
 * minus one and the top bit marks compression. A stored chunk is copied whole. A compressed chunk
 * is a run of flag bytes, each followed by literals or two-byte back-references that reach only
 * into the same chunk's output. `*ok` is false when a chunk is malformed or the buffer fills up,
 * and true when the input ends on a zero header or runs out.
 */
#include "fs/ntfs/Lznt1.h"

#include <algorithm>
#include <cstring>

namespace velmora {

size_t lznt1Decompress(Bytes in, uint8_t* out, size_t capacity, bool* ok) {
    size_t ip = 0, op = 0;
    bool good = true;
    // Two bytes are needed for a header, so a single trailing byte ends the input.
    while (ip + 1 < in.size()) {
        uint16_t header = le16(in.data() + ip);
        if (header == 0)
            break;  // end of the unit's data
        // Example: header 0xB123 has the top bit set, so the chunk is compressed, and it holds
        // 0x123 + 1 = 292 bytes after its header.
        size_t size = size_t(header & 0x0FFF) + 1;
        size_t chunkEnd = ip + 2 + size;
        if (chunkEnd > in.size()) {
            good = false;
            break;
        }
        ip += 2;
        // Back-references are measured from this point, so each chunk decodes on its own.
        size_t chunkStart = op;
        if (!(header & 0x8000)) {
            // Stored as is.
            if (op + size > capacity) {
                good = false;
                break;
            }
            std::memcpy(out + op, in.data() + ip, size);
            op += size;
            ip = chunkEnd;
        } else {
            while (ip < chunkEnd && good) {
                uint8_t flags = in[ip++];
                // Each flag byte governs up to eight tokens, lowest bit first: a clear bit means
                // one literal byte and a set bit means a two-byte reference. The loop also stops
                // at the chunk's end even when flag bits remain.
                for (int bit = 0; bit < 8 && ip < chunkEnd; ++bit, flags >>= 1) {
                    if (!(flags & 1)) {
                        if (op >= capacity) {
                            good = false;
                            break;
                        }
                        out[op++] = in[ip++];
                        continue;
                    }
                    if (ip + 2 > chunkEnd) {
                        good = false;
                        break;
                    }
                    uint16_t token = le16(in.data() + ip);
                    ip += 2;
                    size_t pos = op - chunkStart;
                    if (pos == 0) {
                        good = false;  // a reference before any byte of the chunk
                        break;
                    }
                    // The 16-bit token is split between offset and length. The offset gets 4 +
                    // shift bits and the length gets 12 - shift bits, and the offset widens as the
                    // position grows. Example: pos 16 gives shift 0, pos 100 gives shift 3
                    // (99→49→24→12), and pos 4096 gives shift 8.
                    unsigned shift = 0;
                    for (size_t p = pos - 1; p >= 0x10; p >>= 1)
                        ++shift;
                    // Example at pos 16 (shift 0): token 0x1203 gives offset 0x1 + 1 = 2 and
                    // length 0x203 + 3 = 518.
                    size_t offset = size_t(token >> (12 - shift)) + 1;
                    size_t length = size_t(token & (0x0FFF >> shift)) + 3;
                    // A larger offset would point before the chunk's first output byte.
                    if (offset > pos) {
                        good = false;
                        break;
                    }
                    // What fits is copied, then a reference past the end fails. A near source
                    // overlaps what the copy writes and repeats it: copied in steps of `offset`.
                    const size_t n = std::min(length, capacity - op);
                    // Each memcpy moves at most `offset` bytes, so its source and destination
                    // never overlap. Example: offset 1 and length 5 make five one-byte copies of
                    // the last byte.
                    for (size_t done = 0; done < n;) {
                        const size_t step = std::min(offset, n - done);
                        std::memcpy(out + op + done, out + op + done - offset, step);
                        done += step;
                    }
                    op += n;
                    if (n < length) {
                        good = false;
                        break;
                    }
                }
            }
            if (!good)
                break;
            ip = chunkEnd;
        }
        // A short chunk still stands for a whole 4096 bytes when more data follows.
        if (ip + 1 < in.size() && le16(in.data() + ip) != 0) {
            // Example: a chunk at 0 that yields 1000 bytes and is followed by another chunk gets
            // bytes 1000 to 4095 zeroed, so the next chunk starts at 4096.
            size_t full = chunkStart + kLznt1ChunkBytes;
            if (full > capacity)
                full = capacity;
            if (op < full) {
                std::memset(out + op, 0, full - op);
                op = full;
            }
        }
    }
    // `ok` may be null when the caller only wants the byte count.
    if (ok)
        *ok = good;
    return op;
}

} // namespace velmora
