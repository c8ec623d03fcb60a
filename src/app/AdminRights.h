// Administrator rights for reading whole disks: whether the program has them, and starting it
// anew with them when it has not: through pkexec on Linux, with the user's display and theme
// kept; through the elevation prompt ("runas") on Windows. Plain C++, no Qt
// (AdminRightsLinux.cpp, AdminRightsWindows.cpp).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmora {

// True when the process may open the machine's disks (root; on Windows an elevated member of
// the Administrators group).
bool hasAdministratorRights();
// Tests pretend either way; nullopt returns to the real answer.
void setAdministratorRightsForTest(std::optional<bool> value);

// pkexec starts its program with a clean environment. The desktop variables a GUI needs to
// appear on the user's screen in the user's theme travel as "--user-env=NAME=VALUE" arguments.
std::vector<std::string> userEnvironmentArguments();
// Takes the "--user-env=" arguments out of `args` and sets those of the known names (only
// those: the arguments come from an unprivileged caller).
void applyUserEnvironmentArguments(std::vector<std::string>& args);

// Runs `program` with `args` (plus the user's environment) through pkexec, or elevated on
// Windows, and waits for it. Returns its exit code, or nullopt when it never ran (no pkexec,
// or the user dismissed the request for the password or consent).
std::optional<int> runWithAdministratorRights(const std::string& program, const std::vector<std::string>& args);

// This program's own path (UTF-8), as pkexec's policy names it.
std::string ownExecutablePath();

namespace detail {
// The platform's parts.
bool processHasAdministratorRights();
void setEnvironment(const std::string& name, const std::string& value);
#ifdef _WIN32
// The arguments as one command line that splits back into them (CommandLineToArgvW).
std::wstring windowsCommandLine(const std::vector<std::string>& args);
#endif
} // namespace detail

} // namespace velmora
