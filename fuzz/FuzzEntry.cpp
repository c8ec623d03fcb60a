// libFuzzer's entry point.
#include "FuzzHarness.h"

#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Without TZ the C library looks at /etc/localtime again on every local time conversion
    // (a system call per timestamp); named once, the zone is read once. The same zone.
    if (!std::getenv("TZ"))
        setenv("TZ", ":/etc/localtime", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velmora::fuzz::runInput(data, size, nullptr);
    return 0;
}
