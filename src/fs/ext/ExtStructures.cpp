#include "fs/ext/ExtStructures.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace velmora::ext {

namespace {

bool powerOfTwo(uint64_t v) { return v && !(v & (v - 1)); }

Timestamp timeWithExtra(Bytes b, size_t lowAt, size_t extraAt, bool hasExtra) {
    Timestamp t;
    t.seconds = int32_t(le32(b, lowAt));
    if (hasExtra) {
        uint32_t extra = le32(b, extraAt);
        t.seconds += int64_t(extra & 3) << 32;  // epoch bits extend the signed 32-bit seconds
        t.nanoseconds = std::min<uint32_t>(extra >> 2, 999999999);
    }
    return t;
}

} // namespace

std::optional<Superblock> decodeSuperblock(Bytes b) {
    if (b.size() < kSuperblockBytes || le16(b, 0x38) != kSuperMagic)
        return std::nullopt;
    Superblock s;
    s.inodesCount = le32(b, 0x00);
    s.firstDataBlock = le32(b, 0x14);
    s.logBlockSize = le32(b, 0x18);
    s.blocksPerGroup = le32(b, 0x20);
    s.inodesPerGroup = le32(b, 0x28);
    s.revLevel = le32(b, 0x4C);
    s.blockGroupNr = le16(b, 0x5A);
    s.featureCompat = le32(b, 0x5C);
    s.featureIncompat = le32(b, 0x60);
    s.featureRoCompat = le32(b, 0x64);
    s.firstMetaBg = le32(b, 0x104);
    if (s.featureCompat & 0x0004)  // has_journal
        s.journalInode = le32(b, 0xE0);
    if (s.featureIncompat & 0x2000)  // csum_seed
        s.checksumSeed = le32(b, 0x270);
    else
        s.checksumSeed = crc32c(~0u, b.data() + 0x68, 16);
    for (size_t at : {size_t(0xE0), size_t(0x240), size_t(0x244), size_t(0x26C)})
        if (uint32_t n = le32(b, at); n && (at != 0xE0 || s.journalInode))
            s.systemInodes.push_back(n);
    if (s.revLevel >= 1 && le32(b, 0x54) >= 3)
        s.firstIno = le32(b, 0x54);
    if (s.logBlockSize > 6)
        return std::nullopt;
    s.blockSize = 1024u << s.logBlockSize;
    s.blocksCount = le32(b, 0x04);
    if (s.has64bit())
        s.blocksCount |= uint64_t(le32(b, 0x150)) << 32;
    s.inodeSize = s.revLevel == 0 ? 128 : le16(b, 0x58);
    if (s.inodeSize < 128 || !powerOfTwo(s.inodeSize) || s.inodeSize > s.blockSize)
        return std::nullopt;
    const uint64_t bitsPerBlock = uint64_t(s.blockSize) * 8;
    if (s.inodesPerGroup == 0 || s.inodesPerGroup > bitsPerBlock || s.blocksPerGroup == 0 ||
        s.blocksPerGroup > bitsPerBlock || s.inodesCount == 0)
        return std::nullopt;
    // Groups start at block 1 where the superblock fills block 1 (1 KiB blocks, clusters of
    // one block), else at 0: any other start is damage, and would shift every group.
    const uint32_t firstData = s.blockSize == 1024 && !s.bigalloc() ? 1 : 0;
    if (s.blocksCount == 0 || s.firstDataBlock != firstData || s.firstDataBlock >= s.blocksCount)
        return std::nullopt;
    uint64_t groups = (s.blocksCount - s.firstDataBlock + s.blocksPerGroup - 1) / s.blocksPerGroup;
    if (groups == 0 || groups > UINT32_MAX)
        return std::nullopt;
    s.groupCount = uint32_t(groups);
    // Every inode number must belong to a group.
    if (uint64_t(s.inodesCount) > uint64_t(s.groupCount) * s.inodesPerGroup)
        return std::nullopt;
    if (s.has64bit()) {
        uint16_t d = le16(b, 0xFE);
        s.descSize = d == 0 ? 32 : d;
        if (s.descSize < 32 || s.descSize > 1024 || !powerOfTwo(s.descSize))
            return std::nullopt;
    } else {
        s.descSize = 32;
    }
    size_t nameEnd = 0x78;
    while (nameEnd < 0x88 && b[nameEnd] != 0)
        ++nameEnd;
    s.volumeName.assign(reinterpret_cast<const char*>(b.data() + 0x78), nameEnd - 0x78);
    return s;
}

