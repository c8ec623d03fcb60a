// Running shell commands, and building fixtures with the real tools (Linux).
#include "Fixtures.h"

#include <array>
#include <cstdio>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace velmora::test {

FILE* detail::openCommand(const std::string& command) { return ::popen(command.c_str(), "r"); }

int detail::closeCommand(FILE* pipe) {
    int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

fs::path fixture(const std::string& name, std::string* why) {
    fs::path dir = fixtureDir();
    fs::path image = dir / name;
    if (fs::exists(image))
        return image;
    std::error_code ec;
    fs::create_directories(dir, ec);
    // One builder at a time: ctest runs test processes in parallel.
    std::string cmd = "flock '" + (dir / ".lock").string() + "' bash '" +
                      (sourceDir() / "tests/fixtures/build-fixture").string() + "' '" + name + "' '" +
                      dir.string() + "' 2>&1";
    std::string out;
    int rc = run(cmd, &out);
    if (rc == 0 && fs::exists(image))
        return image;
    if (why)
        *why = "builder exit " + std::to_string(rc) + ": " + out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
    return {};
}

} // namespace velmora::test
