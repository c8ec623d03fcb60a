/*
 * Pure decoders for exFAT bytes that never touch a device: the caller hands in a byte span.
 * decodeBootSector checks the boot sector's fields and works out the byte geometry in 64 bits.
 * decodeEntrySet turns the file entry set that starts at a slot into an ExFatEntry and tells the
 * caller how many slots to step over, or that it needs more bytes first. timestampToUnix turns a
 * packed timestamp, with its 10 ms and UTC-offset bytes, into a point in time. setChecksum
 * computes the rotate-and-add sum over a set's bytes that the set's file entry stores.
 */
#include "fs/exfat/ExFatEntry.h"

#include "fs/common/DisplayFormats.h"

#include <algorithm>
#include <vector>

namespace velmora::fs::exfat {

BootCheck decodeBootSector(Bytes s, ExFatBootSector& out) {
    if (s.size() < 512 || !bytesEqual(s, 3, "EXFAT"))
        return BootCheck::NotExFat;
    // Filled in a local copy, so `out` keeps its old contents on every failing return.
    ExFatBootSector b;
    b.fatOffsetSectors = le32(s, 0x50);
    b.fatLengthSectors = le32(s, 0x54);
    b.clusterHeapOffsetSectors = le32(s, 0x58);
    b.clusterCountField = le32(s, 0x5C);
    b.rootCluster = le32(s, 0x60);
    b.volumeLengthSectors = le64(s, 0x48);
    b.volumeFlags = le16(s, 0x6A);
    b.bytesPerSectorShift = u8(s, 0x6C);
    b.sectorsPerClusterShift = u8(s, 0x6D);
    b.numberOfFats = u8(s, 0x6E);

    // Sectors of 512 to 4096 bytes, and at most 2^25 bytes per cluster, so both shifts below fit
    // in 32 bits; e.g. shifts 9 and 8 give 128 KiB clusters.
    if (b.bytesPerSectorShift < 9 || b.bytesPerSectorShift > 12 ||
        b.bytesPerSectorShift + b.sectorsPerClusterShift > 25)
        return BootCheck::BadGeometry;
    b.bytesPerSector = 1u << b.bytesPerSectorShift;
    b.clusterBytes = 1u << (b.bytesPerSectorShift + b.sectorsPerClusterShift);
    // 2^52 sectors of 4 KiB is the most a 64-bit byte count holds.
    if (b.volumeLengthSectors == 0 || b.volumeLengthSectors >= (1ull << 52))
        return BootCheck::BadGeometry;
    // The sector count is below 2^52 and the shift at most 12, so the product stays within 64
    // bits.
    b.volumeBytes = b.volumeLengthSectors << b.bytesPerSectorShift;
    b.fatOffset = uint64_t(b.fatOffsetSectors) << b.bytesPerSectorShift;
    b.heapOffset = uint64_t(b.clusterHeapOffsetSectors) << b.bytesPerSectorShift;
    // The FAT must not start at sector 0, and the FAT and the heap must begin inside the volume,
    // the heap not before the FAT.
    if (b.fatOffsetSectors == 0 || b.fatOffset >= b.volumeBytes || b.heapOffset >= b.volumeBytes ||
        b.heapOffset < b.fatOffset)
        return BootCheck::BadGeometry;
    // How many whole clusters lie between the heap and the volume's end; e.g. a 1 GiB volume, heap
    // at 1 MiB and 4 KiB clusters: (1073741824 − 1048576) / 4096 = 261888.
    uint64_t fitting = (b.volumeBytes - b.heapOffset) / b.clusterBytes;
    // The smallest of the recorded count, what fits, and the cap, so validCluster never accepts a
    // cluster past the volume's end.
    b.clusterCount = uint32_t(std::min<uint64_t>({b.clusterCountField, fitting, 0xFFFFFFF5ull}));
    if (b.clusterCount == 0 || !b.validCluster(b.rootCluster))
        return BootCheck::BadGeometry;
    // The second FAT is the one in use when the volume says so and it lies inside the volume.
    if (b.numberOfFats == 2 && (b.volumeFlags & 1)) {
        // The second FAT is taken to follow the first directly, fatLengthSectors on; if that lies
        // outside the volume, the first FAT and activeFat 0 stay.
        uint64_t second = b.fatOffset + (uint64_t(b.fatLengthSectors) << b.bytesPerSectorShift);
        if (b.fatLengthSectors && second < b.volumeBytes) {
            b.fatOffset = second;
            b.activeFat = 1;
        }
    }
    out = b;
    return BootCheck::Ok;
}

DecodedSet decodeEntrySet(Bytes dir, size_t offset, bool more) {
    DecodedSet d;
    // Not even the file entry's slot is in the span: wait for more bytes when the directory goes
    // on, otherwise step over one slot.
    if (!fits(dir, offset, kSlot)) {
        d.result = more ? SetResult::NeedMore : SetResult::Skip;
        return d;
    }
    const uint8_t primary = dir[offset];
    // Any other primary (bitmap, up-case table, label, unused slot) gives Skip over one slot.
    if (primary != type::File && primary != type::DeletedFile)
        return d;
    const uint8_t count = dir[offset + 1];
    // The primary's in-use bit; each secondary must carry the same one to belong to this set.
    const uint8_t inUse = primary & type::InUse;
    // Whole slots after the file entry; e.g. 96 bytes left from offset give 3 slots, 2 available.
    // Without `more` a longer set is decoded from what is there.
    size_t available = (dir.size() - offset) / kSlot - 1;
    if (available < count && more) {
        d.result = SetResult::NeedMore;
        return d;
    }

    ExFatEntry& e = d.entry;
    e.entryType = primary;
    e.secondaryCount = count;
    e.attributes = le16(dir, offset + 4);
    e.createTimestamp = le32(dir, offset + 8);
    e.modifyTimestamp = le32(dir, offset + 12);
    e.accessTimestamp = le32(dir, offset + 16);
    e.create10ms = u8(dir, offset + 20);
    e.modify10ms = u8(dir, offset + 21);
    e.createUtcOffset = u8(dir, offset + 22);
    e.modifyUtcOffset = u8(dir, offset + 23);
    e.accessUtcOffset = u8(dir, offset + 24);

    std::vector<uint16_t> units;
    size_t nameEntries = 0;
    size_t taken = 0;
    bool haveStream = false;
    for (size_t k = 1; k <= count && k <= available; ++k) {
        size_t at = offset + k * kSlot;
        uint8_t t = dir[at];
        // A primary entry, or one whose in-use state differs, belongs to another set.
        if (!(t & type::Secondary) || (t & type::InUse) != inUse)
            break;
        uint8_t code = t & 0x7F;
        if (k == 1) {
            // The first secondary must be the stream extension; if not, the loop ends and the set
            // is dropped below.
            if (code != (type::Stream & 0x7F))
                break;
            haveStream = true;
            e.streamType = t;
            e.streamFlags = u8(dir, at + 1);
            e.nameLength = u8(dir, at + 3);
            e.validDataLength = le64(dir, at + 8);
            e.firstCluster = le32(dir, at + 20);
            e.dataLength = le64(dir, at + 24);
        } else if (code == (type::Name & 0x7F) && nameEntries < kMaxNameEntries) {
            ++nameEntries;
            for (size_t c = 0; c < kCharsPerNameEntry; ++c)
                units.push_back(le16(dir, at + 2 + 2 * c));
        }
        // The last slot accepted, so `slots` below covers every secondary that belonged to the
        // set, even ones that added nothing.
        taken = k;
    }
    if (!haveStream)
        return d; // Skip one slot: the following ones are looked at on their own

    // NameLength wins when the name entries hold that many units; e.g. NameLength 20 with two name
    // entries (30 units) keeps the first 20.
    size_t length = units.size();
    if (e.nameLength > 0 && e.nameLength <= units.size())
        length = e.nameLength;
    else // NameLength missing or beyond the name entries there are: up to the first NUL
        length = size_t(std::find(units.begin(), units.end(), uint16_t(0)) - units.begin());
    e.name = utf16ToUtf8(units.data(), length);
    d.result = SetResult::Entry;
    // The file entry plus the secondaries taken; on an early end this is fewer than 1 +
    // SecondaryCount.
    d.slots = 1 + taken;
    return d;
}

std::optional<UnixTime> timestampToUnix(uint32_t timestamp, uint8_t increment10ms, uint8_t utcOffset) {
    // The high 16 bits hold the FAT date and the low 16 bits the FAT time.
    display::CalendarTime t = display::fatCalendar(uint16_t(timestamp >> 16), uint16_t(timestamp & 0xFFFF));
    // The day limit per month takes 29 for February whatever the year.
    static const int monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > monthDays[t.month - 1] || t.hour > 23 ||
        t.minute > 59 || t.second > 59)
        return std::nullopt;
    int64_t seconds;
    // Offset byte 0xA0: bit 0x40 is clear, so +32 steps, 8 hours east, and 28800 s are taken off.
    // Byte 0xFC: 0x7C − 128 = −4, one hour west, and 3600 s are added.
    if (utcOffset & 0x80) {
        // Seven-bit signed count of 15-minute steps east of UTC.
        int offset = (utcOffset & 0x40) ? int(utcOffset & 0x7F) - 128 : int(utcOffset & 0x7F);
        seconds = display::daysFromCivil(t.year, unsigned(t.month), unsigned(t.day)) * 86400 + t.hour * 3600 +
                  t.minute * 60 + t.second - int64_t(offset) * 15 * 60;
    } else {
        // Without a valid offset the shared FAT local-time conversion is used as it stands.
        seconds = display::fatDateTimeToUnix(uint16_t(timestamp >> 16), uint16_t(timestamp & 0xFFFF));
    }
    UnixTime u{seconds, 0};
    // Up to 1.99 s extra: e.g. 150 adds 1 s and 500,000,000 ns; values above 199 are ignored.
    if (increment10ms <= 199) {
        u.seconds += increment10ms / 100;
        u.nanoseconds = uint32_t(increment10ms % 100) * 10'000'000u;
    }
    return u;
}

uint16_t setChecksum(Bytes set, size_t count) {
    uint16_t sum = 0;
    // Never past the span given, even when `count` asks for more slots than it holds.
    size_t n = std::min(set.size(), count * kSlot);
    for (size_t i = 0; i < n; ++i) {
        // Bytes 2 and 3 of the file entry are the stored checksum itself.
        if (i == 2 || i == 3)
            continue;
        // Rotate the 16-bit sum right by one bit, then add the byte.
        sum = uint16_t(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + set[i]);
    }
    return sum;
}

} // namespace velmora::fs::exfat