uint32_t crc32c(uint32_t crc, const uint8_t* data, size_t size) {
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    for (size_t i = 0; i < size; ++i)
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

bool inodeChecksumMatches(Bytes slot, uint32_t number, uint32_t seed) {
    if (slot.size() < 128)
        return false;
    const uint8_t zero[2] = {0, 0};
    uint8_t le[4];
    auto word = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            le[i] = uint8_t(v >> (8 * i));
        return le;
    };
    uint32_t c = crc32c(seed, word(number), 4);
    c = crc32c(c, word(le32(slot, 0x64)), 4);  // generation
    c = crc32c(c, slot.data(), 0x7C);
    c = crc32c(c, zero, 2);  // the low half of the checksum itself
    c = crc32c(c, slot.data() + 0x7E, 128 - 0x7E);
    uint32_t stored = le16(slot, 0x7C);
    bool hasHigh = false;
    if (slot.size() > 128) {
        c = crc32c(c, slot.data() + 128, 2);  // extra size
        size_t off = 0x82;
        if (128u + le16(slot, 0x80) >= 0x84) {
            c = crc32c(c, zero, 2);
            off += 2;
            hasHigh = true;
            stored |= uint32_t(le16(slot, 0x82)) << 16;
        }
        c = crc32c(c, slot.data() + off, slot.size() - off);
    }
    return hasHigh ? c == stored : (c & 0xFFFF) == stored;
}

std::optional<GroupDescriptor> decodeGroupDescriptor(Bytes b, bool wide) {
    if (b.size() < 32 || (wide && b.size() < 64))
        return std::nullopt;
    // Sizes checked above: a damaged group count makes this run for every 32 bytes of the
    // volume, so the fields are read without checking each again.
    const uint8_t* p = b.data();
    GroupDescriptor g;
    g.blockBitmap = le32(p + 0x00);
    g.inodeBitmap = le32(p + 0x04);
    g.inodeTable = le32(p + 0x08);
    g.flags = le16(p + 0x12);
    g.itableUnused = le16(p + 0x1C);
    if (wide) {
        g.blockBitmap |= uint64_t(le32(p + 0x20)) << 32;
        g.inodeBitmap |= uint64_t(le32(p + 0x24)) << 32;
        g.inodeTable |= uint64_t(le32(p + 0x28)) << 32;
        g.itableUnused |= uint32_t(le16(p + 0x32)) << 16;
    }
    return g;
}

std::optional<Inode> decodeInode(Bytes b) {
    if (b.size() < 128)
        return std::nullopt;
    Inode n;
    n.mode = le16(b, 0x00);
    n.size = le32(b, 0x04) | (uint64_t(le32(b, 0x6C)) << 32);
    n.dtime = le32(b, 0x14);
    n.links = le16(b, 0x1A);
    n.flags = le32(b, 0x20);
    n.blocks = le32(b, 0x1C) | (uint64_t(le16(b, 0x74)) << 32);
    n.fileAcl = le32(b, 0x68) | (uint64_t(le16(b, 0x76)) << 32);
    std::copy_n(b.data() + 0x28, 60, n.block);
    // The extra fields count only when they are a whole number of words inside the slot.
    if (b.size() > 128) {
        uint16_t extra = le16(b, 0x80);
        if (extra % 4 == 0 && 128u + extra <= b.size())
            n.extraIsize = extra;
    }
    const size_t end = 128 + size_t(n.extraIsize);
    auto covers = [&](size_t off) { return off + 4 <= end; };
    n.ctime = timeWithExtra(b, 0x0C, 0x84, covers(0x84));
    n.mtime = timeWithExtra(b, 0x10, 0x88, covers(0x88));
    n.atime = timeWithExtra(b, 0x08, 0x8C, covers(0x8C));
    if (covers(0x90)) {
        Timestamp c = timeWithExtra(b, 0x90, 0x94, covers(0x94));
        if (c.seconds != 0 || c.nanoseconds != 0)
            n.crtime = c;
    }
    return n;
}

