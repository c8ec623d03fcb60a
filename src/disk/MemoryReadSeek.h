// A reader over bytes in memory, for tests and fuzzers. Same contract as FileReadSeek.
#pragma once

#include "disk/SeekTarget.h"
#include "disk/readWriteInterface.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace velmora {

class MemoryReadSeek final : public readWriteInterface {
public:
    MemoryReadSeek() = default;
    explicit MemoryReadSeek(std::vector<uint8_t> bytes) : data(std::move(bytes)) { length = data.size(); }

    // The path is ignored. length is reset to the vector's size, not to limit.
    bool open(const std::string&) override {
        length = data.size();
        return true;
    }
    bool seek(uint32_t low, int32_t high, int origin) override {
        auto pos = seekTarget(low, high, origin, baseOffset);
        if (!pos)
            return false;
        position_ = *pos;
        return true;
    }
    using readWriteInterface::seek;
    bool read(void* destination, uint32_t count) override {
        if (count == 0)
            return true;
        // limit shortens the medium without touching data or length. Example: with 1000 bytes,
        // limit 600, position 500 and count 200, n is 100, the last 100 bytes are zeros and the
        // read returns false.
        uint64_t size = std::min<uint64_t>(data.size(), limit);
        // At or past the end nothing is delivered and the destination stays untouched, as the
        // interface requires.
        if (uint64_t(position_) >= size)
            return false;
        uint64_t n = std::min<uint64_t>(count, size - uint64_t(position_));
        auto* d = static_cast<uint8_t*>(destination);
        std::memcpy(d, data.data() + position_, n);
        std::memset(d + n, 0, count - n);
        position_ += int64_t(n);
        // Counts only reads that delivered at least one byte.
        ++reads;
        return n == count;
    }

    std::vector<uint8_t> data;
    uint64_t limit = UINT64_MAX;  // pretend the medium ends here (short-read tests)
    int reads = 0;

private:
    int64_t position_ = 0;
};

} // namespace velmora
