// Partition tables (MBR with its chain of extended boot records, or GPT) and the naming of
// each partition's file system.
#pragma once

#include "disk/Bytes.h"
#include "disk/VolumeView.h"
#include "partition/FileSystemId.h"
#include "partition/VolumeInfo.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velmora {

class readWriteInterface;
class ProgressSink;
class PauseGate;

// The name a volume found through its backup boot sector is listed under: "NTFS (backup boot sector)".
std::string backupBootName(const std::string& fsName);

// The volume as its parser reads it: its byte range of the medium, and, when its first sector
// is damaged, the backup boot sector served in its place.
VolumeView volumeView(readWriteInterface& reader, const VolumeInfo& volume);

class Partition {
public:
    // Reads the tables and appends one VolumeInfo per partition to *ownerVolumes (in table
    // order; logical volumes where their extended partition stands). Returns 0 when it ran to
    // its end, else the errno of the read that made it stop; what was found stays.
    int scanTables(readWriteInterface& reader);

    bool isExFatAt(readWriteInterface& reader, int64_t sector);
    bool isHfsPlusAt(readWriteInterface& reader, int64_t sector);

    // The standard scan as the partition list shows it: the volumes in scan order, their
    // volumeId renumbered 0, 1, 2 ... by row. `result` gets scanTables' result.
    static std::vector<VolumeInfo> listVolumes(readWriteInterface& reader, bool gpt, ProgressSink* status = nullptr,
                                               int* result = nullptr);

    // The advance scan: searches the medium sector by sector from customStartSector (to
    // customEndSector, inclusive, when set) for the first sectors of NTFS, FAT, exFAT, ext
    // and HFS+ volumes. Every volume found is appended to *ownerVolumes and handed to
    // onVolumeFound at once. Returns 1; unreadable megabytes are skipped and counted.
    int scanSectors(readWriteInterface& reader);

    // The advance scan with its rows numbered as found (0, 1, 2 ...), in the order found.
    struct AdvanceOptions {
        bool keepVolumeSize = false;
        int64_t startSector = 0;
        int64_t endSector = 0;  // 0: to the end of the medium
    };
    static std::vector<VolumeInfo> advanceVolumes(readWriteInterface& reader, const AdvanceOptions& options,
                                                  ProgressSink* status = nullptr,
                                                  std::atomic<bool>* stop = nullptr);

    // True when sector 0 is an MBR whose only used entry is the protective 0xEE of a GPT disk.
    static bool hasProtectiveMbrOnly(readWriteInterface& reader);

    bool gptFormat = false;
    ProgressSink* statusSink = nullptr;
    std::vector<VolumeInfo>* ownerVolumes = nullptr;
    std::atomic<bool> stopRequested{false};

    // Advance scan settings and results.
    bool skipVolumeSize = true;
    int64_t customStartSector = 0;
    int64_t customEndSector = 0;
    ProgressSink* progressSink = nullptr;  // range 0..1000, position in thousandths
    PauseGate* pauseGate = nullptr;
    const std::atomic<bool>* externalStop = nullptr;  // a second stop flag (Ctrl-C, a page's Stop)
    std::function<void(const VolumeInfo&)> onVolumeFound;
    // A row handed over before was cut short (a later volume starts inside its claimed
    // range): the same volumeId with the new sizeBytes, sizeText and claimedBytes.
    std::function<void(const VolumeInfo&)> onVolumeCut;
    std::function<void(bool enabled)> enableFilter;  // the page's "Filter Entries"
    uint64_t unreadableMegabytes = 0;
    int firstReadError = 0;
    bool stoppedEarly = false;
    static constexpr uint32_t kScanChunk = 1 << 20;

    // Bounds against damaged or hostile tables.
    static constexpr int kMaxExtendedLinks = 1024;
    static constexpr uint32_t kMaxGptEntries = 1024;
    // Largest sector number whose byte offset fits a signed 64-bit number.
    static constexpr int64_t kMaxSector = INT64_MAX / 512 - 1;

private:
    int scanGpt(readWriteInterface& reader, const uint8_t* header);
    int scanMbr(readWriteInterface& reader);
    int walkExtended(readWriteInterface& reader, uint32_t extendedBase);
    void addMbrVolume(readWriteInterface& reader, uint8_t type, int64_t start, uint64_t count, bool logical);
    void add(VolumeInfo v);
    void status(const std::string& text);
    bool stopping() const;
    int64_t recordFound(int64_t startSector, const FileSystemId& id, int64_t diskSectors,
                        int64_t bootBackupSector = 0);
    int64_t probeSkipped(readWriteInterface& reader, int64_t from, int64_t to, int64_t last, int64_t diskSectors,
                         int64_t anchor);
    bool innerVolumeHolds(readWriteInterface& reader, int64_t start, const FileSystemId& id);
    bool continuesPast(readWriteInterface& reader, size_t found, int64_t sector);
    int64_t damagedVolumeStart(readWriteInterface& reader, int64_t sector, Bytes bootSector,
                               const FileSystemId& id);
    void cutBefore(int64_t start);

    // The advance scan's volumes, with what the cut and the evidence checks need.
    struct Found {
        VolumeInfo info;
        FileSystemId::Kind kind;
        size_t row;  // index in *ownerVolumes
    };
    std::vector<Found> found_;

    int volumeNumber_ = 0;
    int ntfsCount_ = 0;
};

} // namespace velmora
