// Administrator rights on Linux: root, and pkexec to become it.
#include "app/AdminRights.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace velmora {

// The effective user id is checked, not the real one.
bool detail::processHasAdministratorRights() { return ::geteuid() == 0; }

void detail::setEnvironment(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
}

std::string ownExecutablePath() {
    std::error_code ec;
    // /proc/self/exe is the kernel's link to the running binary; if reading it fails, an empty
    // string is returned.
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

std::optional<int> runWithAdministratorRights(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"pkexec", program};
    all.insert(all.end(), args.begin(), args.end());
    // The environment arguments follow the caller's own, so the elevated process can strip them
    // with applyUserEnvironmentArguments.
    for (std::string& e : userEnvironmentArguments())
        all.push_back(std::move(e));
    std::vector<char*> argv;
    // argv points into the strings held by `all`, which must stay unchanged until execvp has run.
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
    // Retries when a signal interrupts the wait; any other failure is reported as never ran.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return std::nullopt;
    // A child ended by a signal counts as a failed run with code 1, not as never ran.
    if (!WIFEXITED(status))
        return 1;
    int code = WEXITSTATUS(status);
    // pkexec's own answers: 126 the request was dismissed or refused, 127 no pkexec or no program.
    if (code == 126 || code == 127)
        return std::nullopt;
    return code;
}

} // namespace velmora
