/*
 * Implements the partitions command in two modes. Table mode reads the MBR with its extended boot
 * records, or the GPT, through Partition::listVolumes; advance mode has a Partition scanner test
 * sectors in a range for the start of a volume. Both modes open the source through openSource,
 * optionally with a rescue map, and print the same four columns through printRow. Option
 * combinations are checked only after the loop: range options need --advance, and --gpt may not go
 * with it. Advance mode ties Ctrl-C to an atomic flag, so a stopped search still prints what it
 * found and exits with kIncomplete.
 */
#include "cli/Cli.h"
#include "cli/VolumeSelection.h"

#include "disk/readWriteInterface.h"
#include "host/Host.h"
#include "partition/Partition.h"

#include <cerrno>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <iostream>

namespace velmora::cli {

namespace {

const char* kHelp =
    "usage: velmora-cli partitions SOURCE [--gpt] [--map MAP] [--json]\n"
    "       velmora-cli partitions SOURCE --advance [--keep-volume-size] [--start-sector N]\n"
    "                                     [--end-sector N] [--json]\n"
    "Lists the partitions of a disk, disk image or block device (opened read-only):\n"
    "VOLUME, FILE_SYSTEM, VOLUME_SIZE and START_SECTOR, tab-separated, or one JSON object\n"
    "per partition with --json. --gpt reads the GPT; without it the MBR and its extended\n"
    "boot records are read, and a disk whose MBR only protects a GPT is read as GPT.\n"
    "--advance searches every sector for the start of a volume whose partition entry is lost\n"
    "(NTFS, FAT12/16/32, exFAT as FAT64, ext as extX, HFS+), from sector N to sector N\n"
    "(inclusive), and lists the volumes the newest first, as the partition list page does;\n"
    "a found volume is skipped unless --keep-volume-size is given (only the sectors where\n"
    "partitioning tools start volumes are still tested inside it; a volume found there cuts\n"
    "the earlier row's size, and --json then gives claimedBytes beside sizeBytes). A volume\n"
    "whose first sector is damaged is found through its backup boot sector (NTFS, FAT32).\n"
    "Progress is shown on\n"
    "stderr when that is a terminal; Ctrl-C stops the search and lists what was found so far.\n"
    "Read a found volume with `velmora-cli list SOURCE --advance --volume ID`.\n"
    "--map MAP reads an image with its rescue map (from `velmora-cli image` or GNU ddrescue):\n"
    "the sectors it calls bad or not tried read as unreadable.\n";

// withBytes is true only for advance results; it adds sizeBytes, and claimedBytes when that is
// non-zero.
void printRow(const VolumeInfo& v, bool json, bool withBytes) {
    if (json) {
        std::cout << "{\"volume\":" << v.volumeId << ",\"fileSystem\":" << jsonString(v.fsName)
                  << ",\"size\":" << jsonString(v.sizeText) << ",\"startSector\":" << v.startSector;
        if (withBytes)
            std::cout << ",\"sizeBytes\":" << v.sizeBytes;
        // A row cut where a later volume starts also gives what its file system claims.
        if (withBytes && v.claimedBytes)
            std::cout << ",\"claimedBytes\":" << v.claimedBytes;
        std::cout << "}\n";
    } else {
        std::cout << v.volumeId << "\t" << v.fsName << "\t" << v.sizeText << "\t" << v.startSector << "\n";
    }
}

// Accepts a decimal number from 0 to Partition::kMaxSector and rejects an empty text, a leading
// '-', trailing characters such as the 'x' in "12x", and an overflow; leading whitespace or a '+'
// still pass, since strtoll skips them.
bool parseSector(const std::string& text, int64_t& out) {
    if (text.empty() || text[0] == '-')
        return false;
    char* end = nullptr;
    // strtoll sets errno only on failure, so a value left from an earlier call would otherwise
    // reject a good number.
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno || !end || *end || v < 0 || v > Partition::kMaxSector)
        return false;
    out = v;
    return true;
}

int advanceScan(const std::string& source, const std::string& mapPath, const Partition::AdvanceOptions& options,
                bool json) {
    MappedReadSeek reader;
    if (int rc = openSource(source, mapPath, reader); rc != kOk)
        return rc;
    // Shared between the interrupt handler and the scanner, which reads it through externalStop.
    std::atomic<bool> stop{false};
    stopOnInterrupt(&stop);
    Partition scanner;
    std::vector<VolumeInfo> volumes;
    {
        TerminalProgress progress;
        // The scanner's flag is the inverse of --keep-volume-size: by default a found volume's
        // sectors are skipped.
        scanner.skipVolumeSize = !options.keepVolumeSize;
        scanner.customStartSector = options.startSector;
        scanner.customEndSector = options.endSector;
        scanner.statusSink = &progress;
        scanner.progressSink = &progress;
        scanner.externalStop = &stop;
        // The scanner appends each volume it finds to this vector.
        scanner.ownerVolumes = &volumes;
        scanner.scanSectors(reader);
    }
    stopOnInterrupt(nullptr);
    if (!json)
        std::cout << "VOLUME\tFILE_SYSTEM\tVOLUME_SIZE\tSTART_SECTOR\n";
    // Printed from the last volume found to the first, the order the help calls newest first.
    for (auto it = volumes.rbegin(); it != volumes.rend(); ++it)
        printRow(*it, json, true);
    std::cout.flush();
    // Only the first read error is named, even when many megabytes were skipped.
    if (scanner.unreadableMegabytes)
        std::cerr << "velmora-cli: " << scanner.unreadableMegabytes << " unreadable megabyte(s) skipped ("
                  << std::strerror(scanner.firstReadError) << ")\n";
    // A stopped search has already printed its partial list; only the exit code and stderr line
    // say it is incomplete.
    if (scanner.stoppedEarly) {
        std::cerr << "velmora-cli: Scanned Partitions (stopped; " << volumes.size() << " found so far)\n";
        return kIncomplete;
    }
    return kOk;
}

} // namespace

