// Where an image may go (Windows): never over SOURCE itself (the same file however it is
// named), and for a drive SOURCE never on a volume that lies on that drive.
#include "imaging/Placement.h"
#include "disk/PathText.h"
#include "disk/WindowsText.h"

#include <algorithm>
#include <set>
#include <windows.h>
#include <winioctl.h>

namespace velmora::imaging {

namespace fsys = std::filesystem;

namespace {

// Owns a handle and closes it when the scope ends, so every early return below releases it;
// copying is barred so the handle is closed only once.
struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    explicit Handle(HANDLE handle) : h(handle) {}
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE)
            ::CloseHandle(h);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    bool ok() const { return h != INVALID_HANDLE_VALUE; }
};

// Names in the device namespace are drives or volumes, not files, so they have no folder to fall
// back on.
bool isDevicePath(const std::wstring& name) { return name.starts_with(L"\\\\.\\"); }

// Opened to ask about it, not to read or write it (folders too).
HANDLE openToAsk(const std::wstring& name, DWORD access = 0) {
    // Access 0 asks for metadata only, so no read right is needed; sharing every mode lets a file
    // held open elsewhere still open, and FILE_FLAG_BACKUP_SEMANTICS is what lets folders open at
    // all.
    return ::CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// The volume serial number together with the 64-bit file index names one file however its path is
// spelled.
struct Identity {
    DWORD volume = 0, high = 0, low = 0;
    bool operator==(const Identity&) const = default;
};

std::optional<Identity> identityOf(const std::wstring& name) {
    Handle f(openToAsk(name));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!f.ok() || !::GetFileInformationByHandle(f.h, &info))
        return std::nullopt;
    return Identity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

// The drive numbers a device or volume lies on: a drive's own, a volume's extents'.
std::set<DWORD> drivesOf(HANDLE h) {
    std::set<DWORD> out;
    STORAGE_DEVICE_NUMBER number{};
    DWORD got = 0;
    // A handle to a whole drive answers with its own number; only disk-type devices add a number
    // here.
    if (::DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number, &got, nullptr) &&
        number.DeviceType == FILE_DEVICE_DISK)
        out.insert(number.DeviceNumber);
    // A volume may span drives: room for a few dozen extents.
    alignas(8) unsigned char buffer[sizeof(VOLUME_DISK_EXTENTS) + 32 * sizeof(DISK_EXTENT)]{};
    if (::DeviceIoControl(h, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, buffer, sizeof buffer, &got, nullptr)) {
        auto* extents = reinterpret_cast<VOLUME_DISK_EXTENTS*>(buffer);
        // VOLUME_DISK_EXTENTS already holds one DISK_EXTENT, so the buffer has room for 33; the
        // cap keeps the loop inside it when a volume reports more.
        DWORD n = std::min<DWORD>(extents->NumberOfDiskExtents, 33);
        for (DWORD i = 0; i < n; ++i)
            out.insert(extents->Extents[i].DiskNumber);
    }
    return out;
}

// The drives holding the volume of a file or folder path.
std::set<DWORD> drivesHolding(const std::wstring& name) {
    wchar_t mount[MAX_PATH + 1]{};
    // The mount point holding the path, then the volume name for it; either failing gives an empty
    // set, which refuses nothing.
    if (!::GetVolumePathNameW(name.c_str(), mount, MAX_PATH))
        return {};
    wchar_t volume[MAX_PATH + 1]{};
    if (!::GetVolumeNameForVolumeMountPointW(mount, volume, MAX_PATH))
        return {};
    std::wstring device = volume;  // "\\?\Volume{...}\": the volume itself without the slash
    if (!device.empty() && device.back() == L'\\')
        device.pop_back();
    Handle v(openToAsk(device));
    return v.ok() ? drivesOf(v.h) : std::set<DWORD>{};
}

} // namespace

