/*
 * Turns FAT directory slots into FatEntry records and judges whether raw bytes look like folder
 * slots. classifySlot sorts a 32-byte slot by its first byte and attribute bits, and
 * decodeShortEntry and shortNameText read a short slot's fields and its 8.3 name, written as UTF-8
 * from code page 437. FatSlotDecoder keeps long-name parts in parts_ across feed calls until a
 * short slot uses or drops them; for deleted names it rebuilds the lost first byte by running the
 * checksum backwards. plausibleSlot, looksLikeDirectoryCluster and startsWithDotEntry test slots
 * and clusters found outside any chain.
 */
#include "fs/fat/FatEntry.h"

#include <cstring>

namespace velmora::fat {

namespace {

// Code page 437, bytes 0x80-0xFF.
constexpr uint16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

constexpr uint8_t kDeleted = 0xE5;
// Twenty parts of 13 units allow 260 UTF-16 units; feed and plausibleSlot reject higher sequence
// numbers, and feed drops a pending name that would grow past this.
constexpr size_t kMaxLongParts = 20;

// A code page 437 byte as UTF-8 into a buffer with room for three bytes; returns the end.
char* putCp437(char* p, uint8_t b) {
    // ASCII bytes pass through unchanged as one byte.
    if (b < 0x80) {
        *p++ = char(b);
        return p;
    }
    const uint16_t c = kCp437High[b - 0x80];  // all of them are U+0080 or above
    // Code points below U+0800 take two UTF-8 bytes, the rest three; U+00E9, for example, becomes
    // 0xC3 0xA9.
    if (c < 0x800) {
        *p++ = char(0xC0 | (c >> 6));
    } else {
        *p++ = char(0xE0 | (c >> 12));
        *p++ = char(0x80 | ((c >> 6) & 0x3F));
    }
    *p++ = char(0x80 | (c & 0x3F));
    return p;
}

bool forbiddenInShortName(uint8_t b) {
    // The b < 0x20 test comes first, and it matters: strchr finds the string's terminator when b
    // is 0.
    return b < 0x20 || b == 0x7F || std::strchr("\"*+,/:;<=>?[\\]|", b) != nullptr;
}

// A byte that can begin a real 8.3 name (upper case: tools store 8.3 names that way).
bool plausibleFirstByte(uint8_t b) {
    // 0x05 stands for a real first byte 0xE5, so it can begin a name.
    if (b == 0x05)
        return true;
    // Any high byte may begin a name except the deleted mark itself.
    if (b >= 0x80)
        return b != kDeleted;
    if (b >= 'A' && b <= 'Z')
        return true;
    if (b >= '0' && b <= '9')
        return true;
    // Lower-case letters, blanks and other punctuation fall through to false.
    return std::strchr("!#$%&'()-@^_`{}~", b) != nullptr && b != 0;
}

// rotl1 undoes rotr1, which lets firstByteForChecksum run the checksum backwards.
uint8_t rotr1(uint8_t x) { return uint8_t(((x & 1) << 7) | (x >> 1)); }
uint8_t rotl1(uint8_t x) { return uint8_t((x << 1) | (x >> 7)); }

} // namespace

SlotKind classifySlot(Bytes s) {
    uint8_t first = u8(s, 0);
    uint8_t attr = u8(s, 11);
    // Tested before the attributes, so an end slot ends the folder whatever its attribute byte
    // holds.
    if (first == 0)
        return SlotKind::End;
    // Only the low six bits are compared, so the two high attribute bits do not stop a slot from
    // being a long-name part.
    if ((attr & 0x3F) == 0x0F)
        return SlotKind::LongName;
    // Only "." or ".." padded with blanks is a Dot slot; other names that begin with '.' fall
    // through to the attribute tests.
    if (first == '.') {
        bool dot = true;
        for (size_t i = 1; i < 11; ++i) {
            uint8_t b = u8(s, i);
            if (!(b == ' ' || (i == 1 && b == '.')))
                dot = false;
        }
        if (dot)
            return SlotKind::Dot;
    }
    // The folder bit is tested before the label bit, so a slot with both is a Directory.
    if (attr & 0x10)
        return SlotKind::Directory;
    if (attr & 0x08)
        return SlotKind::VolumeLabel;
    return SlotKind::File;
}

FatEntry decodeShortEntry(Bytes s) {
    FatEntry e;
    // A span shorter than a slot yields an all-zero entry.
    if (!fits(s, 0, kSlotBytes))
        return e;
    e.attributes = u8(s, 11);
    e.createTenths = u8(s, 13);
    e.createTime = le16(s, 14);
    e.createDate = le16(s, 16);
    e.accessDate = le16(s, 18);
    e.clusterHigh = le16(s, 20);
    e.writeTime = le16(s, 22);
    e.writeDate = le16(s, 24);
    e.clusterLow = le16(s, 26);
    e.size = le32(s, 28);
    e.deleted = u8(s, 0) == kDeleted;
    // Because this uses the attributes rather than the first byte, a deleted folder still counts
    // as a directory.
    e.directory = classifySlot(s) == SlotKind::Directory;
    return e;
}

std::string shortNameText(Bytes s, std::optional<uint8_t> firstByte) {
    if (!fits(s, 0, kSlotBytes))
        return {};
    const uint8_t caseBits = u8(s, 12);
    size_t baseLength = 8, extLength = 3;
    // Trailing blanks are trimmed: "README  TXT" gives a base of 6 and an extension of 3, hence
    // "README.TXT", or "readme.txt" when both case bits are set.
    while (baseLength > 0 && s[baseLength - 1] == ' ')
        --baseLength;
    while (extLength > 0 && s[8 + extLength - 1] == ' ')
        --extLength;
    // Written into a buffer and made a string once: a damaged folder can hold thousands of
    // slots. Eleven bytes of three at most, and the dot.
    char text[11 * 3 + 1];
    char* p = text;
    // The case byte's bit 0x08 lowers the base name, 0x10 the extension.
    auto put = [&](uint8_t b, uint8_t lowerBit) {
        if ((caseBits & lowerBit) && b >= 'A' && b <= 'Z')
            b = uint8_t(b + 32);
        p = putCp437(p, b);
    };
    for (size_t i = 0; i < baseLength; ++i) {
        uint8_t b = s[i];
        if (i == 0) {
            if (b == kDeleted) {
                if (!firstByte) {
                    *p++ = '_';  // the lost first character: plain and valid in any file name
                    continue;
                }
                b = *firstByte;
            }
            // A restored first byte of 0x05 is also read as 0xE5.
            if (b == 0x05)
                b = kDeleted;  // a real first byte 0xE5 is stored as 0x05
        }
        put(b, 0x08);
    }
    // A blank extension adds no dot: "MAKEFILE   " gives "MAKEFILE".
    if (extLength > 0) {
        *p++ = '.';
        for (size_t i = 8; i < 8 + extLength; ++i)
            put(s[i], 0x10);
    }
    return std::string(text, size_t(p - text));
}

uint8_t shortNameChecksum(const uint8_t* name) {
    uint8_t sum = 0;
    // Each step rotates the sum right by one bit and adds the next name byte modulo 256.
    for (int i = 0; i < 11; ++i)
        sum = uint8_t(rotr1(sum) + name[i]);
    return sum;
}

uint8_t firstByteForChecksum(const uint8_t* name, uint8_t checksum) {
    // Each step is a bijection, so undoing steps 10..1 leaves the first byte.
    uint8_t sum = checksum;
    // Undoing a step subtracts the byte, then rotates left. After step 1 is undone, the sum equals
    // rotr1(0) + name[0], and rotr1(0) is 0, so name[0] is what remains.
    for (int i = 10; i >= 1; --i)
        sum = rotl1(uint8_t(sum - name[i]));
    return sum;
}

void FatSlotDecoder::reset() {
    parts_.clear();
}

bool FatSlotDecoder::completesPendingName(Bytes s) const {
    if (parts_.empty() || !fits(s, 0, kSlotBytes))
        return false;
    SlotKind kind = classifySlot(s);
    if (kind != SlotKind::File && kind != SlotKind::Directory)
        return false;
    // Deleted and live parts never pair: every part must share the short slot's state.
    const bool deleted = s[0] == kDeleted;
    for (const Part& p : parts_)
        if (p.deleted != deleted)
            return false;
    const uint8_t checksum = parts_.front().checksum;
    if (!deleted)
        return shortNameChecksum(s.data()) == checksum;
    uint8_t b = firstByteForChecksum(s.data(), checksum);
    // parts_.back() holds the name's first part, because parts are stored last part first.
    uint16_t letter = parts_.back().units.empty() ? 0 : parts_.back().units[0];
    if (letter >= 'a' && letter <= 'z')
        letter = uint16_t(letter - 'a' + 'A');
    // A short name made from a long one begins with its first letter, where that is ASCII.
    return plausibleFirstByte(b) && (letter >= 0x80 || letter == b);
}

std::optional<DecodedSlot> FatSlotDecoder::feed(Bytes s, uint64_t position) {
    if (!fits(s, 0, kSlotBytes))
        return std::nullopt;
    SlotKind kind = classifySlot(s);
    if (kind == SlotKind::End) {
        parts_.clear();
        return std::nullopt;
    }
    if (kind == SlotKind::LongName) {
        Part p;
        // The sequence number is the low five bits; bit 0x40 marks the name's last part, which
        // comes first on disk.
        uint8_t first = s[0];
        p.deleted = first == kDeleted;
        p.checksum = s[13];
        p.sequence = uint8_t(first & 0x1F);
        p.units.reserve(13);
        for (size_t off : {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30})
            p.units.push_back(le16(s, off));
        // A deleted part has lost its sequence byte, so it joins any pending deleted parts with
        // the same checksum; otherwise the pending parts are dropped.
        if (p.deleted) {
            if (!parts_.empty() && (!parts_.back().deleted || parts_.back().checksum != p.checksum))
                parts_.clear();
        } else if (first & 0x40) {
            parts_.clear();
            if (p.sequence == 0 || p.sequence > kMaxLongParts)
                return std::nullopt;
        } else if (parts_.empty() || parts_.back().deleted || parts_.back().checksum != p.checksum ||
                   parts_.back().sequence != p.sequence + 1) {
            parts_.clear();
            return std::nullopt;
        }
        if (parts_.size() >= kMaxLongParts) {
            parts_.clear();
            return std::nullopt;
        }
        parts_.push_back(std::move(p));
        return std::nullopt;
    }

    DecodedSlot out;
    out.kind = kind;
    out.entry = decodeShortEntry(s);
    out.entry.slotOffset = position;
    // A Dot slot clears pending parts, so they never attach to the entry after it.
    if (kind == SlotKind::Dot) {
        parts_.clear();
        out.entry.name = out.entry.shortName = (s[1] == '.') ? ".." : ".";
        return out;
    }
    std::optional<uint8_t> restored;
    bool useLong = false;
    if (!parts_.empty()) {
        const uint8_t* name = s.data();
        uint8_t checksum = parts_.front().checksum;
        bool sameState = true;
        for (const Part& p : parts_)
            if (p.deleted != out.entry.deleted)
                sameState = false;
        // A live name is used only when complete: three parts, for example, must run 3, 2, 1 with
        // a matching checksum.
        if (sameState && !out.entry.deleted) {
            useLong = parts_.back().sequence == 1 && parts_.front().sequence == parts_.size() &&
                      shortNameChecksum(name) == checksum;
        } else if (sameState) {
            uint8_t b = firstByteForChecksum(name, checksum);
            // Every part but the one holding the name's end is full.
            bool inner = true;
            // parts_[0] holds the name's end and may hold the 0 terminator; a 0 in any later part
            // means the parts do not belong together.
            for (size_t i = 1; i < parts_.size(); ++i)
                for (uint16_t u : parts_[i].units)
                    if (u == 0)
                        inner = false;
            if (plausibleFirstByte(b) && inner) {
                useLong = true;
                restored = b;
            }
        }
    }
    out.entry.shortName = shortNameText(s, restored);
    if (useLong) {
        std::vector<uint16_t> units;
        bool ended = false;
        // Units are gathered from the name's first part onward, stopping at the first 0 unit.
        for (auto it = parts_.rbegin(); it != parts_.rend() && !ended; ++it)
            for (uint16_t u : it->units) {
                if (u == 0) {
                    ended = true;
                    break;
                }
                units.push_back(u);
            }
        // When the long name is empty, the entry keeps its short name.
        if (!units.empty()) {
            out.entry.name = utf16ToUtf8(units.data(), units.size());
            out.longName = true;
        }
    }
    if (!out.longName)
        out.entry.name = out.entry.shortName;
    // Cleared after every short slot, whether its long name was used or not.
    parts_.clear();
    return out;
}

bool plausibleSlot(Bytes s) {
    if (!fits(s, 0, kSlotBytes))
        return false;
    uint8_t first = s[0];
    uint8_t attr = s[11];
    if ((attr & 0x3F) == 0x0F) {
        // A long-name part needs byte 12 and the first-cluster field at offset 26 to be zero.
        if (s[12] != 0 || le16(s, 26) != 0)
            return false;
        // The sequence byte may be the deleted mark, zero, or a number from 1 to 20 with bits 0x80
        // and 0x20 clear; the last-part bit 0x40 is allowed.
        return first == kDeleted || first == 0 ||
               ((first & 0xA0) == 0 && (first & 0x1F) != 0 && (first & 0x1F) <= kMaxLongParts);
    }
    if (attr & 0xC0)
        return false;
    // Byte 12 may carry only the two case bits, 0x08 and 0x10.
    if ((s[12] & ~0x18) != 0)
        return false;
    if (first != kDeleted && first != 0 && first != 0x05 && first != '.' && forbiddenInShortName(first))
        return false;
    // A '.' past the first byte is allowed only in a slot whose name starts with '.', as ".."
    // does.
    for (size_t i = 1; i < 11; ++i)
        if (forbiddenInShortName(s[i]) && !(first == '.' && s[i] == '.'))
            return false;
    // Creation, access and write dates: zero means unset, otherwise the month must be 1 to 12 and
    // the day non-zero.
    for (size_t off : {16, 18, 24}) {
        uint16_t date = le16(s, off);
        uint32_t month = (date >> 5) & 0x0F;
        if (date != 0 && (month == 0 || month > 12 || (date & 0x1F) == 0))
            return false;
    }
    return true;
}

bool looksLikeDirectoryCluster(Bytes c) {
    size_t used = 0;
    for (size_t off = 0; off + kSlotBytes <= c.size(); off += kSlotBytes) {
        Bytes s = c.subspan(off, kSlotBytes);
        // A cluster whose first slot is 0 leaves used at 0 and is rejected.
        if (s[0] == 0)
            break;
        if (!plausibleSlot(s))
            return false;
        ++used;
    }
    return used > 0;
}

bool startsWithDotEntry(Bytes c, uint32_t cluster) {
    if (!fits(c, 0, kSlotBytes))
        return false;
    Bytes s = c.subspan(0, kSlotBytes);
    // Only the "." slot qualifies: ".." and slots without the folder bit are refused.
    if (classifySlot(s) != SlotKind::Dot || s[1] == '.' || !(s[11] & 0x10))
        return false;
    FatEntry e = decodeShortEntry(s);
    // A cluster number that fits in 16 bits also matches on the low word alone, whatever the high
    // word holds.
    return e.firstCluster() == cluster || (cluster <= 0xFFFF && e.clusterLow == cluster);
}

} // namespace velmora::fat
