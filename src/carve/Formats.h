// Walkers that follow a file format's own structure from its first byte to find where the
// file really ends, and reject starts that only look like one.
#pragma once

#include "carve/Signature.h"
#include "disk/VolumeView.h"

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::carve {

struct WalkResult {
    uint64_t length = 0;
    std::string extension;  // empty: the type's own
    std::string category;   // empty: the type's own
};

// Reads of a walker go through this: bounded to [start, start + limit) of the view, cached
// in windows, unreadable bytes as zeros. Past the limit every read fails.
class WalkSource {
public:
    // `prefix`: bytes from `start` on that the caller has read already (served from there).
    WalkSource(const VolumeView& view, uint64_t start, uint64_t limit, Bytes prefix = {});
    uint64_t limit() const { return limit_; }
    // `n` bytes at `offset` (relative to the start); false when any lies past the limit.
    bool read(uint64_t offset, void* destination, size_t n);
    bool has(uint64_t offset, size_t n) const { return offset <= limit_ && n <= limit_ - offset; }
    uint8_t u8(uint64_t offset);
    uint16_t le16(uint64_t offset);
    uint32_t le32(uint64_t offset);
    uint64_t le64(uint64_t offset);
    uint16_t be16(uint64_t offset);
    uint32_t be32(uint64_t offset);
    uint64_t be64(uint64_t offset);
    // First offset >= `from` (and < `to`) where `pattern` starts; nullopt when none.
    std::optional<uint64_t> find(uint64_t from, uint64_t to, const void* pattern, size_t n);
    // First byte >= `from` equal to `value`.
    std::optional<uint64_t> findByte(uint64_t from, uint64_t to, uint8_t value);

private:
    void fill(uint64_t offset, size_t need);
    const VolumeView& view_;
    uint64_t start_;
    uint64_t limit_;
    Bytes prefix_;
    const uint8_t* window_ = nullptr;
    uint64_t windowAt_ = 0;
    size_t windowLen_ = 0;
};

// The true length of the file of `format` starting at `start`, at most `limit` bytes;
// nullopt when the bytes there are not such a file.
std::optional<WalkResult> walkFormat(Format format, const VolumeView& view, uint64_t start, uint64_t limit,
                                     Bytes prefix = {});

} // namespace velmora::carve
