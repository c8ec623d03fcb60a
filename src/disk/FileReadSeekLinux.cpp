/*
 * Reads a disk image, partition or block device on Linux through one read-only descriptor. open
 * sizes the source and, for a block device, takes its logical sector size. seek only records
 * position_, which read uses and advances, while readPrefix reads at an explicit offset and leaves
 * position_ alone. Every read goes through pread, so the descriptor's own file offset is never
 * relied on, and a short read zero-fills the rest of the destination.
 */
#include "disk/readWriteInterface.h"
#include "disk/SeekTarget.h"
#include "host/Host.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora {

FileReadSeek::~FileReadSeek() {
    if (handle >= 0)
        ::close(handle);
}

bool FileReadSeek::open(const std::string& path) {
    // Reopening closes the old descriptor first, so a failed open leaves the reader closed.
    if (handle >= 0) {
        ::close(handle);
        handle = -1;
    }
    // Read-only, always: the source is never written, not even its access time if we can help it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME);
    // Linux refuses O_NOATIME with EPERM when the caller does not own the file, so the open is
    // retried without it.
    if (fd < 0 && errno == EPERM)
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        lastError = errno;
        if (dialogs_)
            dialogs_->showMessage("invalid handle ...");
        return false;
    }
    handle = fd;
    length = 0;
    blockDevice_ = false;
    sectorSize_ = 512;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        if (S_ISBLK(st.st_mode)) {
            blockDevice_ = true;
            uint64_t bytes = 0;
            if (::ioctl(fd, BLKGETSIZE64, &bytes) == 0)
                length = bytes;
            int logical = 0;
            // A logical sector size outside 512 to 65536 is ignored and 512 stays.
            if (::ioctl(fd, BLKSSZGET, &logical) == 0 && logical >= 512 && logical <= 65536)
                sectorSize_ = uint32_t(logical);
        } else if (S_ISREG(st.st_mode)) {
            length = uint64_t(st.st_size);
        } else {
            // Neither a block device nor a regular file: the length is the end offset, and stays 0
            // when that cannot be found.
            off_t end = ::lseek(fd, 0, SEEK_END);
            if (end > 0)
                length = uint64_t(end);
        }
    }
    position_ = 0;
    return true;
}

bool FileReadSeek::seek(uint32_t low, int32_t high, int origin) {
    auto pos = handle < 0 ? std::nullopt : seekTarget(low, high, origin, baseOffset);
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
    if (handle < 0) {
        lastError = EBADF;
        return false;
    }
    auto* d = static_cast<uint8_t*>(destination);
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::pread(handle, d + done, count - done, position_ + int64_t(done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            lastError = errno;
            break;
        }
        if (n == 0)
            break;
        done += size_t(n);
    }
    if (done == 0)
        return false;  // destination untouched
    // Example: 4096 bytes asked with 1000 left before the end gives 1000 bytes, 3096 zeros,
    // position_ advanced by 1000 and false.
    if (done < count)
        std::memset(d + done, 0, count - done);
    position_ += int64_t(done);
    return done == count;
}

uint32_t FileReadSeek::readPrefix(int64_t offset, void* destination, uint32_t count) {
    auto* d = static_cast<uint8_t*>(destination);
    size_t done = 0;
    // Cleared first so that a short count with lastError 0 means the source ended, not that a read
    // failed.
    lastError = 0;
    while (handle >= 0 && offset >= 0 && done < count) {
        ssize_t n = ::pread(handle, d + done, count - done, offset + int64_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            lastError = errno;
        if (n <= 0)
            break;
        done += size_t(n);
    }
    if (handle < 0)
        lastError = EBADF;
    std::memset(d + done, 0, count - done);
    return uint32_t(done);
}

} // namespace velmora
