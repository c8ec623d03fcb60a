// Administrator rights for reading whole disks: whether the program has them, and starting it
// anew through pkexec when it has not, with the user's display and theme kept.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmora {

// True when the process may open the machine's disks (it runs as root).
bool hasAdministratorRights();
// Tests pretend either way; nullopt returns to the real answer.
void setAdministratorRightsForTest(std::optional<bool> value);

// pkexec starts its program with a clean environment. The desktop variables a GUI needs to
// appear on the user's screen in the user's theme travel as "--user-env=NAME=VALUE" arguments.
std::vector<std::string> userEnvironmentArguments();
// Takes the "--user-env=" arguments out of `args` and sets those of the known names (only
// those: the arguments come from an unprivileged caller).
void applyUserEnvironmentArguments(std::vector<std::string>& args);

// Runs `program` with `args` (plus the user's environment) through pkexec and waits for it.
// Returns its exit code, or nullopt when it never ran (no pkexec, or the user dismissed the
// request for the password).
std::optional<int> runWithAdministratorRights(const std::string& program, const std::vector<std::string>& args);

// This program's own path, as pkexec's policy names it.
std::string ownExecutablePath();

} // namespace velmora