std::vector<uint8_t> inlineDataTail(Bytes slot, uint16_t extraIsize) {
    size_t start = 128 + size_t(extraIsize);
    if (!fits(slot, start, 4) || le32(slot, start) != 0xEA020000u)
        return {};
    const size_t base = start + 4;  // value offsets count from the first entry
    size_t at = base;
    for (int guard = 0; guard < 256 && fits(slot, at, 16); ++guard) {
        if (le32(slot, at) == 0)
            break;
        uint8_t nameLen = slot[at];
        uint8_t index = slot[at + 1];
        uint16_t valueOffs = le16(slot, at + 2);
        uint32_t valueInum = le32(slot, at + 4);
        uint32_t valueSize = le32(slot, at + 8);
        if (!fits(slot, at + 16, nameLen))
            break;
        if (index == 7 && nameLen == 4 && bytesEqual(slot, at + 16, "data") && valueInum == 0) {
            if (!fits(slot, base + valueOffs, valueSize))
                return {};
            return std::vector<uint8_t>(slot.begin() + long(base + valueOffs),
                                        slot.begin() + long(base + valueOffs + valueSize));
        }
        at += (16 + size_t(nameLen) + 3) & ~size_t(3);
    }
    return {};
}

std::optional<ExtentHeader> decodeExtentHeader(Bytes b) {
    if (b.size() < 12 || le16(b, 0) != kExtentMagic)
        return std::nullopt;
    ExtentHeader h;
    h.entries = le16(b, 2);
    h.max = le16(b, 4);
    h.depth = le16(b, 6);
    if (h.depth > kMaxExtentDepth)
        return std::nullopt;
    // A count beyond what the node holds is cut to what it holds.
    h.entries = uint16_t(std::min<size_t>(h.entries, (b.size() - 12) / 12));
    return h;
}

std::vector<ExtentIndex> decodeExtentIndexes(Bytes b, const ExtentHeader& h) {
    std::vector<ExtentIndex> out;
    for (size_t i = 0; i < h.entries; ++i) {
        size_t at = 12 + i * 12;
        if (!fits(b, at, 12))
            break;
        ExtentIndex x;
        x.logical = le32(b, at);
        x.child = le32(b, at + 4) | (uint64_t(le16(b, at + 8)) << 32);
        out.push_back(x);
    }
    return out;
}

std::vector<Extent> decodeExtents(Bytes b, const ExtentHeader& h) {
    std::vector<Extent> out;
    for (size_t i = 0; i < h.entries; ++i) {
        size_t at = 12 + i * 12;
        if (!fits(b, at, 12))
            break;
        Extent e;
        e.logical = le32(b, at);
        uint16_t len = le16(b, at + 4);
        // Lengths above 32768 mark extents that were allocated but never written.
        e.uninitialised = len > 32768;
        e.length = e.uninitialised ? len - 32768u : len;
        e.start = (uint64_t(le16(b, at + 6)) << 32) | le32(b, at + 8);
        if (e.length)
            out.push_back(e);
    }
    return out;
}

