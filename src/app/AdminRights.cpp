#include "app/AdminRights.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace velmora {

namespace {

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
    return ::geteuid() == 0;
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
        if (a.rfind(kUserEnvPrefix, 0) != 0) {
            rest.push_back(std::move(a));
            continue;
        }
        std::string pair = a.substr(std::char_traits<char>::length(kUserEnvPrefix));
        size_t eq = pair.find('=');
        if (eq == std::string::npos || !knownName(pair.substr(0, eq)))
            continue;
        ::setenv(pair.substr(0, eq).c_str(), pair.substr(eq + 1).c_str(), 1);
    }
    args = std::move(rest);
}

std::string ownExecutablePath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

std::optional<int> runWithAdministratorRights(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"pkexec", program};
    all.insert(all.end(), args.begin(), args.end());
    for (std::string& e : userEnvironmentArguments())
        all.push_back(std::move(e));
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0)
        return std::nullopt;
    if (pid == 0) {
        ::execvp("pkexec", argv.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return std::nullopt;
    if (!WIFEXITED(status))
        return 1;
    int code = WEXITSTATUS(status);
    // pkexec's own answers: 126 the request was dismissed or refused, 127 no pkexec or no program.
    if (code == 126 || code == 127)
        return std::nullopt;
    return code;
}

} // namespace velmora
