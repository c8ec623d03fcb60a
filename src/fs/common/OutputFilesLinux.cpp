/*
 * Linux side of saving: output folders are held as directory descriptors, and subfolders and new
 * files are created relative to them with mkdirat/openat. When a name is already taken, numbered
 * names are tried instead. An optional process-wide owner, which invokingUser can supply when
 * running as root through pkexec or sudo, is applied with fchown/fchownat to each folder and file
 * created here. Scratch files are anonymous memory files; the capped kind is sized and sealed so
 * that writes past the cap fail, and callers read them back with readScratchAt or readScratchFile
 * and release them with closeScratchFile. Times go through futimens/utimensat.
 */
#include "fs/common/OutputFiles.h"
#include "fs/common/OutputNames.h"
#include "fs/common/OutputOwner.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <cstdlib>
#include <sys/mman.h>
#include <vector>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::fs {

namespace {

// Builds "what: reason" from the C library's text for err.
std::string errnoText(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// An absent time becomes UTIME_OMIT in tv_nsec, which tells futimens/utimensat to leave that
// timestamp as it is rather than set it.
timespec toTimespec(const std::optional<UnixTime>& t) {
    timespec ts{};
    if (!t) {
        ts.tv_nsec = UTIME_OMIT;
        return ts;
    }
    ts.tv_sec = time_t(t->seconds);
    ts.tv_nsec = long(t->nanoseconds);
    return ts;
}

// Owner for every folder and file created from now on; empty keeps the process's own user.
// handOver and createNewFile read it without a lock.
std::optional<OutputOwner> g_owner;

// Gives a new folder or file to the output owner. A failure leaves it root's: the bytes are
// saved all the same, which matters more than who owns them.
void handOver(int dirFd, const char* name) {
    // AT_SYMLINK_NOFOLLOW changes a symlink itself rather than its target; the (void)! form
    // discards the result without an unused-result warning.
    if (g_owner)
        (void)!::fchownat(dirFd, name, g_owner->uid, g_owner->gid, AT_SYMLINK_NOFOLLOW);
}

// Returns empty when the variable is unset or empty, when the digits do not reach the end of the
// text, when strtoull sets errno, or when the value is 0xFFFFFFFF or above, so any result fits a
// 32-bit id; "1000" gives 1000, "1000x" gives nothing.
std::optional<uint64_t> idFromEnv(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v)
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(v, &end, 10);
    if (errno || *end || n >= 0xFFFFFFFFull)
        return std::nullopt;
    return n;
}

} // namespace

// Folders and files made earlier keep the owner they got.
void setOutputOwner(std::optional<OutputOwner> owner) { g_owner = owner; }

std::optional<OutputOwner> outputOwner() { return g_owner; }

// Only a process whose effective user is root hands files over; a uid of 0 from either variable is
// ignored, since root already owns what root makes.
std::optional<OutputOwner> invokingUser() {
    if (::geteuid() != 0)
        return std::nullopt;
    // pkexec is checked first and gives only a uid, so the gid starts equal to the uid.
    if (auto uid = idFromEnv("PKEXEC_UID"); uid && *uid != 0) {
        OutputOwner o{uid_t(*uid), gid_t(*uid)};
        passwd pw{};
        passwd* found = nullptr;
        char buf[4096];
        // The user's primary group replaces that gid when the password entry is found; a failed
        // lookup keeps gid = uid.
        if (::getpwuid_r(o.uid, &pw, buf, sizeof buf, &found) == 0 && found)
            o.gid = found->pw_gid;
        return o;
    }
    // sudo gives both ids, and both must parse.
    auto uid = idFromEnv("SUDO_UID");
    auto gid = idFromEnv("SUDO_GID");
    if (uid && gid && *uid != 0)
        return OutputOwner{uid_t(*uid), gid_t(*gid)};
    return std::nullopt;
}

