#include "disk/MappedReadSeek.h"
#include "disk/SeekTarget.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmora {

void MappedReadSeek::setMap(Mapfile map) {
    map_ = std::move(map);
    length = uint64_t(std::max<int64_t>(map_->end(), 0));
}

bool MappedReadSeek::open(const std::string& path) {
    bool ok = inner_->open(path);
    lastError = inner_->lastError;
    length = map_ ? uint64_t(std::max<int64_t>(map_->end(), 0)) : inner_->length;
    position_ = 0;
    return ok;
}

bool MappedReadSeek::seek(uint32_t low, int32_t high, int origin) {
    auto pos = seekTarget(low, high, origin, baseOffset);
    if (!pos) {
        lastError = EINVAL;
        return false;
    }
    position_ = *pos;
    return true;
}

bool MappedReadSeek::read(void* destination, uint32_t count) {
    if (count == 0)
        return true;
    auto* d = static_cast<uint8_t*>(destination);
    if (!map_) {
        bool ok = inner_->readAbsolute(position_, d, count);
        lastError = inner_->lastError;
        position_ += count;
        return ok;
    }
    const int64_t start = position_, end = start + int64_t(count);
    position_ = end;
    // Nothing rescued in the range: fail without touching the destination.
    if (!map_->findNext(start, MapStatus::Finished, end)) {
        lastError = EIO;
        return false;
    }
    bool ok = true;
    int64_t at = start;
    while (at < end) {
        auto a = map_->findNext(at, MapStatus::Finished, end);
        int64_t goodFrom = a ? a->pos : end;
        if (goodFrom > at) {
            std::memset(d + (at - start), 0, size_t(goodFrom - at));
            ok = false;
        }
        if (!a)
            break;
        // The image itself may fail here (shorter than the map, or its own disk failing): it
        // then delivers what it can followed by zeros, or nothing, which stays zeros.
        std::memset(d + (a->pos - start), 0, size_t(a->size));
        if (!inner_->readAbsolute(a->pos, d + (a->pos - start), uint32_t(a->size)))
            ok = false;
        at = a->end();
    }
    if (!ok)
        lastError = EIO;
    return ok;
}

} // namespace velmora
