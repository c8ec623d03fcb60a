// Reading a map file, and writing one by replacing the old one in one step (Windows).
#include "disk/Mapfile.h"
#include "disk/PathText.h"
#include "disk/WindowsText.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <windows.h>

namespace velmora {

namespace {

// Passes a Windows error code through errnoFrom to strerror, so messages read the same as the
// Linux ones.
std::string winText(DWORD e) { return std::strerror(win::errnoFrom(e)); }

} // namespace

// Same contract as the Linux reader. FILE_SHARE_WRITE lets the file open even while another handle
// holds it for writing.
bool readMapText(const std::filesystem::path& path, std::string& text, std::string& error) {
    HANDLE h = ::CreateFileW(win::longPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = utf8Path(path) + ": " + winText(::GetLastError());
        return false;
    }
    text.clear();
    char buf[65536];
    bool ok = true;
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
            error = utf8Path(path) + ": " + winText(::GetLastError());
            ok = false;
            break;
        }
        if (n == 0)
            break;
        // n is at most 65536, so the sum cannot overflow.
        if (text.size() + n > kMaxMapText) {
            error = utf8Path(path) + ": too large for a map";
            ok = false;
            break;
        }
        text.append(buf, n);
    }
    ::CloseHandle(h);
    return ok;
}

bool writeMapfile(const std::filesystem::path& path, const Mapfile& map, std::string& error,
                  const std::vector<std::string>& comments) {
    std::string text = map.format(comments);
    std::wstring target = win::longPath(path);
    std::wstring temp;
    HANDLE h = INVALID_HANDLE_VALUE;
    // Tries names such as "IMAGE.map.4242-0", then "IMAGE.map.4242-1", with the process id and a
    // counter, for up to 1000 numbers. CREATE_NEW fails on an existing name, and any error other
    // than ERROR_FILE_EXISTS ends the search at once.
    for (unsigned n = 0; n < 1000 && h == INVALID_HANDLE_VALUE; ++n) {
        temp = target + L"." + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(n);
        h = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS)
            break;
    }
    // Closes the handle only while it is open. The temporary file is deleted in every case.
    auto fail = [&](DWORD e) {
        if (h != INVALID_HANDLE_VALUE)
            ::CloseHandle(h);
        ::DeleteFileW(temp.c_str());
        error = utf8Path(path) + ": cannot write the map: " + winText(e);
        return false;
    };
    // No handle after the loop: GetLastError still holds the last CreateFileW error.
    if (h == INVALID_HANDLE_VALUE)
        return fail(::GetLastError());
    if (DWORD e = win::writeAll(h, text.data(), text.size()))
        return fail(e);
    // The data reaches the disk before the move replaces the old map.
    if (!::FlushFileBuffers(h))
        return fail(::GetLastError());
    ::CloseHandle(h);
    // Cleared so that fail, after a failed move, does not close the handle a second time.
    h = INVALID_HANDLE_VALUE;
    // Replaces the old map in one step, and returns only once that is on the disk.
    if (!::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return fail(::GetLastError());
    return true;
}

} // namespace velmora
