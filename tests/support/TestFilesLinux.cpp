// File facts by stat(2), TZ by setenv and tzset (Linux).
#include "TestFiles.h"

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::test {

std::optional<int64_t> modificationNs(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    // Seconds are widened to int64_t before the multiply, so seconds times 10^9 is computed in 64
    // bits.
    return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

int64_t fileTimeStepNs() { return 1; }

std::optional<uint64_t> allocatedBytes(const std::filesystem::path& file) {
    struct stat st {};
    // lstat rather than stat, so a symbolic link reports its own blocks, not its target's.
    if (::lstat(file.c_str(), &st) != 0)
        return std::nullopt;
    // st_blocks counts 512-byte units whatever the file system's block size, so holes add nothing.
    return uint64_t(st.st_blocks) * 512;
}

int createNewFile(const std::filesystem::path& file) {
    // O_EXCL turns an existing file into a failure (-1) instead of opening or truncating it.
    return ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
}

void closeFile(int fd) { ::close(fd); }

void setTimeZoneVariable(const char* value) {
    // tzset afterwards makes the C library's local-time functions read the changed variable.
    if (value)
        ::setenv("TZ", value, 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

} // namespace velmora::test
