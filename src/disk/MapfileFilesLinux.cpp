// Reading a map file, and writing one by atomic rename (Linux).
#include "disk/Mapfile.h"
#include "disk/PathText.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora {

// Reads the file in 64 KiB blocks, retrying a read cut short by a signal. text is cleared first,
// so after a failure it holds only what arrived before it. Each error names the path as UTF-8 with
// the errno text or the size limit.
bool readMapText(const std::filesystem::path& path, std::string& text, std::string& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = utf8Path(path) + ": " + std::strerror(errno);
        return false;
    }
    text.clear();
    char buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = utf8Path(path) + ": " + std::strerror(errno);
            ok = false;
            break;
        }
        if (n == 0)
            break;
        // Checked before appending, so text never grows past kMaxMapText, not even by part of one
        // block.
        if (text.size() + size_t(n) > kMaxMapText) {
            error = utf8Path(path) + ": too large for a map";
            ok = false;
            break;
        }
        text.append(buf, size_t(n));
    }
    ::close(fd);
    return ok;
}

// Formats the map, writes it to a new file beside path in the same folder, flushes it, then
// renames it over path. Anyone opening path sees either the old map or the whole new one. On a
// failure the temporary file is removed and path is left as it was.
bool writeMapfile(const std::filesystem::path& path, const Mapfile& map, std::string& error,
                  const std::vector<std::string>& comments) {
    std::string text = map.format(comments);
    std::string tmpl = path.native() + ".XXXXXX";
    // mkstemp replaces the six X's with a unique name and creates that file. tmpl then holds the
    // real name, which unlink and rename use.
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) {
        error = utf8Path(path) + ": cannot write the map: " + std::strerror(errno);
        return false;
    }
    // Used only while fd is still open: it closes fd and removes the temporary file before
    // reporting.
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        error = utf8Path(path) + ": cannot write the map: " + std::strerror(err);
        return false;
    };
    // The new map keeps the old one's permissions; a first map gets the usual 0644.
    struct stat st {};
    // The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
    // bits of st_mode.
    mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    ::fchmod(fd, mode);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that returns 0 leaves errno unset, so it is reported as ENOSPC. Without this the
        // loop would repeat forever.
        if (n <= 0)
            return fail(n < 0 ? errno : ENOSPC);
        done += size_t(n);
    }
    // The data reaches the disk before the rename, so path never names a file whose content is not
    // yet written.
    if (::fsync(fd) != 0)
        return fail(errno);
    // close can report a write error that surfaced late. fail is not used here because fd is
    // already closed.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        error = utf8Path(path) + ": cannot write the map: " + std::strerror(err);
        return false;
    }
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        error = utf8Path(path) + ": cannot write the map: " + std::strerror(err);
        return false;
    }
    // The rename itself is durable only once the folder is.
    std::filesystem::path dir = path.parent_path().empty() ? "." : path.parent_path();
    // The map has already been replaced at this point, so a folder that cannot be opened or synced
    // still returns true.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

} // namespace velmora
