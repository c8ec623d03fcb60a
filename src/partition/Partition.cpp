#include "partition/Partition.h"

#include "disk/Bytes.h"
#include "disk/readWriteInterface.h"
#include "host/Host.h"
#include "partition/FileSystemId.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

namespace velmora {

namespace {

constexpr size_t kEntryTable = 0x1BE;

struct TableEntry {
    uint8_t type;
    uint32_t first;
    uint32_t count;
};

TableEntry tableEntry(const uint8_t* sector, int i) {
    const uint8_t* e = sector + kEntryTable + 16 * i;
    return {e[4], le32(e + 8), le32(e + 12)};
}

bool isExtendedType(uint8_t t) { return t == 0x05 || t == 0x0F || t == 0x85; }


// The type byte, when the boot sector says nothing we recognise.
std::string nameForType(uint8_t type) {
    switch (type) {
    case 0x01: return "FAT12";
    case 0x04:
    case 0x06:
    case 0x0E: return "FAT16";
    case 0x07:
    case 0x42: return "NTFS";
    case 0x0B:
    case 0x0C: return "FAT32";
    case 0x83: return "extX";
    default: return "Unknown";
    }
}

int errorOf(readWriteInterface& r) { return r.lastError ? r.lastError : EIO; }

constexpr char kBackupMark[] = " (backup boot sector)";

std::string sizeTextFor(FileSystemId::Kind kind, uint64_t bytes) {
    char text[64];
    std::snprintf(text, sizeof text, kind == FileSystemId::Kind::Ntfs ? "%llu   MB" : "%llu  MB",
                  static_cast<unsigned long long>(bytes >> 20));
    return text;
}

bool readSectors(readWriteInterface& reader, int64_t sector, void* to, uint32_t bytes) {
    return sector >= 0 && sector <= Partition::kMaxSector && reader.readAbsolute(sector * kSectorSize, to, bytes);
}

bool readBytes(readWriteInterface& reader, uint64_t offset, void* to, uint32_t bytes) {
    return offset <= uint64_t(INT64_MAX) - bytes && reader.readAbsolute(int64_t(offset), to, bytes);
}

uint64_t ntfsClusterBytes(Bytes b) {
    uint32_t bps = le16(b, 0x0B), spc = u8(b, 0x0D);
    return spc <= 0x80 ? uint64_t(spc) * bps : (spc >= 0xF4 ? uint64_t(1) << (256 - spc) : 0);
}

// The MFT that an NTFS boot sector names, placed as if the volume started at `start`, begins
// with a file record.
bool ntfsMftAt(readWriteInterface& reader, int64_t start, Bytes boot) {
    uint64_t cluster = ntfsClusterBytes(boot), mft = le64(boot, 0x30);
    if (start < 0 || cluster == 0 || mft > (uint64_t(1) << 40))
        return false;
    uint8_t magic[4];
    return readBytes(reader, uint64_t(start) * kSectorSize + mft * cluster, magic, 4) && std::memcmp(magic, "FILE", 4) == 0;
}

// The first FAT that a FAT boot sector names, placed as if the volume started at `start`,
// begins with the media byte and the end-of-chain marks the formatting tools write.
bool fatTableAt(readWriteInterface& reader, int64_t start, Bytes boot) {
    uint8_t head[3];
    uint64_t at = uint64_t(le16(boot, 0x0E)) * le16(boot, 0x0B);
    return start >= 0 && readBytes(reader, uint64_t(start) * kSectorSize + at, head, 3) && head[0] == boot[0x15] &&
           head[1] == 0xFF && head[2] == 0xFF;
}

// Where the ext superblock `sb` keeps copies of itself: group numbers in ascending order.
bool extGroupHasBackup(Bytes sb, uint32_t group) {
    if (group == 0)
        return true;
    if (le32(sb, 0x5C) & 0x200)  // sparse_super2: at most two, named in the superblock
        return group == le32(sb, 0x24C) || group == le32(sb, 0x250);
    if (!(le32(sb, 0x64) & 0x1))  // without sparse_super every group has one
        return true;
    if (group == 1)
        return true;
    for (uint32_t base : {3u, 5u, 7u}) {
        uint64_t p = base;
        while (p < group)
            p *= base;
        if (p == group)
            return true;
    }
    return false;
}

} // namespace

std::string backupBootName(const std::string& fsName) { return fsName + kBackupMark; }

VolumeView volumeView(readWriteInterface& reader, const VolumeInfo& volume) {
    uint64_t start = volume.startSector > 0 ? uint64_t(volume.startSector) * kSectorSize : 0;
    VolumeView view(reader, start, volume.sizeBytes);
    if (volume.bootBackupSector > 0 && volume.bootBackupSector <= Partition::kMaxSector - volume.startSector) {
        std::vector<uint8_t> boot(kSectorSize, 0);
        if (readSectors(reader, volume.startSector + volume.bootBackupSector, boot.data(), uint32_t(kSectorSize)))
            view.replaceBytes(0, std::move(boot));
    }
    return view;
}

// A partition whose first sector names no file system, read through its backup boot sector:
// FAT32 keeps it in sector 6, NTFS in the partition's last sector.
static FileSystemId identifyThroughBackup(readWriteInterface& reader, int64_t start, int64_t lastSector,
                                          int64_t* backupSector) {
    uint8_t b[512];
    uint32_t before = 0;
    if (readSectors(reader, start + 6, b, sizeof b)) {
        FileSystemId id = identifyScanSector(Bytes(b, sizeof b), &before);
        if (id.kind == FileSystemId::Kind::Fat32 && le16(Bytes(b, sizeof b), 0x32) == 6 && fatTableAt(reader, start, Bytes(b, sizeof b))) {
            *backupSector = 6;
            return id;
        }
    }
    if (lastSector > start && readSectors(reader, lastSector, b, sizeof b)) {
        FileSystemId id = identifyScanSector(Bytes(b, sizeof b), &before);
        if (id.kind == FileSystemId::Kind::Ntfs && le16(Bytes(b, sizeof b), 0x0B) == kSectorSize &&
            le64(Bytes(b, sizeof b), 0x28) == uint64_t(lastSector - start)) {
            *backupSector = lastSector - start;
            return id;
        }
    }
    return {};
}

void Partition::status(const std::string& text) {
    if (statusSink)
        statusSink->setStatus(text);
}

void Partition::add(VolumeInfo v) {
    v.volumeId = std::to_string(volumeNumber_++);
    if (ownerVolumes)
        ownerVolumes->push_back(std::move(v));
}

bool Partition::isExFatAt(readWriteInterface& reader, int64_t sector) {
    uint8_t b[512];
    if (!reader.seek(sector * kSectorSize) || !reader.read(b, sizeof b))
        return false;
    return b[0] == 0xEB && (b[1] == 0x3C || b[1] == 0x58 || b[1] == 0x76) && b[3] == 'E' && b[4] == 'X' &&
           b[5] == 'F' && b[6] == 'A';
}

bool Partition::isHfsPlusAt(readWriteInterface& reader, int64_t sector) {
    uint8_t b[512];
    if (!reader.seek((sector + 2) * kSectorSize) || !reader.read(b, sizeof b))
        return false;
    return b[0] == 'H' && (b[1] == '+' || b[1] == 'X') && b[2] == 0;
}

std::vector<VolumeInfo> Partition::listVolumes(readWriteInterface& reader, bool gpt, ProgressSink* status,
                                               int* result) {
    std::vector<VolumeInfo> volumes;
    Partition scanner;
    scanner.gptFormat = gpt;
    scanner.statusSink = status;
    scanner.ownerVolumes = &volumes;
    int rc = scanner.scanTables(reader);
    if (result)
        *result = rc;
    // Rows are numbered by their place, whatever numbers the scan used up.
    for (size_t i = 0; i < volumes.size(); ++i)
        volumes[i].volumeId = std::to_string(i);
    return volumes;
}

bool Partition::hasProtectiveMbrOnly(readWriteInterface& reader) {
    uint8_t s[512];
    if (!reader.readAt(0, s, sizeof s))
        return false;
    int used = 0;
    bool protective = false;
    for (int i = 0; i < 4; ++i) {
        TableEntry e = tableEntry(s, i);
        if (e.type == 0)
            continue;
        ++used;
        protective = protective || e.type == 0xEE;
    }
    return used == 1 && protective;
}

int Partition::scanTables(readWriteInterface& reader) {
    volumeNumber_ = 0;
    ntfsCount_ = 0;
    std::array<uint8_t, 1024> head{};
    if (gptFormat && reader.readAt(0, head.data(), uint32_t(head.size())))
        return scanGpt(reader, head.data() + 512);
    return scanMbr(reader);
}

int Partition::scanGpt(readWriteInterface& reader, const uint8_t* header) {
    uint64_t entryLba = le64(header + 0x48);
    uint32_t count = le32(header + 0x50);
    uint32_t size = le32(header + 0x54);
    // Headers that do not carry sane values are still read the way most tools write them.
    if (size < 128 || size > 4096 || size % 8 != 0)
        size = 128;
    if (count == 0 || count > kMaxGptEntries)
        count = 128;
    if (entryLba < 2 || entryLba > (uint64_t(1) << 40))
        entryLba = 2;
    std::vector<uint8_t> entries(size_t(count) * size, 0);
    if (!reader.readAt(int64_t(entryLba) * kSectorSize, entries.data(), uint32_t(entries.size()))) {
        // A short array still gives the entries that were delivered (the rest are zeros).
    }
    static const std::array<uint8_t, 16> msReserved = {0x16, 0xE3, 0xC9, 0xE3, 0x5C, 0x0B, 0xB8, 0x4D,
                                                       0x81, 0x7D, 0xF9, 0x2D, 0xF0, 0x02, 0x15, 0xAE};
    int firstError = 0;
    for (uint32_t i = 0; i < count && !stopRequested; ++i) {
        Bytes e(entries.data() + size_t(i) * size, size);
        bool unused = true;
        for (int k = 0; k < 16; ++k)
            unused = unused && e[k] == 0;
        if (unused)
            continue;
        int64_t start = int64_t(le64(e, 0x20));
        int64_t end = int64_t(le64(e, 0x28));
        if (start <= 2 || end < start || start > kMaxSector || end > kMaxSector)
            continue;
        size_t nameUnits = 0;
        while (nameUnits < 36 && le16(e, 0x38 + 2 * nameUnits) != 0)
            ++nameUnits;
        std::string name = utf16leToUtf8(e, 0x38, nameUnits);
        if (name == "Microsoft reserved partition" || std::equal(msReserved.begin(), msReserved.end(), e.begin()))
            continue;

        // An entry whose first sector cannot be read is listed by its name, and the entries
        // after it are still read; the error is reported at the end.
        std::vector<uint8_t> head(kIdentifyBytes, 0);
        FileSystemId id;
        if (reader.readAt(start * kSectorSize, head.data(), 512)) {
            reader.readAt(start * kSectorSize + 512, head.data() + 512, uint32_t(kIdentifyBytes - 512));
            id = identifyFileSystem(head);
        } else {
            firstError = firstError ? firstError : errorOf(reader);
        }

        VolumeInfo v;
        v.startSector = start;
        if (!id.recognised())
            id = identifyThroughBackup(reader, start, end, &v.bootBackupSector);
        using K = FileSystemId::Kind;
        switch (id.kind) {
        case K::Ntfs: {
            int number = volumeNumber_++;  // used up even when the volume is dropped
            if ((id.sizeBytes >> 20) > 0) {
                status("found NTFS " + std::to_string(++ntfsCount_) + "...");
                v.fsName = v.bootBackupSector ? backupBootName("NTFS") : "NTFS";
                v.sizeText = std::to_string(id.sizeBytes >> 20) + "   MB";
                v.sizeBytes = id.sizeBytes;
                v.volumeId = std::to_string(number);
                if (ownerVolumes)
                    ownerVolumes->push_back(v);
            }
            continue;
        }
        case K::Fat12:
        case K::Fat16:
        case K::Fat32:
        case K::ExFat:
            if (id.kind == K::Fat16)
                status("found FAT 16...");
            else if (id.kind == K::Fat32)
                status("found FAT 32...");
            else if (id.kind == K::ExFat)
                status("found FAT 64...");
            if ((id.sizeBytes >> 20) > 0) {
                v.fsName = v.bootBackupSector ? backupBootName(id.name()) : id.name();
                v.sizeText = std::to_string(id.sizeBytes >> 20) + "  MB";
                v.sizeBytes = id.sizeBytes;
                add(v);
            }
            continue;
        case K::Ext:
        case K::HfsPlus:
            v.fsName = id.name();
            break;
        case K::None:
            v.fsName = name.empty() ? "Unknown" : name;
            break;
        }
        v.sizeText = std::to_string((end - start + 1) / 2048);  // the ending LBA is inclusive
        if (uint64_t(end - start + 1) <= UINT64_MAX / 512)
            v.sizeBytes = uint64_t(end - start + 1) * 512;
        add(v);
    }
    return firstError;
}

void Partition::addMbrVolume(readWriteInterface& reader, uint8_t type, int64_t start, uint64_t count,
                             bool logical) {
    FileSystemId id = identifyFileSystemAt(reader, start);
    int64_t backupSector = 0;
    if (!id.recognised() && count > 0 && count <= uint64_t(kMaxSector - start))
        id = identifyThroughBackup(reader, start, start + int64_t(count) - 1, &backupSector);
    std::string name = id.recognised() ? id.name() : nameForType(type);
    if (name == "FAT16")
        status("found FAT 16...");
    else if (name == "FAT32")
        status("found FAT 32...");
    else if (name == "FAT64")
        status("found FAT64...");
    else if (name == "NTFS") {
        ++ntfsCount_;
        if (type == 0x42 && !logical)
            status("NTFS...");
        else
            status(logical ? std::string("found NTFS...") : "found NTFS " + std::to_string(ntfsCount_) + "...");
    } else if (name == "extX")
        status(logical ? "found extx..." : "found ext2...");
    else if (name == "Unknown")
        status("found UNKNOWN...");
    VolumeInfo v;
    v.fsName = backupSector ? backupBootName(name) : name;
    v.bootBackupSector = backupSector;
    v.startSector = start;
    v.sizeText = std::to_string(count / 2048) + "   MB";
    v.sizeBytes = count <= UINT64_MAX / 512 ? count * 512 : 0;
    add(v);
}

int Partition::scanMbr(readWriteInterface& reader) {
    uint8_t mbr[512];
    if (!reader.readAt(0, mbr, sizeof mbr))
        return errorOf(reader);
    for (int i = 0; i < 4 && !stopRequested; ++i) {
        TableEntry e = tableEntry(mbr, i);
        if (e.type == 0 || e.count == 0)
            continue;  // an empty slot, not the end of the table
        if (isExtendedType(e.type)) {
            if (int rc = walkExtended(reader, e.first))
                return rc;
            continue;
        }
        addMbrVolume(reader, e.type, e.first, e.count, false);
    }
    return 0;
}

int Partition::walkExtended(readWriteInterface& reader, uint32_t extendedBase) {
    reader.baseOffset = 0;
    std::set<uint64_t> visited;
    uint64_t ebr = extendedBase;
    for (int links = 0; links < kMaxExtendedLinks && !stopRequested; ++links) {
        if (!visited.insert(ebr).second)
            break;  // a loop in the chain
        uint8_t table[512];
        if (!reader.readAt(int64_t(ebr) * kSectorSize, table, sizeof table))
            return errorOf(reader);
        uint64_t next = 0;
        for (int i = 0; i < 4; ++i) {
            TableEntry e = tableEntry(table, i);
            if (e.type == 0 || e.count == 0)
                continue;
            if (isExtendedType(e.type)) {
                if (next == 0)
                    next = uint64_t(extendedBase) + e.first;
                continue;
            }
            addMbrVolume(reader, e.type, int64_t(ebr + e.first), e.count, true);
        }
        if (next == 0)
            break;
        ebr = next;
    }
    return 0;
}

bool Partition::stopping() const {
    return stopRequested.load(std::memory_order_relaxed) || (externalStop && externalStop->load(std::memory_order_relaxed));
}

// Records a volume found by the advance scan; returns the first sector after it (after the
// backup boot sector for NTFS, which closes the volume), or 0 when it was not listed.
int64_t Partition::recordFound(int64_t start, const FileSystemId& id, int64_t diskSectors, int64_t backupSector) {
    using K = FileSystemId::Kind;
    uint64_t sectors = (id.sizeBytes + kSectorSize - 1) / kSectorSize;
    if ((id.sizeBytes >> 20) == 0 || start < 0 || sectors > uint64_t(kMaxSector - start))
        return 0;
    // A volume that would reach past the end of the medium contradicts itself.
    if (diskSectors > 0 && int64_t(sectors) > diskSectors - start)
        return 0;
    // Only volumes found at a place the skip tests start inside an earlier one's range, and
    // only after their evidence was weighed; without the skip every copy is listed as it is.
    if (skipVolumeSize)
        cutBefore(start);
    VolumeInfo v;
    v.fsName = backupSector ? backupBootName(id.name()) : id.name();
    v.startSector = start;
    v.sizeBytes = id.sizeBytes;
    v.bootBackupSector = backupSector;
    v.volumeId = std::to_string(volumeNumber_++);
    if (id.kind == K::Ntfs) {
        status("found NTFS " + std::to_string(++ntfsCount_) + "...");
    } else {
        switch (id.kind) {
        case K::HfsPlus: status("found HFS+..."); break;
        case K::ExFat: status("found FAT 64..."); break;
        case K::Fat32: status("found FAT 32..."); break;
        case K::Fat16: status("found FAT 16..."); break;
        case K::Fat12: status("found FAT 12..."); break;
        case K::Ext: status("found extX..."); break;
        default: break;
        }
    }
    v.sizeText = sizeTextFor(id.kind, id.sizeBytes);
    found_.push_back({v, id.kind, ownerVolumes ? ownerVolumes->size() : 0});
    if (ownerVolumes)
        ownerVolumes->push_back(v);
    if (onVolumeFound)
        onVolumeFound(v);
    return start + int64_t(sectors) + (id.kind == K::Ntfs ? 1 : 0);
}

// A volume starts inside the range earlier volumes claim: they end where it begins.
void Partition::cutBefore(int64_t start) {
    for (Found& f : found_) {
        VolumeInfo& v = f.info;
        uint64_t sectors = (v.sizeBytes + kSectorSize - 1) / kSectorSize;
        if (v.startSector >= start || uint64_t(start - v.startSector) >= sectors)
            continue;
        if (v.claimedBytes == 0)
            v.claimedBytes = v.sizeBytes;
        v.sizeBytes = uint64_t(start - v.startSector) * kSectorSize;
        v.sizeText = sizeTextFor(f.kind, v.sizeBytes);
        if (ownerVolumes && f.row < ownerVolumes->size())
            (*ownerVolumes)[f.row] = v;
        if (onVolumeCut)
            onVolumeCut(v);
    }
}

// The found volume `index` still holds its own structures past `sector`, so whatever starts
// there is a copy inside its data, not a volume of its own.
bool Partition::continuesPast(readWriteInterface& reader, size_t index, int64_t sector) {
    using K = FileSystemId::Kind;
    const VolumeInfo& v = found_[index].info;
    const uint64_t claimed = v.claimedBytes ? v.claimedBytes : v.sizeBytes;
    const uint64_t startByte = uint64_t(v.startSector) * kSectorSize;
    const uint64_t sectorByte = uint64_t(sector) * kSectorSize;
    std::array<uint8_t, 1024> b{};
    switch (found_[index].kind) {
    case K::Ntfs: {
        // The backup boot sector closes the volume.
        uint64_t backup = startByte + claimed;
        if (backup <= sectorByte || !readBytes(reader, backup, b.data(), 512))
            return false;
        uint32_t before = 0;
        FileSystemId id = identifyScanSector(Bytes(b.data(), 512), &before);
        return id.kind == K::Ntfs && id.sizeBytes == claimed;
    }
    case K::Ext: {
        std::array<uint8_t, 1024> primary{};
        if (!readBytes(reader, startByte + 1024, primary.data(), 1024))
            return false;
        Bytes sb(primary.data(), primary.size());
        const uint32_t logBlock = le32(sb, 0x18), perGroup = le32(sb, 0x20), firstData = le32(sb, 0x14);
        if (logBlock > 6 || perGroup == 0)
            return false;
        const uint64_t blockSize = uint64_t(1024) << logBlock;
        const uint64_t blocks = claimed / blockSize;
        // The first group past `sector` that keeps a superblock copy: is it still there?
        for (uint64_t g = 1; firstData + g * perGroup < blocks && g < (uint64_t(1) << 32); ++g) {
            uint64_t at = startByte + (firstData + g * perGroup) * blockSize;
            if (at <= sectorByte || !extGroupHasBackup(sb, uint32_t(g)))
                continue;
            if (!readBytes(reader, at, b.data(), 1024))
                return false;
            Bytes copy(b.data(), b.size());
            return le16(copy, 0x38) == 0xEF53 && le16(copy, 0x5A) == g &&
                   std::memcmp(b.data() + 0x68, primary.data() + 0x68, 16) == 0;
        }
        return false;
    }
    case K::HfsPlus: {
        // The alternate volume header, 1024 bytes before the end.
        if (claimed < 2048 || startByte + claimed - 1024 <= sectorByte ||
            !readBytes(reader, startByte + claimed - 1024, b.data(), 512))
            return false;
        uint32_t before = 0;
        FileSystemId id = identifyScanSector(Bytes(b.data(), 512), &before);
        return id.kind == K::HfsPlus && id.sizeBytes == claimed;
    }
    default:
        // FAT and exFAT keep nothing at their end to tell.
        return false;
    }
}

// A volume found where the skip tests inside an earlier volume's range is listed only when
// no earlier volume still holds its own structures past it, and its own structures beyond
// its first sector are where it says.
bool Partition::innerVolumeHolds(readWriteInterface& reader, int64_t start, const FileSystemId& id) {
    using K = FileSystemId::Kind;
    for (size_t k = 0; k < found_.size(); ++k) {
        const VolumeInfo& v = found_[k].info;
        uint64_t claimed = v.claimedBytes ? v.claimedBytes : v.sizeBytes;
        if (v.startSector < start && uint64_t(start - v.startSector) < (claimed + kSectorSize - 1) / kSectorSize &&
            continuesPast(reader, k, start))
            return false;
    }
    std::vector<uint8_t> head(2048, 0);
    if (!readSectors(reader, start, head.data(), uint32_t(head.size())))
        return false;
    Bytes boot(head.data(), 512);
    switch (id.kind) {
    case K::Ntfs: return ntfsMftAt(reader, start, boot);
    case K::Fat12:
    case K::Fat16:
    case K::Fat32: return fatTableAt(reader, start, boot);
    case K::ExFat: {
        // The boot region's checksum sector.
        const uint32_t bps = uint32_t(1) << u8(boot, 0x6C);
        std::vector<uint8_t> region(size_t(bps) * 12, 0);
        if (!readSectors(reader, start, region.data(), uint32_t(region.size())))
            return false;
        uint32_t sum = 0;
        for (size_t i = 0; i < size_t(bps) * 11; ++i) {
            if (i == 106 || i == 107 || i == 112)
                continue;
            sum = ((sum & 1) ? 0x80000000u : 0u) + (sum >> 1) + region[i];
        }
        return le32(Bytes(region.data(), region.size()), size_t(bps) * 11) == sum;
    }
    case K::Ext: {
        // The first group descriptor names a block bitmap inside the volume.
        Bytes sb(head.data() + 1024, 1024);
        const uint64_t blockSize = uint64_t(1024) << le32(sb, 0x18);
        const uint64_t gdt = (uint64_t(le32(sb, 0x14)) + 1) * blockSize;
        uint8_t d[4];
        if (!readBytes(reader, uint64_t(start) * kSectorSize + gdt, d, 4))
            return false;
        uint32_t bitmap = le32(Bytes(d, 4), 0);
        return bitmap != 0 && bitmap < le32(sb, 0x04);
    }
    default: return true;
    }
}

// An NTFS or FAT32 boot sector at `sector` that is the backup of a volume whose own first
// sector is damaged: the volume's first sector, else -1. NTFS keeps its backup right after
// the volume's sectors, FAT32 at the sector its boot sector names (6).
int64_t Partition::damagedVolumeStart(readWriteInterface& reader, int64_t sector, Bytes boot, const FileSystemId& id) {
    using K = FileSystemId::Kind;
    if (le16(boot, 0x0B) != kSectorSize)
        return -1;
    int64_t start = -1;
    if (id.kind == K::Ntfs) {
        uint64_t total = le64(boot, 0x28);
        if (total > uint64_t(sector))
            return -1;
        start = sector - int64_t(total);
    } else if (id.kind == K::Fat32) {
        uint32_t backup = le16(boot, 0x32);
        if (backup == 0 || backup >= le16(boot, 0x0E) || backup > uint64_t(sector))
            return -1;
        start = sector - int64_t(backup);
    } else {
        return -1;
    }
    for (const Found& f : found_)
        if (f.info.startSector == start)
            return -1;  // the backup of a volume already listed
    // Which of the two places the boot sector's structures really lie at decides.
    bool here = id.kind == K::Ntfs ? ntfsMftAt(reader, sector, boot) : fatTableAt(reader, sector, boot);
    bool there = id.kind == K::Ntfs ? ntfsMftAt(reader, start, boot) : fatTableAt(reader, start, boot);
    if (here || !there)
        return -1;
    uint8_t first[512];
    uint32_t before = 0;
    if (readSectors(reader, start, first, sizeof first) &&
        identifyScanSector(Bytes(first, sizeof first), &before).kind == id.kind)
        return -1;  // the first sector is sound: a search that began after it
    return start;
}

// Inside a range being skipped, tests only the sectors where partitioning tools start
// volumes: every 2048th sector, and every 2048th counted from the skipped volume's start.
// Returns where the skip ends, later when a volume found there claims more.
int64_t Partition::probeSkipped(readWriteInterface& reader, int64_t from, int64_t to, int64_t last,
                                int64_t diskSectors, int64_t anchor) {
    constexpr int64_t kAlign = 2048;
    std::array<uint8_t, 3 * 512> probe{};
    int64_t s = from;
    for (uint64_t n = 0;; ++n) {
        if (pauseGate && n % 256 == 0)
            pauseGate->wait(externalStop ? externalStop : &stopRequested);
        if (stopping()) {
            stoppedEarly = true;
            return to;
        }
        int64_t absolute = (s + kAlign - 1) / kAlign * kAlign;
        int64_t relative = s <= anchor ? anchor : anchor + (s - anchor + kAlign - 1) / kAlign * kAlign;
        s = std::min(absolute, relative);
        if (s >= to || s > last)
            return to;
        if (readSectors(reader, s, probe.data(), uint32_t(probe.size()))) {
            for (int k : {0, 2}) {
                uint32_t before = 0;
                FileSystemId id = identifyScanSector(Bytes(probe.data() + k * 512, 512), &before);
                if (!id.recognised() || int64_t(before / kSectorSize) != k || !innerVolumeHolds(reader, s, id))
                    continue;
                int64_t after = recordFound(s, id, diskSectors);
                to = std::max(to, after);
                break;
            }
        }
        ++s;
    }
}

int Partition::scanSectors(readWriteInterface& reader) {
    if (enableFilter)
        enableFilter(false);
    volumeNumber_ = 0;
    ntfsCount_ = 0;
    found_.clear();
    unreadableMegabytes = 0;
    firstReadError = 0;
    stoppedEarly = false;
    status("Scanning partition.....");
    if (progressSink)
        progressSink->setRange(0, 1000);

    // Without a known length the scan runs until the medium ends (a read that delivers nothing).
    const int64_t diskSectors = reader.length ? reader.totalSectors() : 0;
    const int64_t first = std::max<int64_t>(customStartSector, 0);
    int64_t last = diskSectors > 0 ? diskSectors - 1 : kMaxSector;
    if (customEndSector > 0)
        last = std::min(last, customEndSector);
    const int64_t span = last >= first ? last - first + 1 : 0;

    // No larger than the span: a small disk is read whole at once. Not zeroed beforehand: a
    // read that succeeds writes it all, and a failed one is searched only on a medium of
    // unknown length, which is zeroed before each read.
    const size_t chunkBytes = diskSectors > 0 ? size_t(std::min<int64_t>(kScanChunk, span * kSectorSize)) : kScanChunk;
    std::unique_ptr<uint8_t[]> chunk(new uint8_t[std::max<size_t>(chunkBytes, kSectorSize)]);
    int64_t c = first;
    while (c <= last && span > 0) {
        if (pauseGate)
            pauseGate->wait(externalStop ? externalStop : &stopRequested);
        if (stopping()) {
            stoppedEarly = true;
            break;
        }
        int64_t count = std::min<int64_t>(kScanChunk / kSectorSize, last - c + 1);
        const uint32_t bytes = uint32_t(count * kSectorSize);
        int64_t next = c + count;
        if (diskSectors == 0)
            std::memset(chunk.get(), 0, bytes);
        reader.lastError = 0;
        bool endOfMedium = false;
        if (!reader.readAbsolute(c * kSectorSize, chunk.get(), bytes)) {
            if (diskSectors == 0 && reader.lastError == 0) {
                // The end of a medium of unknown length: what was delivered is still searched.
                endOfMedium = true;
            } else {
                // An unreadable piece is noted and the scan goes on after it.
                firstReadError = firstReadError ? firstReadError : (reader.lastError ? reader.lastError : EIO);
                ++unreadableMegabytes;
                count = 0;
            }
        }
        {
            for (int64_t i = 0; i < count; ++i) {
                if (stopping()) {
                    stoppedEarly = true;
                    break;
                }
                Bytes sector(chunk.get() + size_t(i) * kSectorSize, size_t(kSectorSize));
                const uint8_t b0 = sector[0];
                // Cheap pre-test: a boot sector, an HFS+ header or an ext superblock.
                if (b0 != 0xEB && b0 != 0xE9 && b0 != 'H' && !(sector[0x38] == 0x53 && sector[0x39] == 0xEF))
                    continue;
                uint32_t before = 0;
                FileSystemId id = identifyScanSector(sector, &before);
                if (!id.recognised())
                    continue;
                int64_t start = c + i - int64_t(before / kSectorSize);
                int64_t after = 0;
                if (int64_t damaged = damagedVolumeStart(reader, c + i, sector, id); damaged >= 0) {
                    start = damaged;
                    after = recordFound(start, id, diskSectors, c + i - start);
                } else {
                    after = recordFound(start, id, diskSectors);
                }
                if (after > 0 && skipVolumeSize && after > c + i + 1) {
                    after = probeSkipped(reader, c + i + 1, after, last, diskSectors, start);
                    if (stoppedEarly)
                        break;
                    if (after >= c + count) {
                        next = after;
                        break;
                    }
                    i = after - c - 1;
                }
            }
        }
        if (stoppedEarly || endOfMedium)
            break;
        c = next;
        if (progressSink) {
            double done = double(std::min(c, last + 1) - first) / double(span);
            progressSink->setPosition(int64_t(done * 1000));
        }
    }
    if (stoppedEarly)
        status("Scanned Partitions");
    if (enableFilter)
        enableFilter(true);
    return 1;
}

std::vector<VolumeInfo> Partition::advanceVolumes(readWriteInterface& reader, const AdvanceOptions& options,
                                                  ProgressSink* status, std::atomic<bool>* stop) {
    std::vector<VolumeInfo> volumes;
    Partition scanner;
    scanner.skipVolumeSize = !options.keepVolumeSize;
    scanner.customStartSector = options.startSector;
    scanner.customEndSector = options.endSector;
    scanner.statusSink = status;
    scanner.progressSink = status;
    scanner.externalStop = stop;
    scanner.ownerVolumes = &volumes;
    scanner.scanSectors(reader);
    return volumes;
}

} // namespace velmora
