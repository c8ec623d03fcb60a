// Writing the image (Linux): pwrite in place, write-back started as the copy goes, fdatasync
// before each map save.
#include "imaging/Imager.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::imaging {

FileTarget::~FileTarget() { close(); }

void FileTarget::close() {
    if (handle_ >= 0)
        ::close(int(handle_));
    handle_ = -1;
}

bool FileTarget::open(const std::filesystem::path& path) {
    close();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        lastError = errno;
        return false;
    }
    handle_ = fd;
    return true;
}

bool FileTarget::write(int64_t offset, const void* data, size_t count) {
    const int fd = int(handle_);
    auto* p = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::pwrite(fd, p + done, count - done, offset + int64_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            lastError = n < 0 ? errno : ENOSPC;
            return false;
        }
        done += size_t(n);
    }
    // Start writing back as we go, so the flush before each map save has little left to wait
    // for (the copy runs at the speed of the slower disk either way).
    unflushed_ += count;
    if (unflushed_ >= (32u << 20)) {
        ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        unflushed_ = 0;
    }
    return true;
}

bool FileTarget::flush() {
    if (::fdatasync(int(handle_)) != 0 && errno != EINVAL && errno != EROFS) {
        lastError = errno;
        return false;
    }
    return true;
}

bool FileTarget::growTo(uint64_t size) {
    struct stat st {};
    if (::fstat(int(handle_), &st) != 0) {
        lastError = errno;
        return false;
    }
    if (!S_ISREG(st.st_mode) || uint64_t(st.st_size) >= size)
        return true;
    if (::ftruncate(int(handle_), off_t(size)) != 0) {
        lastError = errno;
        return false;
    }
    return true;
}

} // namespace velmora::imaging