int cmdPartitions(const Args& args) {
    if (wantsHelp(args)) {
        std::cout << kHelp;
        return kOk;
    }
    std::string source, mapPath;
    bool gpt = false, json = false, advance = false;
    Partition::AdvanceOptions options;
    // Set by any option that needs --advance, including --keep-volume-size.
    bool rangeGiven = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--gpt")
            gpt = true;
        else if (a == "--advance")
            advance = true;
        else if (a == "--keep-volume-size")
            options.keepVolumeSize = rangeGiven = true;
        else if (a == "--start-sector" || a == "--end-sector") {
            // The ternary chooses which field parseSector fills; ++i then skips the number that
            // was read.
            if (i + 1 >= args.size() || !parseSector(args[i + 1], a == "--start-sector" ? options.startSector : options.endSector))
                return usageError("partitions: " + a + " needs a sector number");
            ++i;
            rangeGiven = true;
        } else if (a == "--json")
            json = true;
        else if (a == "--map") {
            if (i + 1 >= args.size())
                return usageError("partitions: --map needs a value");
            mapPath = args[++i];
        } else if (!a.empty() && a[0] == '-')
            return usageError("partitions: unknown option '" + a + "'");
        else if (source.empty())
            source = a;
        else
            return usageError("partitions: more than one SOURCE given");
    }
    if (source.empty())
        return usageError("partitions: SOURCE is missing");
    if (rangeGiven && !advance)
        return usageError("partitions: --keep-volume-size, --start-sector and --end-sector go with --advance");
    if (advance && gpt)
        return usageError("partitions: --advance reads no table; --gpt does not apply");
    if (advance)
        return advanceScan(source, mapPath, options, json);

    MappedReadSeek reader;
    if (int rc = openSource(source, mapPath, reader); rc != kOk)
        return rc;
    // Reading the first sector checks that the source is readable before any table is parsed; EIO
    // stands in when the reader recorded no error.
    uint8_t probe[512];
    if (!reader.readAt(0, probe, sizeof probe)) {
        error("cannot read " + source + ": " + std::strerror(reader.lastError ? reader.lastError : EIO));
        return kSourceError;
    }
    // A protective MBR switches to GPT even without --gpt, with a notice on stderr.
    if (!gpt && Partition::hasProtectiveMbrOnly(reader)) {
        std::cerr << "velmora-cli: the MBR only protects a GPT; reading the GPT\n";
        gpt = true;
    }
    int rc = 0;
    // rc receives an error number when the table scan stops early; the volumes read until then are
    // still printed and the exit code stays kOk.
    std::vector<VolumeInfo> volumes = Partition::listVolumes(reader, gpt, nullptr, &rc);
    if (!json)
        std::cout << "VOLUME\tFILE_SYSTEM\tVOLUME_SIZE\tSTART_SECTOR\n";
    for (const auto& v : volumes)
        printRow(v, json, false);
    if (rc != 0)
        std::cerr << "velmora-cli: the table scan stopped early: " << std::strerror(rc) << "\n";
    return kOk;
}

} // namespace velmora::cli
