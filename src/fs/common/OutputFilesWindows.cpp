// Saving on Windows: wide "\\?\" paths (no length limit), new files created with CREATE_NEW,
// folders held open while in use and never taken through a reparse point, times by SetFileTime.
#include "fs/common/OutputFiles.h"
#include "fs/common/OutputNames.h"
#include "fs/common/OutputOwner.h"

#include "disk/WindowsText.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <map>
#include <mutex>
#include <windows.h>

namespace velmora::fs {

namespace {

// Kept only so that outputOwner returns what was set; nothing in this file applies it to files.
std::optional<OutputOwner> g_owner;

// The Windows error is mapped to an errno value so that messages use the same C library texts as
// the Linux code.
std::string winError(const std::string& what, DWORD e) { return what + ": " + std::strerror(win::errnoFrom(e)); }

// FILETIME counts 100 ns units since 1601-01-01 UTC; times before it cannot be set.
std::optional<FILETIME> toFileTime(const std::optional<UnixTime>& t) {
    // Seconds from 1601-01-01 to 1970-01-01. The upper bound keeps (seconds + delta) * 10^7 within
    // int64; absent or out-of-range times give empty, which leaves that time unchanged.
    constexpr int64_t kEpochDelta = 11644473600LL;
    if (!t || t->seconds < -kEpochDelta || t->seconds > (INT64_MAX / 10000000LL) - kEpochDelta - 1)
        return std::nullopt;
    // Sub-100 ns parts are dropped: 0 s and 199 ns gives 11644473600 * 10000000 + 1 ticks.
    uint64_t v = uint64_t(t->seconds + kEpochDelta) * 10000000ULL + t->nanoseconds / 100;
    FILETIME ft;
    ft.dwLowDateTime = DWORD(v & 0xFFFFFFFFu);
    ft.dwHighDateTime = DWORD(v >> 32);
    return ft;
}

bool setTimes(HANDLE h, const std::optional<UnixTime>& access, const std::optional<UnixTime>& modification,
              const std::optional<UnixTime>& creation) {
    auto c = toFileTime(creation), a = toFileTime(access), m = toFileTime(modification);
    // Nothing to set: success without calling SetFileTime.
    if (!c && !a && !m)
        return true;
    // The arguments go in the order creation, access, write; a null pointer leaves that time as it
    // is.
    return ::SetFileTime(h, c ? &*c : nullptr, a ? &*a : nullptr, m ? &*m : nullptr) != 0;
}

// An unknown descriptor yields INVALID_HANDLE_VALUE, which every caller checks.
HANDLE osHandle(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// Caps of the capped scratch files, by descriptor, until closeScratchFile (Windows has no
// seal that stops a file growing).
std::mutex capsMutex;
// Entries are added by openCappedScratchFile and erased by closeScratchFile, always under
// capsMutex.
std::map<int, uint64_t> caps;

// Empty means the file has no cap.
std::optional<uint64_t> capOf(int fd) {
    std::lock_guard<std::mutex> lock(capsMutex);
    auto it = caps.find(fd);
    return it == caps.end() ? std::nullopt : std::optional<uint64_t>(it->second);
}

// A real folder (not a file, not a reparse point) at `path`, held open so that it cannot be
// renamed or replaced while files are written into it.
HANDLE openFolder(const std::filesystem::path& path, DWORD& error) {
    // FILE_FLAG_BACKUP_SEMANTICS is needed to open a directory at all, and
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link or junction itself, so the attribute check below
    // can reject it. Without FILE_SHARE_DELETE, others cannot rename or delete the folder while
    // this handle is open.
    HANDLE h = ::CreateFileW(win::longPath(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = ::GetLastError();
        return h;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    // Every failure from here on is reported as ERROR_DIRECTORY, which subFolder reads as "name
    // taken by something that is not a plain folder".
    if (!::GetFileInformationByHandle(h, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        ::CloseHandle(h);
        error = ERROR_DIRECTORY;
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

} // namespace

void setOutputOwner(std::optional<OutputOwner> owner) { g_owner = owner; }

std::optional<OutputOwner> outputOwner() { return g_owner; }

// Files made by a Windows process belong to its user already.
std::optional<OutputOwner> invokingUser() { return std::nullopt; }

bool setFileTimes(int fd, const std::optional<UnixTime>& access, const std::optional<UnixTime>& modification,
                  const std::optional<UnixTime>& creation) {
    HANDLE h = osHandle(fd);
    return h != INVALID_HANDLE_VALUE && setTimes(h, access, modification, creation);
}

bool setPathTimes(const std::filesystem::path& path, const std::optional<UnixTime>& access,
                  const std::optional<UnixTime>& modification, const std::optional<UnixTime>& creation) {
    // FILE_WRITE_ATTRIBUTES is enough for SetFileTime; a reparse point gets its own times, not its
    // target's.
    HANDLE h = ::CreateFileW(win::longPath(path).c_str(), FILE_WRITE_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    bool ok = setTimes(h, access, modification, creation);
    ::CloseHandle(h);
    return ok;
}

bool writeAllAt(int fd, const void* data, size_t size, uint64_t offset) {
    HANDLE h = osHandle(fd);
    if (h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return false;
    }
    // A capped scratch file takes the bytes below its cap and refuses the rest, as a sealed
    // memory file does on Linux.
    bool cut = false;
    if (auto cap = capOf(fd)) {
        // With a cap of 8192, a 4096-byte write at 6144 keeps below = 2048, which is written, and
        // the call then fails with ENOSPC; at or past the cap nothing is written.
        size_t below = offset >= *cap ? 0 : size_t(std::min<uint64_t>(size, *cap - offset));
        cut = below < size;
        size = below;
    }
    // A nonzero result is a Windows error code.
    if (DWORD e = win::writeAll(h, data, size, offset)) {
        errno = win::errnoFrom(e);
        return false;
    }
    // The shortened write succeeded, but the caller still learns that not every byte fit.
    if (cut) {
        errno = ENOSPC;
        return false;
    }
    return true;
}

// The file is named by process id and counter, e.g. velmora-1234-0.tmp, and the next number is
// tried when that name exists, up to 100 times.
int openScratchFile() {
    // Atomic, so concurrent calls take distinct numbers.
    static std::atomic<unsigned> counter{0};
    wchar_t dir[MAX_PATH + 1];
    DWORD len = ::GetTempPathW(MAX_PATH + 1, dir);
    // A temp path too long for the buffer makes GetTempPathW return the size it needs, which
    // exceeds MAX_PATH.
    if (len == 0 || len > MAX_PATH)
        return -1;
    for (int tries = 0; tries < 100; ++tries) {
        std::wstring name = std::wstring(dir) + L"velmora-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(counter++) + L".tmp";
        HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            if (::GetLastError() == ERROR_FILE_EXISTS)
                continue;
            return -1;
        }
        // No sharing and FILE_FLAG_DELETE_ON_CLOSE keep the file to this handle and remove it on
        // close; the CRT descriptor then owns the handle, which is closed here only if that step
        // fails.
        int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
        if (fd < 0)
            ::CloseHandle(h);
        return fd;
    }
    return -1;
}

std::optional<size_t> readScratchAt(int fd, uint64_t offset, uint8_t* out, size_t count) {
    HANDLE h = osHandle(fd);
    if (h == INVALID_HANDLE_VALUE)
        return std::nullopt;
    OVERLAPPED ov{};
    ov.Offset = DWORD(offset & 0xFFFFFFFFu);
    ov.OffsetHigh = DWORD(offset >> 32);
    DWORD n = 0;
    // At most 1 GiB per call, so the count fits a DWORD; reading at the end fails with
    // ERROR_HANDLE_EOF, returned as 0 bytes as pread would.
    if (!::ReadFile(h, out, DWORD(std::min<size_t>(count, 1u << 30)), &n, &ov))
        return ::GetLastError() == ERROR_HANDLE_EOF ? std::optional<size_t>(0) : std::nullopt;
    return size_t(n);
}

// The cap is only recorded, and writeAllAt enforces it, so the file grows as written instead of
// being sized to the cap up front.
int openCappedScratchFile(uint64_t capBytes) {
    int fd = openScratchFile();
    if (fd >= 0) {
        std::lock_guard<std::mutex> lock(capsMutex);
        caps[fd] = capBytes;
    }
    return fd;
}

// The cap is dropped before closing, so a later file given the same descriptor number starts
// uncapped.
void closeScratchFile(int fd) {
    if (fd < 0)
        return;
    {
        std::lock_guard<std::mutex> lock(capsMutex);
        caps.erase(fd);
    }
    ::_close(fd);
}

std::optional<std::vector<uint8_t>> readScratchFile(int fd, uint64_t maxBytes) {
    HANDLE h = osHandle(fd);
    LARGE_INTEGER size{};
    if (h == INVALID_HANDLE_VALUE || !::GetFileSizeEx(h, &size) || size.QuadPart < 0 || uint64_t(size.QuadPart) > maxBytes)
        return std::nullopt;
    std::vector<uint8_t> bytes(size_t(size.QuadPart));
    size_t got = 0;
    // Chunks of at most 1 GiB, each at an explicit offset; a zero-byte read before the size is
    // reached fails the whole read.
    while (got < bytes.size()) {
        OVERLAPPED ov{};
        ov.Offset = DWORD(uint64_t(got) & 0xFFFFFFFFu);
        ov.OffsetHigh = DWORD(uint64_t(got) >> 32);
        DWORD n = 0;
        if (!::ReadFile(h, bytes.data() + got, DWORD(std::min<size_t>(bytes.size() - got, 1u << 30)), &n, &ov) || n == 0)
            return std::nullopt;
        got += n;
    }
    return bytes;
}

// Applied after safeName's common rules.
std::string platformSafeName(std::string name) { return windowsSafeName(name); }

// handle_ stores a HANDLE as an integer; -1 equals INVALID_HANDLE_VALUE and marks a moved-from
// folder.
OutputFolder::~OutputFolder() {
    if (handle_ != -1)
        ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

OutputFolder::OutputFolder(OutputFolder&& o) noexcept : handle_(o.handle_), path_(std::move(o.path_)) { o.handle_ = -1; }

OutputFolder& OutputFolder::operator=(OutputFolder&& o) noexcept {
    if (this != &o) {
        if (handle_ != -1)
            ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
        handle_ = o.handle_;
        path_ = std::move(o.path_);
        o.handle_ = -1;
    }
    return *this;
}

std::optional<OutputFolder> OutputFolder::openRoot(const std::filesystem::path& dir, std::string* error) {
    // Missing levels are made from the top down, each through the long-path form.
    std::error_code ec;
    // The upward walk and the long-path form need an absolute path; if one cannot be made, dir is
    // used as given.
    std::filesystem::path abs = std::filesystem::absolute(dir, ec);
    if (ec)
        abs = dir;
    std::vector<std::filesystem::path> missing;
    // Collects missing levels, stopping at the first existing one or at the root (its own parent):
    // C:\a\b\c with only C:\a present gives [C:\a\b\c, C:\a\b].
    for (std::filesystem::path p = abs; !p.empty() && p != p.parent_path(); p = p.parent_path()) {
        if (::GetFileAttributesW(win::longPath(p).c_str()) != INVALID_FILE_ATTRIBUTES)
            break;
        missing.push_back(p);
    }
    DWORD made = ERROR_SUCCESS;
    // Top down, so each parent exists before its child; ERROR_ALREADY_EXISTS is not a failure, and
    // the first real error stops the loop.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (!::CreateDirectoryW(win::longPath(*it).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
            made = ::GetLastError();
            break;
        }
    DWORD e = 0;
    // Opened even after a creation error, since the folder may exist anyway; that error is
    // preferred in the message.
    HANDLE h = openFolder(abs, e);
    if (h == INVALID_HANDLE_VALUE) {
        // Why the folder could not be made says more than why it cannot be opened.
        if (error)
            *error = made != ERROR_SUCCESS ? winError("cannot create " + utf8Path(dir), made)
                                           : winError("cannot open " + utf8Path(dir), e);
        return std::nullopt;
    }
    return OutputFolder(reinterpret_cast<intptr_t>(h), dir);
}

std::optional<OutputFolder> OutputFolder::subFolder(const std::string& name, std::string* error) const {
    std::string safe = safeName(name);
    // A file (or reparse point) of that name already there: the folder gets a numbered name.
    for (unsigned n = 1; n < 1000; ++n) {
        std::string candidate = n == 1 ? safe : numberedName(safe, n);
        std::filesystem::path full = path_ / pathFromUtf8(candidate);
        // An existing entry of that name falls through to openFolder, which accepts it only if it
        // is a real folder, so an existing folder is reused.
        if (!::CreateDirectoryW(win::longPath(full).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
            if (error)
                *error = winError("cannot create folder " + utf8Path(full), ::GetLastError());
            return std::nullopt;
        }
        DWORD e = 0;
        HANDLE h = openFolder(full, e);
        if (h != INVALID_HANDLE_VALUE)
            return OutputFolder(reinterpret_cast<intptr_t>(h), full);
        // ERROR_DIRECTORY means a file or reparse point holds the name, so the next number is
        // tried; any other error ends the search.
        if (e != ERROR_DIRECTORY) {
            if (error)
                *error = winError("cannot open folder " + utf8Path(full), e);
            return std::nullopt;
        }
    }
    if (error)
        *error = "cannot create folder " + utf8Path(path_ / pathFromUtf8(safe));
    return std::nullopt;
}

int OutputFolder::createNewFile(const std::string& name, std::string* usedName, std::string* error) const {
    std::string safe = safeName(name);
    for (unsigned n = 1; n < 100000; ++n) {
        std::string candidate = n == 1 ? safe : numberedName(safe, n);
        std::wstring full = win::longPath(path_ / pathFromUtf8(candidate));
        // CREATE_NEW fails when anything of that name exists, so no file is ever overwritten;
        // FILE_SHARE_READ lets others read but not write or delete while the file is open.
        HANDLE h = ::CreateFileW(full.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
            // With no CRT descriptor, the new empty file is closed and deleted so that no stray
            // name is left behind.
            if (fd < 0) {
                ::CloseHandle(h);
                ::DeleteFileW(full.c_str());
                if (error)
                    *error = "cannot create " + utf8Path(path_ / pathFromUtf8(candidate)) + ": too many open files";
                return -1;
            }
            if (usedName)
                *usedName = candidate;
            return fd;
        }
        DWORD e = ::GetLastError();
        // A folder of that name answers "access denied" rather than "exists".
        bool taken = e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS ||
                     (e == ERROR_ACCESS_DENIED && ::GetFileAttributesW(full.c_str()) != INVALID_FILE_ATTRIBUTES);
        // Access denied on a name that does not exist is a real error and ends the search.
        if (!taken) {
            if (error)
                *error = winError("cannot create " + utf8Path(path_ / pathFromUtf8(candidate)), e);
            return -1;
        }
    }
    if (error)
        *error = "too many files named " + utf8Path(path_ / pathFromUtf8(safe));
    return -1;
}

// Deleted by full path, not through the folder handle held open.
bool OutputFolder::removeFile(const std::string& name) const {
    return ::DeleteFileW(win::longPath(path_ / pathFromUtf8(name)).c_str()) != 0;
}

} // namespace velmora::fs
