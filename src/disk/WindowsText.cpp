/*
 * Converts UTF-8 to UTF-16 and back through the Windows API, makes absolute paths with the "\\?\"
 * prefix, maps Windows error codes to errno values, and writes a buffer in full through WriteFile.
 * Each conversion calls the API twice: once with no output to learn the length, then again to fill
 * a string of that length. The map writers use longPath, errnoFrom and writeAll.
 */
#include "disk/WindowsText.h"

#include <algorithm>
#include <cerrno>
#include <windows.h>

namespace velmora::win {

std::wstring wide(std::string_view s) {
    if (s.empty())
        return {};
    // With no output buffer the call returns the length needed. A result of 0 or less, such as for
    // invalid input, gives an empty string.
    int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring out(size_t(n > 0 ? n : 0), L'\0');
    if (n > 0)
        ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n);
    return out;
}

std::string utf8(std::wstring_view s) {
    if (s.empty())
        return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(n > 0 ? n : 0), '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring longPath(const std::filesystem::path& path) {
    std::wstring p = path.native();
    // Device paths and paths that already carry the prefix go to the API unchanged.
    if (p.starts_with(L"\\\\?\\") || p.starts_with(L"\\\\.\\"))
        return p;
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(path, ec);
    // When absolute fails, the path is kept as it was given.
    if (!ec)
        p = abs.make_preferred().native();
    for (wchar_t& c : p)
        if (c == L'/')
            c = L'\\';
    // "\\server\share\a" becomes "\\?\UNC\server\share\a": the two leading backslashes are
    // replaced by the UNC prefix.
    if (p.starts_with(L"\\\\"))
        return L"\\\\?\\UNC\\" + p.substr(2);
    if (p.size() >= 2 && p[1] == L':')
        return L"\\\\?\\" + p;
    // A path with neither a drive letter nor a UNC form is returned without the prefix.
    return p;
}

int errnoFrom(unsigned long e) {
    switch (e) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EACCES;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
        return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_NOT_READY:
    case ERROR_DEV_NOT_EXIST:
        return ENODEV;
    // End of file is not an error, so it maps to 0.
    case ERROR_HANDLE_EOF:
        return 0;
    case ERROR_INVALID_PARAMETER:
    case ERROR_NEGATIVE_SEEK:
        return EINVAL;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    default:
        return EIO;
    }
}

// Writes at most 1 GiB per call. With an offset, each call uses an OVERLAPPED at an offset that
// moves forward; without one, WriteFile uses the file pointer. Example: 3 GiB at offset 0 takes
// three calls, at 0, 1 GiB and 2 GiB.
unsigned long writeAll(void* handle, const void* data, size_t size, std::optional<uint64_t> offset) {
    auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        OVERLAPPED ov{};
        if (offset) {
            ov.Offset = DWORD(*offset & 0xFFFFFFFFu);
            ov.OffsetHigh = DWORD(*offset >> 32);
        }
        DWORD n = 0;
        DWORD want = DWORD(std::min<size_t>(size, 1u << 30));
        if (!::WriteFile(handle, p, want, &n, offset ? &ov : nullptr))
            return ::GetLastError();
        // A call that succeeds but writes nothing is reported as ERROR_DISK_FULL. Without this the
        // loop would never end.
        if (n == 0)
            return ERROR_DISK_FULL;
        p += n;
        size -= n;
        if (offset)
            *offset += n;
    }
    return 0;
}

} // namespace velmora::win
