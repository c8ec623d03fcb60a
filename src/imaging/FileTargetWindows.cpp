// Writing the image (Windows): WriteFile at offsets in place, FlushFileBuffers before each map
// save. A new image file is sparse, so growing it to the source's length takes no room yet.
#include "imaging/Imager.h"
#include "disk/WindowsText.h"

#include <algorithm>
#include <cerrno>
#include <windows.h>
#include <winioctl.h>

namespace velmora::imaging {

namespace {

HANDLE asHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

} // namespace

FileTarget::~FileTarget() { close(); }

void FileTarget::close() {
    if (handle_ != -1)
        ::CloseHandle(asHandle(handle_));
    handle_ = -1;
}

bool FileTarget::open(const std::filesystem::path& path) {
    close();
    // Others may read the image meanwhile; nobody else may write it. Devices are only opened.
    std::wstring name = win::longPath(path);
    const bool device = name.starts_with(L"\\\\.\\");
    HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | (device ? FILE_SHARE_WRITE : 0),
                             nullptr, device ? OPEN_EXISTING : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD opened = ::GetLastError();
    if (h == INVALID_HANDLE_VALUE) {
        lastError = win::errnoFrom(opened);
        return false;
    }
    if (!device && opened != ERROR_ALREADY_EXISTS) {
        // Only a file made just now: an existing image keeps what it is.
        DWORD got = 0;
        ::DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &got, nullptr);
    }
    handle_ = reinterpret_cast<intptr_t>(h);
    return true;
}

bool FileTarget::write(int64_t offset, const void* data, size_t count) {
    if (DWORD e = win::writeAll(asHandle(handle_), data, count, uint64_t(offset))) {
        lastError = win::errnoFrom(e);
        return false;
    }
    unflushed_ += count;
    return true;
}

bool FileTarget::flush() {
    if (unflushed_ == 0)
        return true;
    if (!::FlushFileBuffers(asHandle(handle_))) {
        DWORD e = ::GetLastError();
        // Devices without a cache to flush say so; nothing is lost.
        if (e != ERROR_INVALID_FUNCTION && e != ERROR_NOT_SUPPORTED) {
            lastError = win::errnoFrom(e);
            return false;
        }
    }
    unflushed_ = 0;
    return true;
}

bool FileTarget::growTo(uint64_t size) {
    HANDLE h = asHandle(handle_);
    FILE_STANDARD_INFO info{};
    // A device has no file length to set (nor does GetFileSizeEx answer for it).
    if (!::GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof info) || info.Directory)
        return true;
    if (uint64_t(info.EndOfFile.QuadPart) >= size)
        return true;
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = LONGLONG(size);
    if (!::SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end)) {
        lastError = win::errnoFrom(::GetLastError());
        return false;
    }
    return true;
}

} // namespace velmora::imaging
