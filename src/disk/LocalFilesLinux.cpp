/*
 * Linux forms of the small-file helpers: readRegularFile loads a regular file whole when it fits a
 * size limit, and appendToFile writes bytes built from the file's current size at its end through
 * an O_APPEND descriptor.
 */
#include "disk/LocalFiles.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::local {

FileBytes readRegularFile(const std::filesystem::path& path, uint64_t maxBytes) {
    FileBytes out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    out.opened = true;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        out.regular = true;
        out.size = uint64_t(st.st_size);
    }
    // A file over the limit, or not regular, returns opened but with no data; data is cut to what
    // was read if the file shrank meanwhile.
    if (out.regular && out.size <= maxBytes) {
        out.data.resize(size_t(out.size));
        size_t got = 0;
        while (got < out.data.size()) {
            ssize_t n = ::pread(fd, out.data.data() + got, out.data.size() - got, off_t(got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += size_t(n);
        }
        out.data.resize(got);
    }
    ::close(fd);
    return out;
}

AppendResult appendToFile(const std::filesystem::path& path,
                          const std::function<std::vector<uint8_t>(uint64_t)>& make, int& err) {
    // O_APPEND puts every write at the end whatever else writes the file, and O_NOFOLLOW fails the
    // open on a symbolic link; new files get 0644 less the umask.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return AppendResult::CannotCreate;
    struct stat st {};
    // Refuses whatever is not a regular file, such as a FIFO or a device.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return AppendResult::CannotCreate;
    }
    std::vector<uint8_t> bytes = make(uint64_t(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that stores nothing is reported as ENOSPC.
            err = n < 0 ? errno : ENOSPC;
            ::close(fd);
            return AppendResult::WriteFailed;
        }
        done += size_t(n);
    }
    // close can still report a write error, so its failure counts as one.
    if (::close(fd) != 0) {
        err = errno;
        return AppendResult::WriteFailed;
    }
    return AppendResult::Done;
}

} // namespace velmora::local
