// What saving needs on every platform: time conversions and UTF-8 paths.
#include "fs/common/OutputFiles.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace velmora::fs {

// A FILETIME counts 100 ns ticks, so whole seconds come from dividing by 10,000,000 and then
// moving the base from 1601 to 1970. For example, 116444736000000000 gives 0 seconds and 0 ns.
std::optional<UnixTime> fromFileTime(uint64_t ft) {
    if (ft == 0)
        return std::nullopt;
    constexpr int64_t kEpochDelta = 11644473600LL; // seconds from 1601 to 1970
    int64_t secs = int64_t(ft / 10000000ULL) - kEpochDelta;
    uint32_t ns = uint32_t(ft % 10000000ULL) * 100u;
    return UnixTime{secs, ns};
}

std::string isoUtcText(const UnixTime& t) {
    // By arithmetic rather than gmtime and strftime: reports write four times per entry.
    const int64_t days = t.seconds / 86400 - (t.seconds % 86400 < 0);
    const int64_t secs = t.seconds - days * 86400;
    // Days to the proleptic Gregorian calendar (eras of 400 years).
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yoe + era * 400 + (month <= 2);
    // This bound keeps the sign and digits within buf.
    if (year < -999999999 || year > 999999999)
        return "";
    char buf[48];
    char* at = buf;
    auto two = [&](uint32_t v) {  // v < 100
        *at++ = char('0' + v / 10);
        *at++ = char('0' + v % 10);
    };
    if (year < 0)
        *at++ = '-';
    const uint64_t y = uint64_t(year < 0 ? -year : year);
    // Years below 10000 get four zero-padded digits (5 gives "0005"); wider years print all their
    // digits.
    if (y < 10000) {
        two(uint32_t(y / 100));
        two(uint32_t(y % 100));
    } else {
        const std::string digits = std::to_string(y);
        at = std::copy(digits.begin(), digits.end(), at);
    }
    *at++ = '-';
    two(uint32_t(month));
    *at++ = '-';
    two(uint32_t(day));
    *at++ = 'T';
    two(uint32_t(secs / 3600));
    *at++ = ':';
    two(uint32_t(secs / 60 % 60));
    *at++ = ':';
    two(uint32_t(secs % 60));
    // The fraction is always nine digits, one digit and then four pairs, so 500000000 gives
    // ".500000000".
    if (t.nanoseconds) {
        const uint32_t ns = t.nanoseconds % 1000000000u;
        *at++ = '.';
        *at++ = char('0' + ns / 100000000u);
        two(ns / 1000000u % 100);
        two(ns / 10000u % 100);
        two(ns / 100u % 100);
        two(ns % 100);
    }
    *at++ = 'Z';
    return std::string(buf, size_t(at - buf));
}

} // namespace velmora::fs
