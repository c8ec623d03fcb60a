#include "fs/common/DisplayFormats.h"

#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>
#include <vector>

namespace velmora::display {

namespace {

std::string format(const char* fmt, auto... args) {
    char buffer[256];
    int n = std::snprintf(buffer, sizeof buffer, fmt, args...);
    if (n < 0)
        return {};
    return std::string(buffer, size_t(n) < sizeof buffer ? size_t(n) : sizeof buffer - 1);
}

using Bits = std::initializer_list<std::pair<uint32_t, const char*>>;

// Letters of flag bits, for every combination of the bits shown, made once: every listed
// entry shows one of these.
class BitLetters {
public:
    BitLetters(Bits bits) : bits_(bits) {
        texts_.resize(size_t(1) << bits_.size());
        for (size_t i = 0; i < texts_.size(); ++i)
            for (size_t k = 0; k < bits_.size(); ++k)
                if (i >> k & 1)
                    texts_[i] += bits_[k].second;
    }
    const std::string& operator()(uint32_t value) const {
        size_t i = 0;
        for (size_t k = 0; k < bits_.size(); ++k)
            i |= size_t((value & bits_[k].first) != 0) << k;
        return texts_[i];
    }

private:
    std::vector<std::pair<uint32_t, const char*>> bits_;
    std::vector<std::string> texts_;
};

// Results remembered by the 32-bit key they were made from, one per place of a small table:
// a volume's entries share few distinct time stamps, and each is asked for three times.
template <typename Value>
class Remembered {
public:
    template <typename Make>
    const Value& get(uint32_t key, Make&& make) {
        Slot& s = slots_[(key * 2654435761u) >> (32 - kBits)];
        if (!s.used || s.key != key) {
            s.value = make();
            s.key = key;
            s.used = true;
        }
        return s.value;
    }
    void clear() {
        for (Slot& s : slots_)
            s.used = false;
    }

private:
    static constexpr unsigned kBits = 10;
    struct Slot {
        uint32_t key = 0;
        bool used = false;
        Value value{};
    };
    std::array<Slot, size_t(1) << kBits> slots_{};
};

// The time zone a cached local-time result was made in: TZ as it was (unset is not the same
// as empty, which names UTC). current() says whether it still is, and takes it as it is now.
// The GNU C library's setenv keeps every text it was given and frees none, so there the same
// address is the same text (the common case, checked first); otherwise the text is compared.
class ZoneStamp {
public:
    bool current() {
        const char* tz = std::getenv("TZ");
#ifdef __GLIBC__
        if (seen_ && tz == at_)
            return true;
#endif
        const bool same = seen_ && (tz ? value_ && *value_ == tz : !value_);
        seen_ = true;
        at_ = tz;
        if (!same)
            value_ = tz ? std::optional<std::string>(tz) : std::nullopt;
        return same;
    }

private:
    bool seen_ = false;
    const char* at_ = nullptr;
    std::optional<std::string> value_;  // none: TZ unset
};

std::string localText(int64_t seconds) {
    // Listings show thousands of entries of the same minute; the text depends on the minute
    // and the time zone only, and the time-zone conversion is the costly part.
    thread_local struct {
        bool valid = false;
        int64_t minute = 0;
        ZoneStamp zone;
        std::string text;
    } last;
    int64_t minute = seconds >= 0 ? seconds / 60 : -((-seconds + 59) / 60);
    if (!last.zone.current())
        last.valid = false;
    if (last.valid && last.minute == minute)
        return last.text;
    CalendarTime t;
    if (!localCalendar(seconds, t))
        return {};
    last.text = dateTimeText(t.year, t.month, t.day, t.hour, t.minute);
    last.minute = minute;
    last.valid = true;
    return last.text;
}

// "%02d/%02d/%d" written by hand into `out`, returning the end: listings format three of
// these for every entry, and a formatted print costs more than the rest of an entry's texts.
// Null for values that print otherwise (negative, wider).
char* putDate(char* out, int year, int month, int day) {
    if (year < 0 || year > 99999 || month < 0 || month > 99 || day < 0 || day > 99)
        return nullptr;
    out[0] = char('0' + month / 10);
    out[1] = char('0' + month % 10);
    out[2] = '/';
    out[3] = char('0' + day / 10);
    out[4] = char('0' + day % 10);
    out[5] = '/';
    char* p = out + 6;
    int digits = year >= 10000 ? 5 : year >= 1000 ? 4 : year >= 100 ? 3 : year >= 10 ? 2 : 1;
    for (int k = digits - 1; k >= 0; --k, year /= 10)
        p[k] = char('0' + year % 10);
    return p + digits;
}

} // namespace

std::string sizeText(uint64_t bytes) {
    double x = double(bytes);
    if (x / 1073741824.0 >= 1)
        return format("%.2f GB", x / 1073741824.0);
    if (x / 1048576.0 >= 1)
        return format("%.2f MB", x / 1048576.0);
    if (x / 1024.0 >= 1)
        return format("%.2f KB", x / 1024.0);
    // Most entries of a listing are this small: written without printf.
    char text[16];
    auto end = std::to_chars(text, text + sizeof text, bytes).ptr;
    std::string out(text, size_t(end - text));
    out += " Bytes";
    return out;
}

std::string dateTimeText(int year, int month, int day, int hour, int minute) {
    const bool pm = hour > 12;
    const int h = pm ? hour - 12 : hour;
    char text[32];
    char* p = h < 0 || h > 99 || minute < 0 || minute > 99 ? nullptr : putDate(text, year, month, day);
    if (!p) {
        if (pm)
            return format("%02d/%02d/%d  %02d:%02d PM", month, day, year, h, minute);
        return format("%02d/%02d/%d  %02d:%02d AM", month, day, year, h, minute);
    }
    const char tail[] = {' ', ' ', char('0' + h / 10), char('0' + h % 10), ':', char('0' + minute / 10),
                         char('0' + minute % 10), ' ', pm ? 'P' : 'A', 'M'};
    std::memcpy(p, tail, sizeof tail);
    return std::string(text, size_t(p + sizeof tail - text));
}

std::string dateText(int year, int month, int day) {
    char text[16];
    char* p = putDate(text, year, month, day);
    if (!p)
        return format("%02d/%02d/%d ", month, day, year);
    *p++ = ' ';
    return std::string(text, size_t(p - text));
}

bool localCalendar(int64_t seconds, CalendarTime& out) {
    if (seconds < int64_t(std::numeric_limits<time_t>::min()) ||
        seconds > int64_t(std::numeric_limits<time_t>::max()))
        return false;
    time_t t = time_t(seconds);
    struct tm tm {};
    if (!localtime_r(&t, &tm))
        return false;
    out.year = tm.tm_year + 1900;
    out.month = tm.tm_mon + 1;
    out.day = tm.tm_mday;
    out.hour = tm.tm_hour;
    out.minute = tm.tm_min;
    out.second = tm.tm_sec;
    return true;
}

int64_t fileTimeToUnix(uint64_t ntfsFiletime) {
    // Floor division so that times before 1970 round towards the past.
    int64_t ticks = int64_t(ntfsFiletime / 10000000ULL) - kFileTimeUnixEpoch / 10000000LL;
    return ticks;
}

int32_t fileTimeNanoseconds(uint64_t ntfsFiletime) { return int32_t(ntfsFiletime % 10000000ULL) * 100; }

uint64_t unixToFileTime(int64_t seconds) {
    int64_t ticksPerSecond = 10000000LL;
    if (seconds < -kFileTimeUnixEpoch / ticksPerSecond)
        return 0;
    return uint64_t(seconds + kFileTimeUnixEpoch / ticksPerSecond) * uint64_t(ticksPerSecond);
}

int64_t hfsTimeToUnix(uint32_t seconds) { return int64_t(seconds) - kHfsUnixEpochDelta; }

std::string fileTimeText(uint64_t ntfsFiletime) { return localText(fileTimeToUnix(ntfsFiletime)); }

std::string unixTimeText(int64_t seconds) { return localText(seconds); }

std::string hfsTimeText(uint32_t seconds) { return localText(hfsTimeToUnix(seconds)); }

CalendarTime fatCalendar(uint16_t date, uint16_t time) {
    CalendarTime t;
    t.year = (date >> 9) + 1980;
    t.month = (date >> 5) & 0x0F;
    t.day = date & 0x1F;
    t.hour = time >> 11;
    t.minute = (time >> 5) & 0x3F;
    t.second = (time & 0x1F) * 2;
    return t;
}

// Shown as stored (no zone), so remembered by the words alone.
std::string fatDateTimeText(uint16_t date, uint16_t time) {
    thread_local Remembered<std::string> texts;
    return texts.get(uint32_t(date) << 16 | time, [&] {
        CalendarTime t = fatCalendar(date, time);
        return dateTimeText(t.year, t.month, t.day, t.hour, t.minute);
    });
}

std::string fatDateText(uint16_t date) {
    thread_local Remembered<std::string> texts;
    return texts.get(date, [&] {
        CalendarTime t = fatCalendar(date, 0);
        return dateText(t.year, t.month, t.day);
    });
}

std::string exFatTimestampText(uint32_t timestamp) {
    return fatDateTimeText(uint16_t(timestamp >> 16), uint16_t(timestamp & 0xFFFF));
}

int64_t localTimeToUnix(int year, int month, int day, int hour, int minute, int second) {
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return int64_t(mktime(&tm));
}

int64_t fatDateTimeToUnix(uint16_t date, uint16_t time) {
    // The C library's conversion (zone rules behind a lock) is most of a listed entry's cost.
    // The result depends on the two words and the zone only.
    thread_local struct {
        ZoneStamp zone;
        Remembered<int64_t> seconds;
    } cache;
    if (!cache.zone.current())
        cache.seconds.clear();
    return cache.seconds.get(uint32_t(date) << 16 | time, [&] {
        CalendarTime t = fatCalendar(date, time);
        return localTimeToUnix(t.year, t.month, t.day, t.hour, t.minute, t.second);
    });
}

std::string ntfsAttributeText(uint32_t flags) {
    static const BitLetters letters{{0x0001, "-R"}, {0x0002, "-H"}, {0x0200, "-S"},
                                    {0x0020, "-A"}, {0x0800, "-C"}, {0x4000, "-E"}};
    return letters(flags);
}

std::string fatAttributeText(uint8_t attributes) {
    static const BitLetters letters{{0x01, "-R"}, {0x02, "-H"}, {0x04, "-S"}, {0x20, "-A"}};
    return letters(attributes);
}

std::string extModeText(uint32_t mode) {
    static const BitLetters letters{{0x001, "-OE"}, {0x002, "-OW"}, {0x004, "-OR"},
                                    {0x008, "-GE"}, {0x010, "-GW"}, {0x020, "-GR"},
                                    {0x040, "-UE"}, {0x080, "-UW"}, {0x100, "-UR"}};
    return letters(mode);
}

std::string hfsModeText(uint32_t mode) {
    static const BitLetters letters{{0x040, "-Owner:X"}, {0x080, "-Owner:W"}, {0x100, "-Owner:R"},
                                    {0x001, "-OX"}, {0x002, "-OW"}, {0x004, "-OR"},
                                    {0x008, "-GX"}, {0x010, "-GW"}, {0x020, "-GR"}};
    return letters(mode);
}

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}

} // namespace velmora::display
