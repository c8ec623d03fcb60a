// Fixtures under Windows (Wine): the images the Linux tools built, read where the Linux run
// left them; nothing is built here.
#include "Fixtures.h"

#include <array>
#include <cstdio>

namespace fs = std::filesystem;

namespace velmora::test {

int run(const std::string& command, std::string* output) {
    FILE* p = ::_popen(command.c_str(), "rb");
    if (!p)
        return -1;
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0)
        if (output)
            output->append(buf.data(), n);
    return ::_pclose(p);
}

fs::path fixture(const std::string& name, std::string* why) {
    fs::path image = fixtureDir() / name;
    if (fs::exists(image))
        return image;
    if (why)
        *why = "not built: the Linux run makes it (tests/fixtures/build-fixture " + name + " " + fixtureDir().string() + ")";
    return {};
}

} // namespace velmora::test
