/*
 * Finds the source, build, fixture and shared folders from environment variables, with compiled-in
 * fallbacks. It also makes throwaway folders and runs shell commands through the platform's pipe
 * functions. runCapturing combines run and TempDir: stdout is read from the pipe while stderr goes
 * to a file in a fresh folder, read back after the command ends.
 */
#include "Fixtures.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <fstream>

namespace fs = std::filesystem;

namespace velmora::test {

// A variable that is set but empty falls back just like an unset one.
static fs::path envPath(const char* name, const fs::path& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? fs::path(v) : fallback;
}

fs::path sourceDir() { return envPath("VELMORA_SOURCE_DIR", VELMORA_DEFAULT_SOURCE_DIR); }
fs::path binaryDir() { return envPath("VELMORA_BINARY_DIR", VELMORA_DEFAULT_BINARY_DIR); }

// Only the exact value "true" counts as CI.
bool inCi() {
    const char* v = std::getenv("CI");
    return v && std::string(v) == "true";
}

fs::path fixtureDir() { return envPath("VELMORA_FIXTURE_DIR", VELMORA_DEFAULT_FIXTURE_DIR); }

fs::path sharedFile(const std::string& relative) {
    return envPath("VELMORA_SHARED_DIR", VELMORA_DEFAULT_SHARED_DIR) / relative;
}

// Below the build tree, or VELMORA_TEMP_DIR when set (the Windows tests under Wine: see the top
// CMakeLists.txt).
TempDir::TempDir() {
    std::random_device rd;
    path_ = envPath("VELMORA_TEMP_DIR", binaryDir() / "tmp") / ("t" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
}

// Returns -1 when the pipe cannot open; otherwise the pipe is read to its end even without output,
// then the exit status comes from closing it.
int run(const std::string& command, std::string* output) {
    FILE* p = detail::openCommand(command);
    if (!p)
        return -1;
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0)
        if (output)
            output->append(buf.data(), n);
    return detail::closeCommand(p);
}

// The temp folder, with the stderr file, is removed when tmp goes out of scope after the file is
// read.
RunResult runCapturing(const std::string& command) {
    TempDir tmp;
    const auto errFile = tmp.path() / "stderr";
    RunResult r;
    r.code = run(command + " 2>'" + errFile.string() + "'", &r.out);
    std::ifstream in(errFile);
    std::stringstream ss;
    ss << in.rdbuf();
    r.err = ss.str();
    return r;
}

} // namespace velmora::test