// The creation time is ignored: futimens sets only access and modification. On failure errno comes
// from the kernel.
bool setFileTimes(int fd, const std::optional<UnixTime>& access, const std::optional<UnixTime>& modification,
                  const std::optional<UnixTime>&) {
    timespec ts[2] = {toTimespec(access), toTimespec(modification)};
    return ::futimens(fd, ts) == 0;
}

bool setPathTimes(const std::filesystem::path& path, const std::optional<UnixTime>& access,
                  const std::optional<UnixTime>& modification, const std::optional<UnixTime>&) {
    timespec ts[2] = {toTimespec(access), toTimespec(modification)};
    // A relative path is resolved from the current directory (AT_FDCWD); a symlink gets its own
    // times.
    return ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) == 0;
}

// Writes every byte at offset without moving the file position, looping over partial writes: 10000
// bytes accepted 4096 at a time advance p and offset by 4096 twice, then write the last 1808.
// EINTR retries, and a zero-byte write counts as failure so the loop cannot spin.
bool writeAllAt(int fd, const void* data, size_t size, uint64_t offset) {
    auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        ssize_t n = ::pwrite(fd, p, size, off_t(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return false;
        p += n;
        size -= size_t(n);
        offset += uint64_t(n);
    }
    return true;
}

// The name only labels the memory file; failure returns -1 with errno set.
int openScratchFile() { return memfd_create("velmora-scratch", MFD_CLOEXEC); }

int openCappedScratchFile(uint64_t capBytes) {
    // Sealing must be allowed at creation, or F_ADD_SEALS below fails.
    int fd = memfd_create("velmora-scratch", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return -1;
    // Sized and sealed at the cap: the kernel writes page by page up to it, then refuses.
    if (::ftruncate(fd, off_t(capBytes)) != 0 || ::fcntl(fd, F_ADD_SEALS, F_SEAL_GROW) != 0) {
        // errno is kept across close so that the caller sees why sizing or sealing failed.
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// One positioned read, retried on EINTR; the count may be short, e.g. 4096 bytes asked at 6144 of
// an 8192-byte file gives 2048, and 0 at or past the end.
std::optional<size_t> readScratchAt(int fd, uint64_t offset, uint8_t* out, size_t count) {
    for (;;) {
        ssize_t n = ::pread(fd, out, count, off_t(offset));
        if (n >= 0)
            return size_t(n);
        if (errno != EINTR)
            return std::nullopt;
    }
}

// Negative descriptors, such as -1 from a failed open, are ignored.
void closeScratchFile(int fd) {
    if (fd >= 0)
        ::close(fd);
}

// The size check comes before allocating. A capped file's size is its cap, so the result holds
// unwritten bytes as zeros; a single read returning fewer bytes than the size fails.
std::optional<std::vector<uint8_t>> readScratchFile(int fd, uint64_t maxBytes) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size < 0 || uint64_t(st.st_size) > maxBytes)
        return std::nullopt;
    std::vector<uint8_t> bytes(size_t(st.st_size));
    if (::pread(fd, bytes.data(), bytes.size(), 0) != ssize_t(bytes.size()))
        return std::nullopt;
    return bytes;
}

// Linux refuses only '/' and NUL in a name, and safeName has already replaced both.
std::string platformSafeName(std::string name) { return name; }

// handle_ is a directory descriptor; -1 marks a moved-from folder.
OutputFolder::~OutputFolder() {
    if (handle_ >= 0)
        ::close(int(handle_));
}

OutputFolder::OutputFolder(OutputFolder&& o) noexcept : handle_(o.handle_), path_(std::move(o.path_)) { o.handle_ = -1; }

// The self check keeps a self-move from closing its own descriptor.
OutputFolder& OutputFolder::operator=(OutputFolder&& o) noexcept {
    if (this != &o) {
        if (handle_ >= 0)
            ::close(int(handle_));
        handle_ = o.handle_;
        path_ = std::move(o.path_);
        o.handle_ = -1;
    }
    return *this;
}

// Flag 0 removes only non-directories; the name is resolved in the folder this object holds open.
bool OutputFolder::removeFile(const std::string& name) const { return ::unlinkat(int(handle_), name.c_str(), 0) == 0; }

std::optional<OutputFolder> OutputFolder::openRoot(const std::filesystem::path& dir, std::string* error) {
    std::error_code ec;
    // The folders made here (the chosen one and missing parents) go to the output owner.
    std::vector<std::filesystem::path> made;
    // Collects each path that does not exist yet, stopping at the first that does; for /a/b/c with
    // only /a present, made is [/a/b/c, /a/b]. The self-parent check stops at the root, whose
    // parent_path is itself.
    for (std::filesystem::path p = dir; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
        made.push_back(p);
        if (p == p.parent_path())
            break;
    }
    // ec keeps any creation failure for the message below.
    std::filesystem::create_directories(dir, ec);
    // Top down, so /a/b is handed over before /a/b/c; a level that was not made just fails its
    // chown.
    for (auto it = made.rbegin(); it != made.rend(); ++it)
        handOver(AT_FDCWD, it->c_str());
    // Opened even when creation reported an error, since the folder may exist anyway.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        // Why the folder could not be made says more than why it cannot be opened.
        if (error)
            *error = ec ? "cannot create " + dir.string() + ": " + ec.message()
                        : errnoText("cannot open " + dir.string(), errno);
        return std::nullopt;
    }
    return OutputFolder(fd, dir);
}

std::optional<OutputFolder> OutputFolder::subFolder(const std::string& name, std::string* error) const {
    std::string safe = safeName(name);
    // A file (or link) of that name already there: the folder gets a numbered name instead.
    for (unsigned n = 1; n < 1000; ++n) {
        std::string candidate = n == 1 ? safe : numberedName(safe, n);
        // Only a folder made by this call is handed over; on EEXIST control falls through to
        // openat, so an existing real folder of that name is reused.
        if (::mkdirat(int(handle_), candidate.c_str(), 0777) == 0) {
            handOver(int(handle_), candidate.c_str());
        } else if (errno != EEXIST) {
            if (error)
                *error = errnoText("cannot create folder " + (path_ / candidate).string(), errno);
            return std::nullopt;
        }
        // O_NOFOLLOW makes a symlink fail with ELOOP, and a file gives ENOTDIR.
        int fd = ::openat(int(handle_), candidate.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0)
            return OutputFolder(fd, path_ / candidate);
        // Only those two move on to the next number: "x" taken by a file leads to "x (2)", and so
        // on up to 999 tries.
        if (errno != ENOTDIR && errno != ELOOP) {
            if (error)
                *error = errnoText("cannot open folder " + (path_ / candidate).string(), errno);
            return std::nullopt;
        }
    }
    if (error)
        *error = "cannot create folder " + (path_ / safe).string();
    return std::nullopt;
}

int OutputFolder::createNewFile(const std::string& name, std::string* usedName, std::string* error) const {
    std::string safe = safeName(name);
    for (unsigned n = 1; n < 100000; ++n) {
        std::string candidate = n == 1 ? safe : numberedName(safe, n);
        // O_CREAT|O_EXCL never opens an existing entry (a symlink included), so each name is
        // either created fresh or skipped on EEXIST; up to 99999 names are tried: "a.txt", "a
        // (2).txt", ...
        int fd = ::openat(int(handle_), candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            // fchown acts on the descriptor, so only the file just created changes owner.
            if (g_owner)
                (void)!::fchown(fd, g_owner->uid, g_owner->gid);
            if (usedName)
                *usedName = candidate;
            return fd;
        }
        if (errno != EEXIST) {
            if (error)
                *error = errnoText("cannot create " + (path_ / candidate).string(), errno);
            return -1;
        }
    }
    if (error)
        *error = "too many files named " + (path_ / safe).string();
    return -1;
}

} // namespace velmora::fs
