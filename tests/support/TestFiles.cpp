/*
 * Rounds the platform's nanosecond file times down to whole seconds or to the saved step, and
 * holds TZ for a scope, restoring the earlier value or its absence on destruction.
 */
#include "TestFiles.h"

#include <cstdlib>

namespace velmora::test {

std::optional<int64_t> modificationSeconds(const std::filesystem::path& path) {
    std::optional<int64_t> ns = modificationNs(path);
    if (!ns)
        return std::nullopt;
    // Floors rather than truncates: -1500000000 ns gives -1 - 1 = -2 s, not -1.
    return *ns / 1000000000 - (*ns % 1000000000 < 0 ? 1 : 0);
}

int64_t savedTimeNs(int64_t ns) {
    int64_t step = fileTimeStepNs();
    int64_t rest = ns % step;
    // Floors as well: with a step of 100, -150 leaves rest -50, which becomes 50, giving -200.
    return ns - (rest < 0 ? rest + step : rest);
}

ScopedTimeZone::ScopedTimeZone(const char* tz) {
    const char* old = std::getenv("TZ");
    if (old)
        saved_ = old;
    setTimeZoneVariable(tz);
}

ScopedTimeZone::~ScopedTimeZone() { setTimeZoneVariable(saved_ ? saved_->c_str() : nullptr); }

} // namespace velmora::test
