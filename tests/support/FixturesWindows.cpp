// Fixtures under Windows (Wine): the images the Linux tools built, read where the Linux run
// left them; nothing is built here.
#include "Fixtures.h"

#include <array>
#include <cstdio>

namespace fs = std::filesystem;

namespace velmora::test {

FILE* detail::openCommand(const std::string& command) { return ::_popen(command.c_str(), "rb"); }

int detail::closeCommand(FILE* pipe) { return ::_pclose(pipe); }

fs::path fixture(const std::string& name, std::string* why) {
    fs::path image = fixtureDir() / name;
    if (fs::exists(image))
        return image;
    if (why)
        *why = "not built: the Linux run makes it (tests/fixtures/build-fixture " + name + " " + fixtureDir().string() + ")";
    return {};
}

} // namespace velmora::test
