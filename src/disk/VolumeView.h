// One volume of a disk as a byte range of its own: offset 0 is the volume's first byte and
// nothing past its end can be read. Each parser reads through its own view, so parsers and
// the partition scans never move a shared base offset under each other.
#pragma once

#include "disk/readWriteInterface.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace velmora {

class VolumeView {
public:
    VolumeView() = default;
    // `length` 0 means "to the end of the medium" (or unknown when the medium has no length).
    VolumeView(readWriteInterface& reader, uint64_t start = 0, uint64_t length = 0) : reader_(&reader), start_(start) {
        uint64_t rest = reader.length > start ? reader.length - start : 0;
        if (length == 0)
            length_ = reader.length ? rest : UINT64_MAX - start;
        else
            length_ = reader.length ? std::min(length, rest) : length;
    }

    // Serves `bytes` in place of what the medium holds at `offset` of this view (for a damaged
    // boot sector, its backup's copy). Views made from this one with sub() keep it.
    void replaceBytes(uint64_t offset, std::vector<uint8_t> bytes) {
        patch_ = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
        patchAt_ = start_ + offset;
    }

    bool valid() const { return reader_ != nullptr; }
    uint64_t start() const { return start_; }
    uint64_t length() const { return length_; }
    readWriteInterface* reader() const { return reader_; }

    // Reads `count` bytes at `offset` of the volume. False when any of them lies past the
    // volume's end or could not be read; the bytes that could not be delivered are zeros.
    bool read(uint64_t offset, void* destination, size_t count) const {
        if (count == 0)
            return true;
        auto* d = static_cast<uint8_t*>(destination);
        if (!reader_ || offset >= length_) {
            std::memset(d, 0, count);
            return false;
        }
        size_t inside = size_t(std::min<uint64_t>(count, length_ - offset));
        bool ok = inside == count;
        if (inside < count)
            std::memset(d + inside, 0, count - inside);
        // Large reads go in pieces the reader's 32-bit count can carry.
        for (size_t done = 0; done < inside;) {
            uint32_t n = uint32_t(std::min<size_t>(inside - done, 1u << 30));
            uint64_t at = start_ + offset + done;
            if (at > uint64_t(INT64_MAX) || !reader_->readAbsolute(int64_t(at), d + done, n)) {
                // A failed read may leave the destination untouched: zeros, then whatever
                // a second try delivers.
                std::memset(d + done, 0, n);
                if (at <= uint64_t(INT64_MAX))
                    reader_->readAbsolute(int64_t(at), d + done, n);
                ok = false;
            }
            done += n;
        }
        // A read that lies wholly in the replaced bytes does not need the medium there.
        if (patch_ && applyPatch(start_ + offset, d, inside))
            ok = inside == count;
        return ok;
    }

    // A view of part of this one (bounded by it).
    VolumeView sub(uint64_t offset, uint64_t length) const {
        VolumeView v;
        v.reader_ = reader_;
        v.start_ = start_ + std::min(offset, length_);
        v.length_ = std::min(length, length_ - std::min(offset, length_));
        v.patch_ = patch_;
        v.patchAt_ = patchAt_;
        return v;
    }

private:
    // Copies the replaced bytes over [at, at + count); true when they cover all of it.
    bool applyPatch(uint64_t at, uint8_t* d, size_t count) const {
        uint64_t from = std::max(at, patchAt_);
        uint64_t to = std::min(at + count, patchAt_ + patch_->size());
        if (from < to)
            std::memcpy(d + (from - at), patch_->data() + (from - patchAt_), size_t(to - from));
        return from == at && to == at + count;
    }

    std::shared_ptr<const std::vector<uint8_t>> patch_;
    uint64_t patchAt_ = 0;

    readWriteInterface* reader_ = nullptr;
    uint64_t start_ = 0;
    uint64_t length_ = 0;
};

} // namespace velmora
