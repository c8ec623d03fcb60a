// The narrow argv of a Windows program is in the ANSI code page: a path with a character
// outside it (Cyrillic on a Western system, CJK almost anywhere) arrives as '?'. The UTF-16
// command line holds every character.
#include "cli/Cli.h"
#include "disk/WindowsText.h"

#include <windows.h>
#include <shellapi.h>

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace velmora::cli {

Args commandArguments(int argc, char** argv) {
    // What is written goes out as UTF-8; a console shows it right when told so, and redraws
    // the progress line by the escape that clears to the line's end once it takes them.
    ::SetConsoleOutputCP(CP_UTF8);
    HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (err != INVALID_HANDLE_VALUE && ::GetConsoleMode(err, &mode))
        ::SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!wide)
        return Args(argv + 1, argv + argc);
    Args args;
    for (int i = 1; i < count; ++i)
        args.push_back(win::utf8(wide[i]));
    ::LocalFree(wide);
    return args;
}

} // namespace velmora::cli
