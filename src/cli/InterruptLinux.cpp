// Ctrl+C and SIGTERM stop the running scan or save (its stop flag) instead of the program.
#include "cli/VolumeSelection.h"

#include <csignal>

namespace velmora::cli {

namespace {

std::atomic<bool>* gInterruptFlag = nullptr;

void onInterrupt(int) {
    if (gInterruptFlag)
        gInterruptFlag->store(true);
}

} // namespace

void stopOnInterrupt(std::atomic<bool>* flag) {
    gInterruptFlag = flag;
    struct sigaction sa {};
    sa.sa_handler = flag ? onInterrupt : SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

} // namespace velmora::cli
