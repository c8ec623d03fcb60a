// libFuzzer's entry point for the raw targets.
#include "RawTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velmora::fuzz::runRaw(data, size, nullptr);
    return 0;
}