namespace {

// rec_len of the record at `at`; 64 KiB blocks store 65536 in 16 bits.
uint32_t recordLength(Bytes b, size_t at) {
    uint32_t raw = le16(b, at + 4);
    if (b.size() >= 65536)
        return raw == 65535 || raw == 0 ? 65536 : (raw & 65532) | ((raw & 3) << 16);
    return raw;
}

bool plausibleName(Bytes b, size_t at, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        uint8_t c = b[at + i];
        if (c == 0 || c == '/')
            return false;
    }
    return !(len == 1 && b[at] == '.') && !(len == 2 && b[at] == '.' && b[at + 1] == '.');
}

// Deleted entries left in [from, to) of a block: each still a whole header and name.
void searchSlack(Bytes b, size_t from, size_t to, bool typed, uint32_t maxInode, std::vector<DirEntry>& out) {
    // Zeros, most of the slack of a folder, begin no entry (its inode would be 0): passed over
    // a run at a time rather than tested word by word. Only a zero word can begin such a run.
    constexpr size_t kZeroRun = 64;
    to = std::min(to, b.size());
    size_t p = (from + 3) & ~size_t(3);
    while (p + 8 <= to) {
        const uint32_t ino = le32(b.data() + p);
        if (ino - 1u >= maxInode) {  // 0, or past the last inode: no entry begins here
            p += ino == 0 && to - p >= kZeroRun && zeroWords(b.data() + p, kZeroRun) ? kZeroRun : 4;
            continue;
        }
        uint32_t rl = le16(b, p + 4);
        uint32_t nl = typed ? b[p + 6] : le16(b, p + 6);
        uint8_t ft = typed ? b[p + 7] : 0;
        bool ok = nl > 0 && nl <= 255 && 8 + nl <= to - p && rl >= dirRecordSize(nl) &&
                  rl % 4 == 0 && p + rl <= b.size() && ft <= 7 && plausibleName(b, p + 8, nl);
        if (!ok) {
            p += 4;
            continue;
        }
        DirEntry e;
        e.inode = ino;
        e.offset = uint32_t(p);
        e.recLen = uint16_t(rl);
        e.fileType = ft;
        e.deleted = true;
        e.name.assign(reinterpret_cast<const char*>(b.data() + p + 8), nl);
        out.push_back(std::move(e));
        p += dirRecordSize(nl);
    }
}

} // namespace

std::vector<DirEntry> decodeDirBlock(Bytes b, bool typed, uint32_t maxInode, bool skipSlack) {
    std::vector<DirEntry> live, gone;
    size_t off = 0;
    while (off + 8 <= b.size()) {
        uint32_t ino = le32(b, off);
        uint32_t rl = recordLength(b, off);
        uint32_t nl = typed ? b[off + 6] : le16(b, off + 6);
        if (rl < 8 || rl % 4 != 0 || rl > b.size() - off || nl + 8 > rl)
            break;  // the chain is broken here; the rest is searched like slack below
        if (ino != 0 && nl > 0) {
            DirEntry e;
            e.inode = ino;
            e.offset = uint32_t(off);
            e.recLen = uint16_t(std::min<uint32_t>(rl, 65535));
            e.fileType = typed ? b[off + 7] : 0;
            e.name.assign(reinterpret_cast<const char*>(b.data() + off + 8), nl);
            live.push_back(std::move(e));
        }
        if (!skipSlack) {
            // A free record (inode 0) keeps its old name in its own header: that name has
            // lost its inode and is not worth listing; entries after it may not have.
            size_t used = ino != 0 || nl > 0 ? dirRecordSize(nl) : 8;
            searchSlack(b, off + used, off + rl, typed, maxInode, gone);
        }
        off += rl;
    }
    if (off < b.size() && !skipSlack)
        searchSlack(b, off, b.size(), typed, maxInode, gone);
    for (auto& g : gone)
        live.push_back(std::move(g));
    return live;
}

bool isHtreeNode(Bytes b) {
    if (b.size() < 16 || le32(b, 0) != 0 || recordLength(b, 0) != b.size() || le16(b, 6) != 0)
        return false;
    uint16_t limit = le16(b, 8);
    return limit == (b.size() - 8) / 8 || limit == (b.size() - 16) / 8;
}

} // namespace velmora::ext
