#include "fs/common/PieceScan.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace velmora::fs {

namespace {
constexpr size_t kSector = 512;
constexpr size_t kStep = 4096;  // what a failed piece is read again in
// Ranges up to this are read without a helper thread, in pieces of kSmallPiece.
constexpr uint64_t kSmallRange = 16ull << 20;
constexpr size_t kSmallPiece = 64u << 10;
}

PieceScan::PieceScan(const VolumeView& view, uint64_t from, uint64_t end, size_t pieceBytes, size_t overlap)
    : view_(view), end_(std::min(end, view.length())), piece_(std::max(pieceBytes, kSector)), overlap_(overlap) {
    lengthKnown_ = view.reader() && view.reader()->length != 0;
    nextAt_ = from;
    if (from >= end_)
        return;
    if (lengthKnown_ && end_ - from <= kSmallRange) {
        threaded_ = false;
        piece_ = std::min(piece_, kSmallPiece);
    }
    const uint64_t pieces = (end_ - from + piece_ - 1) / piece_;
    try {
        const size_t need = size_t(std::min<uint64_t>(piece_, end_ - from)) + overlap_;
        // A second buffer only for reading ahead.
        for (int i = 0; i < (threaded_ && pieces > 1 ? 2 : 1); ++i) {
            buffers_[i].bytes.reset(new uint8_t[need]);
            buffers_[i].capacity = need;
        }
    } catch (const std::bad_alloc&) {
        ok_ = false;
        return;
    }
    // The first piece is read here; one piece never starts a helper thread.
    fill(buffers_[0], nextAt_);
    nextAt_ += buffers_[0].size;
    pending_ = true;
    fresh_ = true;
}

PieceScan::~PieceScan() {
    if (reading_.valid())
        reading_.wait();
}

void PieceScan::fill(Buffer& b, uint64_t at) const {
    b.at = at;
    b.size = size_t(std::min<uint64_t>(piece_, end_ - at));
    b.ended = b.last = false;
    const size_t n = size_t(std::min<uint64_t>(b.size + overlap_, end_ - at));
    uint8_t* bytes = b.bytes.get();
    std::memset(bytes + n, 0, b.capacity - n);
    if (view_.read(at, bytes, n))
        return;
    for (size_t q = 0; q < n; q += kStep) {
        const size_t k = std::min(kStep, n - q);
        if (view_.read(at + q, bytes + q, k))
            continue;
        std::memset(bytes + q, 0, k);
        if (!lengthKnown_) {
            // A medium of unknown length ends where it cannot be read.
            std::memset(bytes + q, 0, b.capacity - q);
            b.size = std::min(b.size, q);
            b.ended = q == 0;
            b.last = true;
            return;
        }
    }
}

std::optional<PieceScan::Piece> PieceScan::next() {
    if (!ok_ || !pending_)
        return std::nullopt;
    if (!threaded_) {
        // One buffer: the piece after the one given out last is read now.
        if (!fresh_) {
            const uint64_t at = nextAt_;
            nextAt_ += std::min<uint64_t>(piece_, end_ - at);
            fill(buffers_[0], at);
        }
        fresh_ = false;
        Buffer& b = buffers_[0];
        if (b.ended) {
            pending_ = false;
            return std::nullopt;
        }
        pending_ = nextAt_ < end_ && !b.last;
        return Piece{b.at, b.size, Bytes(b.bytes.get(), std::min(b.capacity, b.size + overlap_))};
    }
    if (reading_.valid()) {
        reading_.get();
        current_ ^= 1;
    }
    Buffer& now = buffers_[current_];
    if (now.ended) {
        pending_ = false;
        return std::nullopt;
    }
    pending_ = nextAt_ < end_ && !now.last;
    if (pending_) {
        const uint64_t at = nextAt_;
        Buffer& other = buffers_[current_ ^ 1];
        nextAt_ += std::min<uint64_t>(piece_, end_ - at);
        try {
            reading_ = std::async(std::launch::async, [this, &other, at] { fill(other, at); });
        } catch (const std::system_error&) {
            fill(other, at);  // no thread to be had: read it now
            reading_ = std::async(std::launch::deferred, [] {});
        }
    }
    return Piece{now.at, now.size, Bytes(now.bytes.get(), std::min(now.capacity, now.size + overlap_))};
}

} // namespace velmora::fs
