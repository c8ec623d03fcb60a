#include "fs/common/PieceScan.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

namespace velmora::fs {

namespace {
constexpr size_t kSector = 512;
constexpr size_t kStep = 4096;  // what a failed piece is read again in
// Slower than this many bytes a nanosecond (1 GB/s) a read came from the medium, not memory.
constexpr double kMemoryBytesPerNs = 1.0;
}

PieceScan::PieceScan(const VolumeView& view, uint64_t from, uint64_t end, size_t pieceBytes, size_t overlap)
    : view_(view), end_(std::min(end, view.length())), piece_(std::max(pieceBytes, kSector)), overlap_(overlap) {
    lengthKnown_ = view.reader() && view.reader()->length != 0;
    nextAt_ = from;
    if (from >= end_)
        return;
    bufferBytes_ = size_t(std::min<uint64_t>(piece_, end_ - from)) + overlap_;
    // A range of one piece (a small volume) needs one buffer: the second is made with the
    // second piece.
    if (!allocate(buffers_[0])) {
        ok_ = false;
        return;
    }
    // The first piece is read here; small volumes (one piece) never start a helper thread.
    fillNow(buffers_[0], nextAt_);
    nextAt_ += buffers_[0].size;
    pending_ = true;
}

PieceScan::~PieceScan() {
    if (reading_.valid())
        reading_.wait();
}

bool PieceScan::allocate(Buffer& b) {
    if (b.bytes)
        return true;
    b.bytes.reset(new (std::nothrow) uint8_t[bufferBytes_]);
    b.capacity = b.bytes ? bufferBytes_ : 0;
    return b.bytes != nullptr;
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

void PieceScan::fillNow(Buffer& b, uint64_t at) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    fill(b, at);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    // Three in a row: a single slow one may only be this thread having been preempted.
    slowReads_ = double(ns) * kMemoryBytesPerNs > double(b.size) ? slowReads_ + 1 : 0;
    if (slowReads_ >= 3)
        ahead_ = true;
}

std::optional<PieceScan::Piece> PieceScan::next() {
    if (!ok_ || !pending_)
        return std::nullopt;
    if (reading_.valid()) {
        reading_.get();
        current_ ^= 1;
    } else if (deferred_) {
        deferred_ = false;
        fillNow(buffers_[current_ ^ 1], deferredAt_);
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
        if (!allocate(other)) {
            ok_ = false;  // this piece is the last one given
        } else if (!ahead_) {
            deferred_ = true;
            deferredAt_ = at;
        } else {
            try {
                reading_ = std::async(std::launch::async, [this, &other, at] { fill(other, at); });
            } catch (const std::system_error&) {
                fill(other, at);  // no thread to be had: read it now
                reading_ = std::async(std::launch::deferred, [] {});
            }
        }
    }
    return Piece{now.at, now.size, Bytes(now.bytes.get(), std::min(now.capacity, now.size + overlap_))};
}

} // namespace velmora::fs
