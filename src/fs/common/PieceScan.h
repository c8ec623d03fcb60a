// Whole-volume searches (record slots, directory slots, copies of tables) read the volume once,
// in order, in large pieces, and test each piece in memory. The next piece is read on a helper
// thread while the caller tests the current one, so a search costs about the longer of reading
// and testing instead of their sum. One thread uses the reader at a time: a caller that must
// read something else meanwhile calls settle() first. A small range (a few megabytes) is read
// in small pieces on the caller's thread: a helper thread and large buffers would cost more
// than the reading.
#pragma once

#include "disk/Bytes.h"
#include "disk/VolumeView.h"

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <vector>

namespace velmora::fs {

class PieceScan {
public:
    struct Piece {
        uint64_t at = 0;   // volume offset of the first byte
        size_t size = 0;   // bytes that belong to this piece
        Bytes bytes;       // those, then up to `overlap` bytes of what follows (zeros past the end)
    };

    // [from, end) in pieces of `pieceBytes`. `overlap` bytes past each piece come with it, so a
    // record that begins in a piece is whole in it. An unreadable piece is read again in 4 KiB
    // steps, what fails given as zeros; on a medium of unknown length the first step that fails
    // ends the scan instead (the medium ends there).
    PieceScan(const VolumeView& view, uint64_t from, uint64_t end, size_t pieceBytes, size_t overlap = 0);
    ~PieceScan();
    PieceScan(const PieceScan&) = delete;
    PieceScan& operator=(const PieceScan&) = delete;

    // The next piece; its bytes stay valid until the next call. nullopt after the last one, or
    // when the buffers could not be had.
    std::optional<Piece> next();
    // Waits for the read under way, so that the caller may use the reader itself.
    void settle() {
        if (reading_.valid())
            reading_.wait();
    }
    uint64_t end() const { return end_; }

private:
    struct Buffer {
        std::unique_ptr<uint8_t[]> bytes;  // `capacity` bytes, not zeroed beforehand: fill() writes all
        size_t capacity = 0;
        uint64_t at = 0;
        size_t size = 0;
        bool ended = false;  // past a medium of unknown length: no bytes
        bool last = false;   // that medium ends inside this piece
    };
    void fill(Buffer& b, uint64_t at) const;

    VolumeView view_;
    uint64_t end_ = 0;
    size_t piece_ = 0, overlap_ = 0;
    bool lengthKnown_ = true;
    uint64_t nextAt_ = 0;  // where the piece after the pending one starts
    Buffer buffers_[2];
    int current_ = 0;
    bool pending_ = false;
    bool threaded_ = true;  // the next piece is read ahead on a helper thread
    bool fresh_ = false;    // unthreaded: the buffer holds a piece not yet given out
    std::future<void> reading_;
    bool ok_ = true;
};

} // namespace velmora::fs
