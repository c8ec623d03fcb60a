// Drives and volumes on Linux: /sys/block and the mounts table.
#include "platform/Drives.h"

#include "disk/readWriteInterface.h"
#include "partition/FileSystemId.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/statvfs.h>

namespace fs = std::filesystem;

namespace velmora {

namespace {

// Gives the first line of the file, or an empty string when the file is missing or cannot be read,
// because getline on a failed stream leaves s empty.
std::string readLine(const fs::path& p) {
    std::ifstream in(p);
    std::string s;
    std::getline(in, s);
    return s;
}

// Opens read-only to learn whether we may read it; the handle is closed at once.
bool probeReadable(const std::string& device, std::string& reason) {
    FileReadSeek r;
    if (r.open(device))
        return true;
    // Permission errors get a hint about rights; any other errno gets its strerror text.
    reason = r.lastError == EACCES || r.lastError == EPERM
                 ? "needs administrator rights (permission denied)"
                 : std::string(std::strerror(r.lastError));
    return false;
}

} // namespace


std::vector<PhysicalDrive> listPhysicalDrives(const std::string& sysBlock) {
    std::vector<PhysicalDrive> drives;
    std::error_code ec;
    std::vector<fs::path> entries;
    // Because of the error_code overload, a missing or unreadable sysBlock gives an empty list
    // instead of an exception.
    for (const auto& e : fs::directory_iterator(sysBlock, ec))
        entries.push_back(e.path());
    // Sorting makes the list's order follow the device names (loop0, sda, sdb ...), since
    // directory order is unspecified.
    std::sort(entries.begin(), entries.end());
    for (const auto& dir : entries) {
        std::string name = dir.filename().string();
        if (name.starts_with("ram") || name.starts_with("zram") || name.starts_with("dm-"))
            continue;
        uint64_t sectors = 0;
        try {
            // sysfs counts size in 512-byte units. An empty or non-numeric file makes stoull
            // throw, and that entry is skipped.
            sectors = std::stoull(readLine(dir / "size"));
        } catch (...) {
            continue;
        }
        if (sectors == 0)
            continue;  // empty loop devices, card readers without a card
        PhysicalDrive d;
        d.devicePath = "/dev/" + name;
        d.sizeBytes = sectors * 512;
        std::string vendor = trimmedField(readLine(dir / "device/vendor"));
        d.model = trimmedField(readLine(dir / "device/model"));
        d.serial = trimmedField(readLine(dir / "device/serial"));
        // The model falls back in order: device/model, then a loop device's backing file path,
        // then the vendor. A vendor beginning with "0x" is a hex id, not a name, and is skipped.
        if (d.model.empty() && name.starts_with("loop"))
            d.model = trimmedField(readLine(dir / "loop/backing_file"));
        if (d.model.empty() && !vendor.empty() && !vendor.starts_with("0x"))
            d.model = vendor;
        // A drive that cannot be opened is still listed, with readable false and the reason filled
        // in.
        d.readable = probeReadable(d.devicePath, d.reason);
        drives.push_back(std::move(d));
    }
    return drives;
}

std::vector<MountedVolume> listMountedVolumes(const std::string& mountsFile) {
    std::vector<MountedVolume> volumes;
    std::ifstream in(mountsFile);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string device, mountPoint, type;
        // Lines with fewer than three fields are skipped; a mounts file that is missing gives an
        // empty list.
        if (!(fields >> device >> mountPoint >> type))
            continue;
        // Unescaped before the prefix test, since the table writes blanks and other such
        // characters as octal escapes.
        device = unescapeMountField(device);
        if (!device.starts_with("/dev/"))
            continue;  // only volumes that live on a block device can be read sector by sector
        MountedVolume v;
        v.devicePath = device;
        v.mountPoint = unescapeMountField(mountPoint);
        v.kernelType = type;
        struct statvfs st {};
        // Total size is f_blocks times f_frsize; when statvfs fails the size stays 0.
        if (::statvfs(v.mountPoint.c_str(), &st) == 0)
            v.sizeBytes = uint64_t(st.f_blocks) * st.f_frsize;
        v.readable = probeReadable(device, v.reason);
        // This may open the device to read its boot sector (vfat, msdos, fuseblk).
        v.fsName = programFsName(type, device);
        volumes.push_back(std::move(v));
    }
    return volumes;
}

} // namespace velmora
