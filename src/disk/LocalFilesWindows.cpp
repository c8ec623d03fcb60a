/*
 * Windows forms of the small-file helpers, opened through long-path names: readRegularFile loads a
 * file whole within a size limit, and appendToFile writes at the end of a file opened for
 * appending only, after refusing directories and links.
 */
#include "disk/LocalFiles.h"
#include "disk/WindowsText.h"

#include <algorithm>
#include <windows.h>

namespace velmora::local {

FileBytes readRegularFile(const std::filesystem::path& path, uint64_t maxBytes) {
    FileBytes out;
    HANDLE h = ::CreateFileW(win::longPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return out;
    out.opened = true;
    LARGE_INTEGER size{};
    if (::GetFileType(h) == FILE_TYPE_DISK && ::GetFileSizeEx(h, &size) && !path.native().starts_with(L"\\\\.\\")) {
        out.regular = true;
        out.size = uint64_t(size.QuadPart);
    }
    if (out.regular && out.size <= maxBytes) {
        out.data.resize(size_t(out.size));
        size_t got = 0;
        while (got < out.data.size()) {
            DWORD n = 0;
            // ReadFile takes a DWORD count, so reads go in pieces of at most 1 GiB; a failed or
            // empty read stops the loop and data keeps what arrived.
            DWORD want = DWORD(std::min<size_t>(out.data.size() - got, 1u << 30));
            if (!::ReadFile(h, out.data.data() + got, want, &n, nullptr) || n == 0)
                break;
            got += n;
        }
        out.data.resize(got);
    }
    ::CloseHandle(h);
    return out;
}

AppendResult appendToFile(const std::filesystem::path& path,
                          const std::function<std::vector<uint8_t>(uint64_t)>& make, int& err) {
    // FILE_APPEND_DATA without FILE_WRITE_DATA: nothing already there can be overwritten.
    HANDLE h = ::CreateFileW(win::longPath(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                             FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                             nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return AppendResult::CannotCreate;
    FILE_ATTRIBUTE_TAG_INFO tag{};
    LARGE_INTEGER size{};
    if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) ||
        (tag.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) || !::GetFileSizeEx(h, &size)) {
        ::CloseHandle(h);
        return AppendResult::CannotCreate;
    }
    std::vector<uint8_t> bytes = make(uint64_t(size.QuadPart));
    // writeAll returns a nonzero Windows error on failure, turned into an errno for err.
    if (DWORD e = win::writeAll(h, bytes.data(), bytes.size())) {
        err = win::errnoFrom(e);
        ::CloseHandle(h);
        return AppendResult::WriteFailed;
    }
    ::CloseHandle(h);
    return AppendResult::Done;
}

} // namespace velmora::local
