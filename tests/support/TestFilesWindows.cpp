// File facts by the Windows API (FILETIME, compressed size), TZ by _putenv_s and _tzset.
#include "TestFiles.h"

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>

namespace velmora::test {

std::optional<int64_t> modificationNs(const std::filesystem::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
        return std::nullopt;
    // 100 ns units since 1601-01-01.
    constexpr int64_t kEpochDelta = 11644473600LL * 10000000LL;
    int64_t ticks = int64_t((uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime);
    return (ticks - kEpochDelta) * 100;
}

int64_t fileTimeStepNs() { return 100; }

// The allocation size of the file's standard information: clusters in use, holes of a sparse
// file not counted (Wine reports the host file's blocks, as stat does; its compressed size is
// the length).
std::optional<uint64_t> allocatedBytes(const std::filesystem::path& file) {
    HANDLE h = ::CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return std::nullopt;
    FILE_STANDARD_INFO info{};
    bool ok = ::GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof info) != 0;
    ::CloseHandle(h);
    if (!ok)
        return std::nullopt;
    return uint64_t(info.AllocationSize.QuadPart);
}

int createNewFile(const std::filesystem::path& file) {
    int fd = -1;
    if (::_wsopen_s(&fd, file.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _SH_DENYNO,
                    _S_IREAD | _S_IWRITE) != 0)
        return -1;
    return fd;
}

void closeFile(int fd) { ::_close(fd); }

void setTimeZoneVariable(const char* value) {
    ::_putenv_s("TZ", value ? value : "");
    ::_tzset();
}

} // namespace velmora::test
