// Ctrl+C and SIGTERM stop the running scan or save (its stop flag) instead of the program.
#include "cli/VolumeSelection.h"

#include <csignal>
#include <sys/ioctl.h>
#include <unistd.h>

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

int stderrColumns() {
    struct winsize ws {};
    return ::ioctl(2, TIOCGWINSZ, &ws) == 0 ? int(ws.ws_col) : 0;
}

} // namespace velmora::cli
