// What saving needs on every platform: time conversions and UTF-8 paths.
#include "fs/common/OutputFiles.h"

#include <cstdio>
#include <ctime>

namespace velmora::fs {

std::optional<UnixTime> fromFileTime(uint64_t ft) {
    if (ft == 0)
        return std::nullopt;
    constexpr int64_t kEpochDelta = 11644473600LL; // seconds from 1601 to 1970
    int64_t secs = int64_t(ft / 10000000ULL) - kEpochDelta;
    uint32_t ns = uint32_t(ft % 10000000ULL) * 100u;
    return UnixTime{secs, ns};
}

std::string isoUtcText(const UnixTime& t) {
    time_t s = time_t(t.seconds);
    tm parts{};
    if (!gmtime_r(&s, &parts))
        return "";
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &parts);
    std::string out = buf;
    if (t.nanoseconds) {
        char frac[16];
        std::snprintf(frac, sizeof frac, ".%09u", t.nanoseconds);
        out += frac;
    }
    return out + "Z";
}

} // namespace velmora::fs
