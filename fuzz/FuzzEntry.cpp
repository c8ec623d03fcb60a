// libFuzzer's entry point.
#include "FuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velmora::fuzz::runInput(data, size, nullptr);
    return 0;
}
