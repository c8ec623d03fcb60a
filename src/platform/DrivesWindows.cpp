// Drives and volumes on Windows: "\\.\PhysicalDriveN" with the storage property query and
// the disk length, and the lettered volumes "\\.\C:". Everything is opened for reading at
// most; a drive this user may not read is still listed, by its query-only handle.
#include "platform/Drives.h"

#include "disk/WindowsText.h"
#include "disk/readWriteInterface.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>
#include <windows.h>
#include <winioctl.h>

namespace velmora {

namespace {

constexpr int kMaxPhysicalDrives = 64;

HANDLE openDevice(const std::wstring& path, DWORD access) {
    return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

// The descriptor's text at `offset`, if it lies inside the bytes returned.
std::string descriptorText(const std::vector<uint8_t>& buf, DWORD got, DWORD offset) {
    if (offset == 0 || offset >= got)
        return {};
    const char* p = reinterpret_cast<const char*>(buf.data()) + offset;
    return trimmedField(std::string(p, strnlen(p, got - offset)));
}

// Model and serial from the drive's own IDENTIFY data, where the SMART interface answers
// (ATA drives; the handle is read-only, which some drivers refuse for this: then nothing).
bool identify(HANDLE h, int n, std::string& model, std::string& serial) {
    GETVERSIONINPARAMS version{};
    DWORD got = 0;
    if (!::DeviceIoControl(h, SMART_GET_VERSION, nullptr, 0, &version, sizeof version, &got, nullptr) ||
        version.bIDEDeviceMap == 0)
        return false;
    SENDCMDINPARAMS in{};
    in.cBufferSize = 512;
    in.irDriveRegs.bSectorCountReg = 1;
    in.irDriveRegs.bDriveHeadReg = BYTE(0xA0 | ((n & 1) << 4));
    in.irDriveRegs.bCommandReg = ((version.bIDEDeviceMap >> n) & 0x10) ? 0xA1 : 0xEC;  // packet device or not
    in.bDriveNumber = BYTE(n);
    std::vector<uint8_t> out(sizeof(SENDCMDOUTPARAMS) + 512, 0);
    if (!::DeviceIoControl(h, SMART_RCV_DRIVE_DATA, &in, sizeof in, out.data(), DWORD(out.size()), &got, nullptr) ||
        got < offsetof(SENDCMDOUTPARAMS, bBuffer) + 512)
        return false;
    const uint8_t* words = out.data() + offsetof(SENDCMDOUTPARAMS, bBuffer);
    model = trimmedField(identifyText(words, 27, 46));
    serial = trimmedField(identifyText(words, 10, 19));
    return !model.empty();
}

// Vendor and product as the storage property query gives them; works on a query-only handle.
std::string modelOf(HANDLE h, std::string* serial = nullptr) {
    STORAGE_PROPERTY_QUERY query{};
    query.PropertyId = StorageDeviceProperty;
    query.QueryType = PropertyStandardQuery;
    std::vector<uint8_t> buf(4096);
    DWORD got = 0;
    if (!::DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, buf.data(), DWORD(buf.size()), &got,
                           nullptr) ||
        got < sizeof(STORAGE_DEVICE_DESCRIPTOR))
        return {};
    const auto* d = reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR*>(buf.data());
    std::string vendor = descriptorText(buf, got, d->VendorIdOffset);
    std::string product = descriptorText(buf, got, d->ProductIdOffset);
    if (serial)
        *serial = descriptorText(buf, got, d->SerialNumberOffset);
    if (product.empty())
        return vendor;
    return vendor.empty() || product.starts_with(vendor) ? product : vendor + " " + product;
}

uint64_t lengthOf(HANDLE h) {
    GET_LENGTH_INFORMATION len{};
    DWORD got = 0;
    if (::DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &len, sizeof len, &got, nullptr))
        return uint64_t(len.Length.QuadPart);
    return 0;
}

std::string reasonFor(DWORD e) {
    return e == ERROR_ACCESS_DENIED ? "needs administrator rights (permission denied)"
                                    : std::string(std::strerror(win::errnoFrom(e)));
}

} // namespace

// The Linux sources of these lists (sysfs, the mounts table) mean nothing here; the system
// is asked instead.
std::vector<PhysicalDrive> listPhysicalDrives(const std::string&) {
    std::vector<PhysicalDrive> drives;
    for (int i = 0; i < kMaxPhysicalDrives; ++i) {
        std::string path = "\\\\.\\PhysicalDrive" + std::to_string(i);
        std::wstring wpath = win::wide(path);
        PhysicalDrive d;
        d.devicePath = path;
        HANDLE h = openDevice(wpath, GENERIC_READ);
        if (h != INVALID_HANDLE_VALUE) {
            d.readable = true;
        } else {
            DWORD e = ::GetLastError();
            if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND)
                continue;  // numbers may have gaps
            d.reason = reasonFor(e);
            h = openDevice(wpath, 0);  // query only: the name and size need no read access
        }
        if (h != INVALID_HANDLE_VALUE) {
            // The drive's own identify data first, as the drive names itself; the storage query
            // (any bus) where that does not answer.
            if (!identify(h, i, d.model, d.serial)) {
                d.model = modelOf(h, &d.serial);
            }
            d.sizeBytes = lengthOf(h);
            ::CloseHandle(h);
        }
        if (d.readable && d.sizeBytes == 0)
            continue;  // a card reader without a card
        drives.push_back(std::move(d));
    }
    return drives;
}

std::vector<MountedVolume> listMountedVolumes(const std::string&) {
    std::vector<MountedVolume> volumes;
    wchar_t roots[512] = {};
    DWORD n = ::GetLogicalDriveStringsW(DWORD(std::size(roots) - 1), roots);
    if (n == 0 || n >= std::size(roots))
        return volumes;
    for (const wchar_t* r = roots; *r; r += wcslen(r) + 1) {
        UINT type = ::GetDriveTypeW(r);
        // Only volumes on a local disk can be read sector by sector.
        if (type != DRIVE_FIXED && type != DRIVE_REMOVABLE)
            continue;
        MountedVolume v;
        v.mountPoint = win::utf8(r);
        v.devicePath = "\\\\.\\" + v.mountPoint.substr(0, 2);
        wchar_t fsType[MAX_PATH + 1] = {};
        if (::GetVolumeInformationW(r, nullptr, 0, nullptr, nullptr, nullptr, fsType, MAX_PATH + 1))
            v.kernelType = win::utf8(fsType);
        ULARGE_INTEGER total{};
        if (::GetDiskFreeSpaceExW(r, nullptr, &total, nullptr))
            v.sizeBytes = total.QuadPart;
        FileReadSeek probe;
        v.readable = probe.open(v.devicePath);
        if (!v.readable)
            v.reason = probe.lastError == EACCES ? "needs administrator rights (permission denied)"
                                                 : std::string(std::strerror(probe.lastError));
        // The names Windows gives, as the rest of the program knows them.
        std::string upper = v.kernelType;
        for (char& c : upper)
            c = char(std::toupper(static_cast<unsigned char>(c)));
        if (upper == "NTFS")
            v.fsName = "NTFS";
        else if (upper == "EXFAT")
            v.fsName = "FAT64";
        else if (upper == "FAT" || upper == "FAT12" || upper == "FAT16" || upper == "FAT32")
            v.fsName = programFsName("vfat", v.devicePath);
        else
            v.fsName = v.kernelType;
        volumes.push_back(std::move(v));
    }
    return volumes;
}

} // namespace velmora