std::string checkPlacement(const fsys::path& source, const fsys::path& target, const std::string& what) {
    const std::wstring src = win::longPath(source), tgt = win::longPath(target);
    const std::string shown = what + " " + utf8Path(target);
    // A missing target that is not a device is judged by its folder; since it cannot be SOURCE,
    // only the drive check below remains for it.
    if (::GetFileAttributesW(tgt.c_str()) == INVALID_FILE_ATTRIBUTES && !isDevicePath(tgt)) {
        fsys::path dir = target.parent_path().empty() ? fsys::path(".") : target.parent_path();
        DWORD a = ::GetFileAttributesW(win::longPath(dir).c_str());
        if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY))
            return shown + ": its folder does not exist";
    } else if (_wcsicmp(src.c_str(), tgt.c_str()) == 0) {
        return shown + " is the SOURCE itself";
    } else if (auto a = identityOf(src), b = identityOf(tgt); a && b && *a == *b) {
        return shown + " is the SOURCE itself";
    }
    if (!isDevicePath(src))
        return "";  // an image file: anywhere but itself
    // A SOURCE that cannot be opened yields no drives, so nothing is refused on its account.
    Handle s(openToAsk(src));
    std::set<DWORD> sourceDrives = s.ok() ? drivesOf(s.h) : std::set<DWORD>{};
    std::set<DWORD> targetDrives;
    if (isDevicePath(tgt)) {
        Handle t(openToAsk(tgt));
        if (t.ok())
            targetDrives = drivesOf(t.h);
    } else {
        // An existing file or folder is asked about directly; one not yet made is asked about
        // through the folder it would be made in.
        targetDrives = drivesHolding(::GetFileAttributesW(tgt.c_str()) != INVALID_FILE_ATTRIBUTES
                                         ? tgt
                                         : win::longPath(target.parent_path().empty() ? fsys::path(".") : target.parent_path()));
    }
    for (DWORD d : targetDrives)
        if (sourceDrives.count(d))
            return shown + " lies on the disk being imaged; write it to another disk";
    return "";
}

TargetInfo describeTarget(const fsys::path& path) {
    TargetInfo t;
    const std::wstring name = win::longPath(path);
    if (isDevicePath(name)) {
        // Opened for reading because the length query needs read access; a device that will not
        // open stays Missing.
        Handle d(openToAsk(name, GENERIC_READ));
        if (!d.ok())
            return t;
        t.kind = TargetInfo::Kind::Device;
        GET_LENGTH_INFORMATION length{};
        DWORD got = 0;
        if (::DeviceIoControl(d.h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length, &got, nullptr))
            t.size = uint64_t(length.Length.QuadPart);
        return t;
    }
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data))
        return t;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        t.kind = TargetInfo::Kind::Other;
        return t;
    }
    t.kind = TargetInfo::Kind::File;
    t.size = (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    DWORD high = 0;
    DWORD low = ::GetCompressedFileSizeW(name.c_str(), &high);
    // A low part of all ones is also a valid size, so only a set last error means failure; the
    // file then counts as fully allocated, asking no further room for it.
    t.allocated = low == INVALID_FILE_SIZE && ::GetLastError() != NO_ERROR ? t.size : (uint64_t(high) << 32) | low;
    return t;
}

std::optional<uint64_t> freeBytes(const fsys::path& path) {
    std::wstring name = win::longPath(path);
    DWORD a = ::GetFileAttributesW(name.c_str());
    // GetDiskFreeSpaceExW takes a folder, so a file's path is swapped for its parent, and the
    // trailing backslash it requires is added.
    if (a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY))
        name = win::longPath(path.parent_path().empty() ? fsys::path(".") : path.parent_path());
    if (!name.ends_with(L'\\'))
        name += L'\\';
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExW(name.c_str(), &available, nullptr, nullptr))
        return std::nullopt;
    // The bytes free to this caller, which can be fewer than the volume's free bytes when quotas
    // apply.
    return uint64_t(available.QuadPart);
}

bool sameFile(const fsys::path& a, const fsys::path& b) {
    auto x = identityOf(win::longPath(a)), y = identityOf(win::longPath(b));
    return x && y && *x == *y;
}

} // namespace velmora::imaging
