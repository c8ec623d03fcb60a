#include "fs/hfsplus/HfsFork.h"

#include <algorithm>
#include <cstring>

namespace velmora::fs::hfsplus {

std::vector<Extent> gatherExtents(const ExtentRecord& first, uint32_t fileId, uint8_t forkType,
                                  const OverflowMap& overflow, uint64_t capBlocks) {
    std::vector<Extent> out;
    uint64_t blocks = 0;
    // Adds one record's extents; false when the fork ends inside it.
    auto take = [&](const ExtentRecord& r) {
        for (const Extent& e : r) {
            if (blocks >= capBlocks || e.blockCount == 0)
                return false;
            Extent x = e;
            x.blockCount = uint32_t(std::min<uint64_t>(x.blockCount, capBlocks - blocks));
            out.push_back(x);
            blocks += x.blockCount;
        }
        return blocks < capBlocks;
    };
    // A record that is not full should end the fork, but a record that continues it exactly
    // where it stops is taken all the same.
    take(first);
    // Each step must move the fork block forward, so a bounded number of lookups ends it.
    while (blocks < capBlocks && blocks <= UINT32_MAX) {
        auto it = overflow.find({fileId, forkType, uint32_t(blocks)});
        if (it == overflow.end())
            break;
        uint64_t before = blocks;
        bool more = take(it->second);
        if (blocks == before || !more)
            break;
    }
    return out;
}

ForkReader::ForkReader(const VolumeView& view, uint32_t blockSize, std::vector<Extent> extents)
    : view_(&view), blockSize_(blockSize), extents_(std::move(extents)) {
    for (const Extent& e : extents_) {
        starts_.push_back(length_);
        length_ += uint64_t(e.blockCount) * blockSize_;
    }
}

std::optional<uint64_t> ForkReader::volumeOffset(uint64_t at) const {
    if (at >= length_)
        return std::nullopt;
    size_t i = size_t(std::upper_bound(starts_.begin(), starts_.end(), at) - starts_.begin()) - 1;
    return uint64_t(extents_[i].startBlock) * blockSize_ + (at - starts_[i]);
}

bool ForkReader::read(uint64_t at, uint8_t* dst, size_t n) const {
    bool ok = view_ != nullptr;
    while (n > 0) {
        auto where = volumeOffset(at);
        if (!where || !ok) {
            std::memset(dst, 0, n);
            return false;
        }
        size_t i = size_t(std::upper_bound(starts_.begin(), starts_.end(), at) - starts_.begin()) - 1;
        uint64_t extentEnd = starts_[i] + uint64_t(extents_[i].blockCount) * blockSize_;
        size_t piece = size_t(std::min<uint64_t>(n, extentEnd - at));
        if (!view_->read(*where, dst, piece))
            ok = false;
        dst += piece;
        at += piece;
        n -= piece;
    }
    return ok;
}

bool BTreeFile::open(const ForkReader& fork) {
    fork_ = fork;
    // The node size is in the header node itself; its first 512 bytes hold the header record.
    std::vector<uint8_t> first(512);
    if (!fork_.read(0, first.data(), first.size()))
        return false;
    auto h = decodeHeaderRecord(first);
    if (!h)
        return false;
    header_ = *h;
    nodeCount_ = uint32_t(std::min<uint64_t>(header_.totalNodes, fork_.length() / header_.nodeSize));
    if (nodeCount_ == 0)
        return false;
    // The node allocation map is the header node's third record.
    std::vector<uint8_t> node;
    if (readNode(0, node)) {
        auto d = decodeNodeDescriptor(node);
        auto offsets = recordOffsets(node, d->numRecords);
        if (d->numRecords >= 3 && offsets.size() >= 4)
            map_.assign(node.begin() + offsets[2], node.begin() + offsets[3]);
    }
    return true;
}

bool BTreeFile::readNode(uint32_t n, std::vector<uint8_t>& buf) const {
    buf.resize(nodeSize());
    if (n >= nodeCount_)
        return false;
    return fork_.read(uint64_t(n) * nodeSize(), buf.data(), buf.size());
}

bool BTreeFile::inUse(uint32_t n) const {
    size_t byte = n / 8;
    if (byte >= map_.size())
        return true;
    return (map_[byte] >> (7 - n % 8)) & 1;
}

} // namespace velmora::fs::hfsplus
