// What the machine offers to recover from: whole disks and mounted volumes. Everything is
// opened read-only, also here. Linux: DrivesLinux.cpp; Windows: DrivesWindows.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora {

struct PhysicalDrive {
    std::string devicePath;  // /dev/sda, \\.\PhysicalDrive0
    std::string model;       // from sysfs, the drive's identify data or the storage query; empty when none
    std::string serial;      // likewise; not shown in the drive list, given by `drives --json`
    uint64_t sizeBytes = 0;
    bool readable = false;   // could be opened read-only by this process
    std::string reason;      // why not, when not readable

    // The drive list's text: the model, else the device path.
    std::string displayName() const { return model.empty() ? devicePath : model; }
};

struct MountedVolume {
    std::string mountPoint;  // root path
    std::string devicePath;
    std::string kernelType;  // as /proc/self/mounts says: ntfs3, vfat, fuseblk ...
    std::string fsName;      // the name the rest of the program understands: NTFS, FAT32, exFAT, extX, HFS+ ...
    uint64_t sizeBytes = 0;
    bool readable = false;
    std::string reason;

    std::string sizeText() const;  // "%d  MB"
};

// Whole disks: on Linux from `sysBlock` (no partitions, no RAM disks, no empty loop devices);
// on Windows "\\.\PhysicalDrive0" on, `sysBlock` unused.
std::vector<PhysicalDrive> listPhysicalDrives(const std::string& sysBlock = "/sys/block");

// Volumes mounted from block devices: on Linux from a mounts table in /proc/self/mounts
// format; on Windows the lettered volumes of local disks ("\\.\C:"), `mountsFile` unused.
std::vector<MountedVolume> listMountedVolumes(const std::string& mountsFile = "/proc/self/mounts");

// Maps a kernel file-system type to the program's name, looking at the device's boot sector
// where the type alone does not say (vfat: FAT12/16/32; fuseblk: NTFS or exFAT).
std::string programFsName(const std::string& kernelType, const std::string& devicePath);

// Decodes the octal escapes (\040 for a blank) of a mounts-table field.
std::string unescapeMountField(const std::string& field);

// A drive's text field (a sysfs file, identify data, the storage query) without the blanks
// that pad it on either side.
std::string trimmedField(std::string text);

// A text of an ATA IDENTIFY block (256 little-endian words): words `first`..`last`, each
// word's high byte first, trailing blanks and NULs cut (serial: 10-19, model: 27-46).
std::string identifyText(const uint8_t* identify512, unsigned first, unsigned last);

} // namespace velmora
