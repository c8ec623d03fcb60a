// Whole-volume searches (record slots, directory slots, copies of tables) read the volume once,
// in order, in large pieces, and test each piece in memory. From a slow medium the next piece
// is read on a helper thread while the caller tests the current one, so a search costs about
// the longer of reading and testing instead of their sum. Pieces that come at memory speed
// (the page cache) are read by the caller when it asks: there a helper only moves the copy to
// the other processor, whose cache then holds the bytes, and a thread started per piece costs
// more than the copy it hides. One thread uses the reader at a time: a caller that must read
// something else meanwhile calls settle() first.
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
        // Not zeroed when made: fill() writes every byte of it.
        std::unique_ptr<uint8_t[]> bytes;
        size_t capacity = 0;
        uint64_t at = 0;
        size_t size = 0;
        bool ended = false;  // past a medium of unknown length: no bytes
        bool last = false;   // that medium ends inside this piece
    };
    void fill(Buffer& b, uint64_t at) const;
    // Gives `b` room for a piece and its overlap; false when the memory cannot be had.
    bool allocate(Buffer& b);
    // Reads the piece at `at` into `b` on the caller's thread; reads slower than memory turn
    // the helper thread on for the rest of the search.
    void fillNow(Buffer& b, uint64_t at);

    VolumeView view_;
    uint64_t end_ = 0;
    size_t piece_ = 0, overlap_ = 0;
    size_t bufferBytes_ = 0;  // a whole piece and its overlap
    bool lengthKnown_ = true;
    uint64_t nextAt_ = 0;  // where the piece after the pending one starts
    Buffer buffers_[2];  // the second one is made when a second piece is read
    int current_ = 0;
    bool pending_ = false;
    bool ahead_ = false;     // pieces are read ahead on a helper thread
    int slowReads_ = 0;      // reads in a row slower than memory
    bool deferred_ = false;  // the next piece, at deferredAt_, is read when asked for
    uint64_t deferredAt_ = 0;
    std::future<void> reading_;
    bool ok_ = true;
};

} // namespace velmora::fs
