// One volume: a partition found on a disk, or a mounted volume.
#pragma once

#include <cstdint>
#include <string>

namespace velmora {

struct VolumeInfo {
    std::string fsName;      // "NTFS", "FAT12", "FAT16", "FAT32", "FAT64" (exFAT), "extX", "HFS+", "Unknown", or a GPT name
    std::string volumeName;  // root path of a mounted volume; empty for a partition
    std::string volumeId;    // device path of a mounted volume; the partition's number as text
    std::string sizeText;    // whole megabytes for display
    int64_t startSector = 0; // first 512-byte sector on the device
    uint64_t sizeBytes = 0;  // the volume's length; 0 when unknown (to the end of the device)
    // What the file system claims, when that is more than sizeBytes: a later volume starts
    // inside the claimed range, so the row was cut there. 0 when not cut.
    uint64_t claimedBytes = 0;
    // Sector (from the volume's start) of the backup boot sector read instead of a damaged
    // first sector; 0 when the first sector is sound.
    int64_t bootBackupSector = 0;

    bool operator==(const VolumeInfo&) const = default;
};

} // namespace velmora
