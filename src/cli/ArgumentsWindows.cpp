// The narrow argv of a Windows program is in the ANSI code page: a path with a character
// outside it (Cyrillic on a Western system, CJK almost anywhere) arrives as '?'. The UTF-16
// command line holds every character.
#include "cli/Cli.h"
#include "disk/WindowsText.h"

#include <windows.h>
#include <shellapi.h>

namespace velmora::cli {

Args commandArguments(int argc, char** argv) {
    // What is written goes out as UTF-8; a console shows it right when told so.
    ::SetConsoleOutputCP(CP_UTF8);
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
