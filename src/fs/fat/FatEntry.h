// FAT directory entries: the 32-byte slots, their names (8.3 and long), and the record kept
// for every file and folder found. Pure functions over byte spans, so that the folder walk
// and a search of the whole volume for stray directory clusters decode slots the same way.
#pragma once

#include "disk/Bytes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::fat {

constexpr size_t kSlotBytes = 32;
// A folder holds at most 65,536 slots; longer chains are damage.
constexpr uint64_t kMaxDirectoryBytes = 65536 * kSlotBytes;

enum class SlotKind {
    End,          // byte 0 is 0x00: no slot after it is in use
    LongName,     // part of a long name
    Dot,          // "." or ".."
    Directory,
    VolumeLabel,  // not a file
    File,
};

// The class of a slot by its attribute bits: a long-name part has the low six bits 0x0F;
// a folder has 0x10; a volume label 0x08 without 0x10; everything else is a file.
SlotKind classifySlot(Bytes slot);

// One file or folder found.
struct FatEntry {
    uint8_t attributes = 0;
    uint8_t createTenths = 0;
    uint16_t createTime = 0;
    uint16_t createDate = 0;
    uint16_t accessDate = 0;
    uint16_t clusterHigh = 0;
    uint16_t writeTime = 0;
    uint16_t writeDate = 0;
    uint16_t clusterLow = 0;
    uint32_t size = 0;
    bool deleted = false;
    bool directory = false;
    std::string name;        // UTF-8: the long name when one belongs to the entry, else the 8.3 name
    std::string shortName;   // the 8.3 name as decoded
    int32_t parent = 0;
    int32_t index = 0;
    int32_t firstChild = -1;
    int32_t nextSibling = -1;
    uint64_t slotOffset = 0;  // volume byte offset of the short slot
    bool hidden = false;      // a duplicate left out of the tree (see the walk)

    uint32_t firstCluster() const { return (uint32_t(clusterHigh) << 16) | clusterLow; }
};

// The fields of a short slot (no names).
FatEntry decodeShortEntry(Bytes slot);

// The 8.3 name as text: code page 437, 0x05 read as 0xE5, the case bits of byte 12 applied,
// blanks removed, a dot before a non-empty extension. A deleted slot's lost first character
// shows as "_" unless `firstByte` gives it back.
std::string shortNameText(Bytes slot, std::optional<uint8_t> firstByte = std::nullopt);

// The checksum a long name carries of its short slot's eleven name bytes.
uint8_t shortNameChecksum(const uint8_t* name11);
// The first name byte that makes bytes 1-10 give `checksum` (a deleted slot lost its own).
uint8_t firstByteForChecksum(const uint8_t* name11, uint8_t checksum);

struct DecodedSlot {
    SlotKind kind = SlotKind::File;
    FatEntry entry;       // for Dot, Directory, VolumeLabel and File
    bool longName = false;  // the name came from long-name parts
};

// Decodes the slots of one folder in order, carrying a long name across cluster ends. A long
// name of up to 20 parts is used only when its parts are in sequence and its checksum matches
// the short slot that follows it; a deleted name (whose sequence numbers are lost) when its
// parts agree and the short slot's lost first byte can be one of a real 8.3 name.
class FatSlotDecoder {
public:
    // Returns the entry a short slot makes; nothing for long-name parts, end marks and free
    // slots. `position` is the slot's volume byte offset.
    std::optional<DecodedSlot> feed(Bytes slot, uint64_t position);
    void reset();
    // Whether long-name parts were fed that no short slot has ended yet.
    bool namePending() const { return !parts_.empty(); }
    // Whether `slot` is the short slot the pending long name belongs to: its checksum matches
    // (for a deleted slot, the first byte that makes it match is the long name's first letter).
    bool completesPendingName(Bytes slot) const;

private:
    struct Part {
        uint8_t sequence = 0;
        uint8_t checksum = 0;
        bool deleted = false;
        std::vector<uint16_t> units;  // 13 characters
    };
    std::vector<Part> parts_;  // physical order: the name's last part first
};

// Whether a cluster holds folder slots: its first slot is in use and every slot up to the end
// mark is a plausible long-name part or short slot. For clusters of deleted folders, whose
// chain is gone.
bool looksLikeDirectoryCluster(Bytes cluster);
// Whether one slot could be a long-name part or a short slot of a real folder (its first
// byte aside).
bool plausibleSlot(Bytes slot);
// Whether a folder's first cluster begins with its "." slot naming `cluster`.
bool startsWithDotEntry(Bytes bytes, uint32_t cluster);

} // namespace velmora::fat
