/*
 * Windows form of the source reader: one read-only handle kept as an intptr_t, with -1 for none,
 * read at explicit 64-bit offsets so that seek only records position_. Files are read directly,
 * while physical drives and volumes take only whole sectors at sector offsets and so go through
 * the bounce buffer in readSpan. read and readPrefix both rely on readSpan and zero-fill whatever
 * it could not deliver.
 */
#include "disk/SeekTarget.h"
#include "disk/WindowsText.h"
#include "disk/readWriteInterface.h"
#include "host/Host.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <windows.h>
#include <winioctl.h>

namespace velmora {

namespace {

// -1 converts to INVALID_HANDLE_VALUE, which is why -1 marks a closed reader.
HANDLE asHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// One ReadFile at a 64-bit offset; the bytes delivered, or -1 with the error in `err`.
int64_t readOnce(HANDLE h, void* into, uint32_t count, int64_t offset, int& err) {
    OVERLAPPED ov{};
    // The 64-bit offset is split into the low and high halves of OVERLAPPED; the handle is opened
    // without FILE_FLAG_OVERLAPPED, so ReadFile still blocks and reads at that offset.
    ov.Offset = DWORD(uint64_t(offset) & 0xFFFFFFFFu);
    ov.OffsetHigh = DWORD(uint64_t(offset) >> 32);
    DWORD got = 0;
    if (::ReadFile(h, into, count, &got, &ov))
        return got;
    DWORD e = ::GetLastError();
    if (e == ERROR_HANDLE_EOF)
        return 0;
    err = win::errnoFrom(e);
    return -1;
}

// Reads what it can of [offset, offset + count): devices only take whole sectors at sector
// offsets, so their reads go through an aligned buffer of whole sectors.
size_t readSpan(HANDLE h, bool device, uint32_t sector, uint8_t* d, uint32_t count, int64_t offset, int& err) {
    size_t done = 0;
    if (!device) {
        while (done < count) {
            int64_t n = readOnce(h, d + done, uint32_t(count - done), offset + int64_t(done), err);
            // 0 is the end of the source and -1 an error already put in err; either stops the loop
            // with what was read.
            if (n <= 0)
                break;
            done += size_t(n);
        }
        return done;
    }
    constexpr uint32_t kChunk = 1u << 20;
    struct Free {
        void operator()(void* p) const { ::VirtualFree(p, 0, MEM_RELEASE); }
    };
    // Page-aligned memory from VirtualAlloc; the extra sector leaves room for a chunk rounded up
    // to whole sectors.
    std::unique_ptr<void, Free> bounce(::VirtualAlloc(nullptr, kChunk + sector, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (!bounce) {
        err = ENOMEM;
        return 0;
    }
    auto* b = static_cast<uint8_t*>(bounce.get());
    while (done < count) {
        int64_t at = offset + int64_t(done);
        // Example with 512-byte sectors, offset 1000 and count 100: start 512, skip 488, want 588,
        // whole 1024; 1024 bytes are read at 512 and 100 of them, from 488 on, copied out.
        int64_t start = at / sector * sector;
        uint32_t skip = uint32_t(at - start);
        uint32_t want = std::min<uint32_t>(kChunk, uint32_t(count - done) + skip);
        uint32_t whole = (want + sector - 1) / sector * sector;
        int64_t n = readOnce(h, b, whole, start, err);
        // Nothing came back past the skipped head, so no requested byte was read.
        if (n <= int64_t(skip))
            break;
        size_t useful = std::min<size_t>(size_t(n) - skip, count - done);
        std::memcpy(d + done, b + skip, useful);
        done += useful;
        // A short read means the device ended, so asking again would only read past it.
        if (n < int64_t(whole))
            break;
    }
    return done;
}

} // namespace

FileReadSeek::~FileReadSeek() {
    if (handle != -1)
        ::CloseHandle(asHandle(handle));
}

bool FileReadSeek::open(const std::string& path) {
    // Reopening closes the old handle first, so a failed open leaves the reader closed.
    if (handle != -1) {
        ::CloseHandle(asHandle(handle));
        handle = -1;
    }
    // Read-only, always; others may go on reading and writing the disk meanwhile.
    std::wstring name = win::longPath(std::filesystem::path(win::wide(path)));
    HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        lastError = win::errnoFrom(::GetLastError());
        if (dialogs_)
            dialogs_->showMessage("invalid handle ...");
        return false;
    }
    handle = reinterpret_cast<intptr_t>(h);
    length = 0;
    blockDevice_ = false;
    sectorSize_ = 512;
    LARGE_INTEGER size{};
    if (::GetFileType(h) == FILE_TYPE_DISK && name.starts_with(L"\\\\.\\")) {
        // A physical drive or a volume: its length and sector size come from the driver.
        blockDevice_ = true;
        GET_LENGTH_INFORMATION len{};
        DWORD got = 0;
        if (::DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &len, sizeof len, &got, nullptr))
            length = uint64_t(len.Length.QuadPart);
        DISK_GEOMETRY geometry{};
        // Only a power of two from 512 to 65536 is taken, since readSpan rounds offsets and
        // lengths by it; anything else keeps 512.
        if (::DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, sizeof geometry, &got, nullptr) &&
            geometry.BytesPerSector >= 512 && geometry.BytesPerSector <= 65536 &&
            (geometry.BytesPerSector & (geometry.BytesPerSector - 1)) == 0)
            sectorSize_ = geometry.BytesPerSector;
    } else if (::GetFileSizeEx(h, &size)) {
        length = uint64_t(size.QuadPart);
    }
    position_ = 0;
    return true;
}

bool FileReadSeek::seek(uint32_t low, int32_t high, int origin) {
    // Fails with EINVAL and keeps position_ when closed or when seekTarget gives no position.
    auto pos = handle == -1 ? std::nullopt : seekTarget(low, high, origin, baseOffset);
    if (!pos) {
        lastError = EINVAL;
        return false;
    }
    position_ = *pos;
    return true;
}

bool FileReadSeek::read(void* destination, uint32_t count) {
    if (count == 0)
        return true;
    if (handle == -1) {
        lastError = EBADF;
        return false;
    }
    auto* d = static_cast<uint8_t*>(destination);
    int err = 0;
    size_t done = readSpan(asHandle(handle), blockDevice_, sectorSize_, d, count, position_, err);
    if (err)
        lastError = err;
    // A short read is zero-filled, advances position_ by what was read and returns false.
    if (done == 0)
        return false;  // destination untouched
    if (done < count)
        std::memset(d + done, 0, count - done);
    position_ += int64_t(done);
    return done == count;
}

uint32_t FileReadSeek::readPrefix(int64_t offset, void* destination, uint32_t count) {
    auto* d = static_cast<uint8_t*>(destination);
    // Neither uses nor moves position_; readSpan writes any error straight into lastError, so 0
    // after a short count means the source ended.
    lastError = 0;
    size_t done = 0;
    if (handle == -1)
        lastError = EBADF;
    else if (offset >= 0)
        done = readSpan(asHandle(handle), blockDevice_, sectorSize_, d, count, offset, lastError);
    std::memset(d + done, 0, count - done);
    return uint32_t(done);
}

} // namespace velmora
