// Partition tables (MBR with its chain of extended boot records, or GPT) and the naming of
// each partition's file system.
#pragma once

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
struct FileSystemId;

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
    int64_t recordFound(int64_t startSector, const FileSystemId& id, int64_t diskSectors);

    int volumeNumber_ = 0;
    int ntfsCount_ = 0;
};

} // namespace velmora
