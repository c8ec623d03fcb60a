// Reading a fork (a file's data) through its extents, and the B-tree files on top of that:
// node n lies at n × node size within the file, wherever the file's extents put it.
#pragma once

#include "disk/VolumeView.h"
#include "fs/hfsplus/HfsStructures.h"

#include <cstdint>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

namespace velmora::fs::hfsplus {

// Extents-overflow records by (file ID, fork type, first fork block).
using OverflowMap = std::map<std::tuple<uint32_t, uint8_t, uint32_t>, ExtentRecord>;

// The extents of a fork in fork order: the eight of its catalog or header record, then its
// overflow records, looked up by the fork block reached so far. Gathering ends at `capBlocks`,
// at an empty extent, when no record continues the fork, or when a record adds nothing.
std::vector<Extent> gatherExtents(const ExtentRecord& first, uint32_t fileId, uint8_t forkType,
                                  const OverflowMap& overflow, uint64_t capBlocks);

class ForkReader {
public:
    ForkReader() = default;
    ForkReader(const VolumeView& view, uint32_t blockSize, std::vector<Extent> extents);

    uint64_t length() const { return length_; }  // bytes the extents cover
    const std::vector<Extent>& extents() const { return extents_; }
    // Volume offset of a byte of the fork; nullopt past the extents.
    std::optional<uint64_t> volumeOffset(uint64_t forkOffset) const;
    // Reads `n` bytes at `forkOffset`, piece by piece across extents; false (zeros there) when
    // any byte lies past the extents or cannot be read.
    bool read(uint64_t forkOffset, uint8_t* dst, size_t n) const;

private:
    const VolumeView* view_ = nullptr;
    uint64_t blockSize_ = 0;
    std::vector<Extent> extents_;
    std::vector<uint64_t> starts_;  // fork offset where each extent begins
    uint64_t length_ = 0;
};

class BTreeFile {
public:
    // Reads the header node; false when it is not a header node with a valid node size.
    bool open(const ForkReader& fork);

    const HeaderRecord& header() const { return header_; }
    uint32_t nodeSize() const { return header_.nodeSize; }
    // Nodes the file really holds (totalNodes, bounded by the file's length).
    uint32_t nodeCount() const { return nodeCount_; }
    bool readNode(uint32_t n, std::vector<uint8_t>& buf) const;
    // Whether the node allocation map marks node n used; true where the map does not reach.
    bool inUse(uint32_t n) const;
    std::optional<uint64_t> nodeVolumeOffset(uint32_t n) const { return fork_.volumeOffset(uint64_t(n) * nodeSize()); }
    const ForkReader& fork() const { return fork_; }

private:
    ForkReader fork_;
    HeaderRecord header_;
    uint32_t nodeCount_ = 0;
    std::vector<uint8_t> map_;
};

} // namespace velmora::fs::hfsplus
