/*
 * Holds a test override for the rights check and carries desktop variables across an elevated
 * restart. userEnvironmentArguments turns the variables that are set into "--user-env=NAME=VALUE"
 * arguments, and applyUserEnvironmentArguments strips such arguments from a list and sets them.
 * Both sides use the one name table.
 */
#include "app/AdminRights.h"

#include <cstdlib>

namespace velmora {

namespace {

// Empty means the platform is asked; once set, hasAdministratorRights returns this value without
// checking.
std::optional<bool> g_testRights;

constexpr const char* kUserEnvPrefix = "--user-env=";

// What a Qt program needs to show itself on the user's display, in the user's look and language.
constexpr const char* kUserEnvNames[] = {
    "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP",
    "QT_QPA_PLATFORM", "QT_QPA_PLATFORMTHEME", "QT_STYLE_OVERRIDE", "QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS",
    "QT_AUTO_SCREEN_SCALE_FACTOR", "QT_FONT_DPI", "GTK_THEME", "XCURSOR_THEME", "XCURSOR_SIZE", "LANG",
    "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LC_CTYPE",
};

bool knownName(const std::string& name) {
    for (const char* n : kUserEnvNames)
        if (name == n)
            return true;
    return false;
}

} // namespace

bool hasAdministratorRights() {
    if (g_testRights)
        return *g_testRights;
    return detail::processHasAdministratorRights();
}

void setAdministratorRightsForTest(std::optional<bool> value) { g_testRights = value; }

std::vector<std::string> userEnvironmentArguments() {
    std::vector<std::string> out;
    for (const char* n : kUserEnvNames)
        if (const char* v = std::getenv(n))
            out.push_back(std::string(kUserEnvPrefix) + n + "=" + v);
    return out;
}

void applyUserEnvironmentArguments(std::vector<std::string>& args) {
    std::vector<std::string> rest;
    for (std::string& a : args) {
        // rfind from position 0 is a prefix test; arguments without the prefix stay in their
        // original order.
        if (a.rfind(kUserEnvPrefix, 0) != 0) {
            rest.push_back(std::move(a));
            continue;
        }
        // Example: "--user-env=LANG=C" gives pair "LANG=C", eq 4, name "LANG", value "C"; a value
        // may itself hold '=', since only the first one splits.
        std::string pair = a.substr(std::char_traits<char>::length(kUserEnvPrefix));
        size_t eq = pair.find('=');
        // A malformed or unknown pair is dropped from args entirely, not passed on as an ordinary
        // argument.
        if (eq == std::string::npos || !knownName(pair.substr(0, eq)))
            continue;
        detail::setEnvironment(pair.substr(0, eq), pair.substr(eq + 1));
    }
    args = std::move(rest);
}

} // namespace velmora
