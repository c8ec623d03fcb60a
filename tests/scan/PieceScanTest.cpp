// Whole-volume reads in pieces: the same pieces whether the medium comes at memory speed (read
// when asked for) or slowly (read ahead on a helper thread once that shows).
#include "disk/MemoryReadSeek.h"
#include "disk/VolumeView.h"
#include "fs/common/PieceScan.h"

#include <chrono>
#include <gtest/gtest.h>
#include <set>
#include <thread>

using namespace velmora;

namespace {

// A medium that takes a millisecond for every read, far slower than memory, and notes the
// threads that read it.
class SlowReader final : public readWriteInterface {
public:
    explicit SlowReader(std::vector<uint8_t> bytes) : inner(std::move(bytes)) { length = inner.length; }
    bool open(const std::string& path) override { return inner.open(path); }
    bool seek(uint32_t low, int32_t high, int origin) override { return inner.seek(low, high, origin); }
    using readWriteInterface::seek;
    bool read(void* destination, uint32_t count) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        threads.insert(std::this_thread::get_id());
        return inner.read(destination, count);
    }
    MemoryReadSeek inner;
    std::set<std::thread::id> threads;
};

struct Seen {
    uint64_t at;
    size_t size;
    std::vector<uint8_t> bytes;
    bool operator==(const Seen&) const = default;
};

std::vector<Seen> pieces(readWriteInterface& reader, uint64_t from, uint64_t end) {
    std::vector<Seen> out;
    fs::PieceScan scan(VolumeView(reader), from, end, 64 << 10, 1024);
    while (auto p = scan.next())
        out.push_back({p->at, p->size, std::vector<uint8_t>(p->bytes.begin(), p->bytes.end())});
    return out;
}

} // namespace

TEST(PieceScan, SamePiecesFromMemoryAndFromASlowMediumReadAhead) {
    std::vector<uint8_t> image(20 * (64 << 10) + 3000);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i * 7 + i / 4096);
    for (auto [from, end] : {std::pair<uint64_t, uint64_t>{0, image.size()}, {512, image.size() - 1000}}) {
        SCOPED_TRACE(from);
        MemoryReadSeek fast(image);
        SlowReader slow(image);
        auto a = pieces(fast, from, end);
        auto b = pieces(slow, from, end);
        ASSERT_EQ(a.size(), (end - from + (64 << 10) - 1) / (64 << 10));
        EXPECT_TRUE(a == b);
        // Each piece is its bytes and the 1024 after them, zeros past the end.
        for (const Seen& p : a) {
            ASSERT_EQ(p.bytes.size(), p.size + 1024);
            for (size_t k = 0; k < p.bytes.size(); ++k)
                ASSERT_EQ(p.bytes[k], p.at + k < end ? image[p.at + k] : 0) << p.at + k;
        }
        // The slow medium was read ahead on a helper thread after its first pieces.
        EXPECT_GE(slow.threads.size(), 2u);
    }
}

namespace {

std::vector<uint8_t> tilePattern(size_t size) {
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; ++i)
        v[i] = uint8_t((i * 7 + i / 512) & 0xFF);
    return v;
}

} // namespace

// Whatever the range, piece and overlap, the pieces tile the range in order, each with the
// overlap that follows it (zeros past the end).
TEST(PieceScan, PiecesTileTheRangeWithTheirOverlap) {
    struct Case {
        size_t volume;
        uint64_t from, end;
        size_t piece, overlap;
    };
    const Case cases[] = {
        {3 << 20, 0, 3 << 20, 10 << 20, 0},            // one piece larger than the volume
        {3 << 20, 4096, (3 << 20) - 100, 1 << 20, 1024},
        {700, 0, 700, 1 << 20, 32},                    // shorter than a sector
        {20 << 20, 512, 20 << 20, 4 << 20, 608},
    };
    for (const Case& c : cases) {
        MemoryReadSeek r(tilePattern(c.volume));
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
    MemoryReadSeek r(tilePattern(100000));
    r.length = 0;
    VolumeView view(r);
    fs::PieceScan scan(view, 0, 1 << 20, 64 << 10);
    uint64_t total = 0;
    for (auto p = scan.next(); p; p = scan.next())
        total += p->size;
    EXPECT_GE(total, 100000u / 4096 * 4096);
    EXPECT_LE(total, 100000u);
}
