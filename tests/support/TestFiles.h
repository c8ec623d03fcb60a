// File facts and process settings the tests compare against, the same way on every platform
// (TestFilesLinux.cpp: POSIX calls; TestFilesWindows.cpp: the Windows API and C runtime).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velmora::test {

// A file's or folder's modification time in nanoseconds since 1970 (UTC); nothing when it
// cannot be read.
std::optional<int64_t> modificationNs(const std::filesystem::path& path);
// The same in whole seconds (rounded down, as stat's seconds are).
std::optional<int64_t> modificationSeconds(const std::filesystem::path& path);

// The finest step of a saved modification time (1 ns on Linux, 100 ns on Windows).
int64_t fileTimeStepNs();
// The time a file whose modification time is set to `ns` reads back with (the step above).
int64_t savedTimeNs(int64_t ns);

// The bytes a file takes on its disk (holes take none); nothing when it cannot be read.
std::optional<uint64_t> allocatedBytes(const std::filesystem::path& file);

// A new file opened for writing as a descriptor (fails when it exists); -1 on failure.
int createNewFile(const std::filesystem::path& file);
void closeFile(int fd);

// Sets the TZ variable (nullptr removes it) and makes the C library read it again.
void setTimeZoneVariable(const char* value);

// TZ set to a zone for a scope, the previous value back afterwards. On Windows the C runtime
// understands zones written as a name and an offset ("UTC0", "PST8PDT"), not zone file names.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> saved_;
};

} // namespace velmora::test
