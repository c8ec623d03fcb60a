// Decoders of the journal (jbd2) that ext3 and ext4 keep: its superblock and the tags of its
// descriptor blocks, which say which file-system block each logged copy that follows holds.
// Older copies of inode table and directory blocks stay in the journal after the driver has
// wiped what it deleted; they are how such files are found again.
#pragma once

#include "disk/Bytes.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace velmora::ext {

constexpr uint32_t kJournalMagic = 0xC03B3998;
constexpr uint32_t kJournalDescriptor = 1;

struct JournalSuperblock {
    uint32_t blockSize = 0;
    uint32_t maxLen = 0;     // journal blocks
    uint32_t first = 0;      // first block of the log
    uint32_t incompat = 0;

    bool wide() const { return incompat & 0x2; }        // 64-bit block numbers
    bool csumV2() const { return incompat & 0x8; }
    bool csumV3() const { return incompat & 0x10; }
    size_t tagBytes() const;
};

// The journal's first block; nullopt unless magic, type (v1 or v2 superblock) and geometry
// are sound (the block size must be the file system's, the log must fit the journal).
std::optional<JournalSuperblock> decodeJournalSuperblock(Bytes b, uint32_t fsBlockSize, uint64_t journalBlocks);

struct JournalHeader {
    uint32_t type = 0;
    uint32_t sequence = 0;
};
std::optional<JournalHeader> decodeJournalHeader(Bytes b);

struct JournalTag {
    uint64_t block = 0;    // the file-system block the copy is of
    bool escaped = false;  // the copy's first four bytes were the journal magic, stored as zeros
};

// The tags of a descriptor block, in the order their copies follow it.
std::vector<JournalTag> decodeDescriptorTags(Bytes b, const JournalSuperblock& j);

} // namespace velmora::ext
