// Ctrl+C, Ctrl+Break and closing the console stop the running scan or save (its stop flag)
// instead of the program.
#include "cli/VolumeSelection.h"

#include <windows.h>

namespace velmora::cli {

namespace {

std::atomic<std::atomic<bool>*> gInterruptFlag{nullptr};

BOOL WINAPI onConsoleEvent(DWORD event) {
    std::atomic<bool>* flag = gInterruptFlag.load();
    if (!flag || (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT))
        return FALSE;
    flag->store(true);
    return TRUE;
}

} // namespace

void stopOnInterrupt(std::atomic<bool>* flag) {
    static bool installed = false;
    gInterruptFlag = flag;
    if (!installed)
        installed = ::SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
}

int stderrColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info))
        return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

} // namespace velmora::cli
