#include "TestFiles.h"

#include <cstdlib>

namespace velmora::test {

int64_t savedTimeNs(int64_t ns) {
    int64_t step = fileTimeStepNs();
    int64_t rest = ns % step;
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
