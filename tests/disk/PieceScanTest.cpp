#include "disk/MemoryReadSeek.h"
#include "fs/common/PieceScan.h"

#include <gtest/gtest.h>
#include <vector>

using namespace velmora;

namespace {

std::vector<uint8_t> pattern(size_t size) {
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; ++i)
        v[i] = uint8_t((i * 7 + i / 512) & 0xFF);
    return v;
}

} // namespace

// Small ranges are read on the caller's thread in small pieces, large ones read ahead in the
// pieces asked for: either way the pieces tile the range, in order, each with the overlap that
// follows it (zeros past the end).
TEST(PieceScan, PiecesTileTheRangeWithTheirOverlap) {
    struct Case {
        size_t volume;
        uint64_t from, end;
        size_t piece, overlap;
    };
    const Case cases[] = {
        {3 << 20, 0, 3 << 20, 10 << 20, 0},            // one asked-for piece, read in small ones
        {3 << 20, 4096, (3 << 20) - 100, 1 << 20, 1024},
        {700, 0, 700, 1 << 20, 32},                    // shorter than a sector
        {20 << 20, 512, 20 << 20, 4 << 20, 608},       // read ahead on a helper thread
    };
    for (const Case& c : cases) {
        MemoryReadSeek r(pattern(c.volume));
        VolumeView view(r);
        fs::PieceScan scan(view, c.from, c.end, c.piece, c.overlap);
        uint64_t at = c.from;
        int pieces = 0;
        for (auto p = scan.next(); p; p = scan.next(), ++pieces) {
            ASSERT_EQ(p->at, at);
            ASSERT_GT(p->size, 0u);
            ASSERT_LE(p->size, c.piece);
            ASSERT_EQ(p->bytes.size(), p->size + c.overlap);
            for (size_t i = 0; i < p->bytes.size(); ++i) {
                uint8_t want = at + i < c.end ? r.data[at + i] : 0;
                ASSERT_EQ(p->bytes[i], want) << "piece at " << at << " byte " << i;
            }
            at += p->size;
        }
        EXPECT_EQ(at, c.end);
        EXPECT_GT(pieces, 0);
    }
}

// A medium of unknown length ends at the first read that fails.
TEST(PieceScan, UnknownLengthEndsWhereReadsFail) {
    MemoryReadSeek r(pattern(100000));
    r.length = 0;
    VolumeView view(r);
    fs::PieceScan scan(view, 0, 1 << 20, 64 << 10);
    uint64_t total = 0;
    for (auto p = scan.next(); p; p = scan.next())
        total += p->size;
    EXPECT_GE(total, 100000u / 4096 * 4096);
    EXPECT_LE(total, 100000u);
}
