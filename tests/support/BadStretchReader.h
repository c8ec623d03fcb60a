// An image in memory with a stretch of the medium that cannot be read: every read that
// touches it fails and delivers nothing, as a bad area of a disk does.
#pragma once

#include "disk/SeekTarget.h"
#include "disk/readWriteInterface.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace velmora::test {

class BadStretchReader final : public readWriteInterface {
public:
    BadStretchReader(std::vector<uint8_t> bytes, uint64_t badFrom, uint64_t badTo)
        : data_(std::move(bytes)), from_(badFrom), to_(badTo) {
        length = data_.size();
    }
    bool open(const std::string&) override { return true; }
    bool seek(uint32_t low, int32_t high, int origin) override {
        auto pos = seekTarget(low, high, origin, baseOffset);
        if (pos)
            pos_ = *pos;
        return pos.has_value();
    }
    using readWriteInterface::seek;
    bool read(void* destination, uint32_t count) override {
        uint64_t at = uint64_t(pos_);
        if (at < to_ && at + count > from_)
            return false;  // nothing delivered
        if (at >= data_.size())
            return false;
        uint64_t n = std::min<uint64_t>(count, data_.size() - at);
        std::memcpy(destination, data_.data() + at, n);
        std::memset(static_cast<uint8_t*>(destination) + n, 0, count - n);
        pos_ += int64_t(n);
        return n == count;
    }

private:
    std::vector<uint8_t> data_;
    uint64_t from_, to_;
    int64_t pos_ = 0;
};

} // namespace velmora::test
