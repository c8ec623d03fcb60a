/*
 * Decodes the big-endian jbd2 journal superblock, block headers and descriptor tags. The
 * superblock decoder runs the header check first. The incompat bits it reads then set both the tag
 * size and the tag layout, so a descriptor must be walked with its own journal's superblock.
 */
#include "fs/ext/ExtJournal.h"

namespace velmora::ext {

// Tags take 16 bytes with v3 checksums; otherwise 12, plus 2 for v2 checksums, minus 4 without
// 64-bit numbers. For example, v2 without wide gives 10, and neither gives 8.
size_t JournalSuperblock::tagBytes() const {
    if (csumV3())
        return 16;
    size_t n = 12 + (csumV2() ? 2 : 0);
    return wide() ? n : n - 4;
}

std::optional<JournalHeader> decodeJournalHeader(Bytes b) {
    if (b.size() < 12 || be32(b, 0) != kJournalMagic)
        return std::nullopt;
    return JournalHeader{be32(b, 4), be32(b, 8)};
}

std::optional<JournalSuperblock> decodeJournalSuperblock(Bytes b, uint32_t fsBlockSize, uint64_t journalBlocks) {
    auto h = decodeJournalHeader(b);
    if (!h || (h->type != 3 && h->type != 4) || b.size() < 0x2C)
        return std::nullopt;
    JournalSuperblock j;
    j.blockSize = be32(b, 0x0C);
    j.maxLen = be32(b, 0x10);
    j.first = be32(b, 0x14);
    // Only the v2 superblock (type 4) carries feature bits; a v1 superblock gets none.
    j.incompat = h->type == 4 ? be32(b, 0x28) : 0;
    if (j.blockSize != fsBlockSize || j.maxLen == 0 || j.maxLen > journalBlocks || j.first == 0 || j.first >= j.maxLen)
        return std::nullopt;
    return j;
}

std::vector<JournalTag> decodeDescriptorTags(Bytes b, const JournalSuperblock& j) {
    std::vector<JournalTag> tags;
    const size_t tagBytes = j.tagBytes();
    // Checksummed journals end each descriptor with a four-byte tail.
    const size_t end = b.size() - ((j.csumV2() || j.csumV3()) ? 4 : 0);
    size_t off = 12;
    while (off + tagBytes <= end) {
        uint64_t block = be32(b, off);
        // v3 stores 32-bit flags at offset 4; other layouts store 16-bit flags at offset 6.
        uint32_t flags = j.csumV3() ? be32(b, off + 4) : be16(b, off + 6);
        if (j.wide())
            block |= uint64_t(be32(b, off + 8)) << 32;
        off += tagBytes;
        if (!(flags & 0x2))
            off += 16;  // the journal's UUID follows the first tag
        tags.push_back({block, bool(flags & 0x1)});
        if (flags & 0x8)
            break;  // the last tag
    }
    return tags;
}

} // namespace velmora::ext
