// An image read together with its rescue map: the bytes the map does not call rescued (bad,
// not tried, outside the map) fail to read, as they did on the disk, instead of reading as the
// zeros the image holds there. Every engine then counts them as unreadable without knowing
// about maps. Without a map it passes everything through.
#pragma once

#include "disk/Mapfile.h"
#include "disk/readWriteInterface.h"

#include <memory>
#include <optional>

namespace velmora {

class MappedReadSeek final : public readWriteInterface {
public:
    // Over a file or block device (FileReadSeek), or over any other reader.
    MappedReadSeek() : inner_(std::make_unique<FileReadSeek>()) {}
    explicit MappedReadSeek(std::unique_ptr<readWriteInterface> inner) : inner_(std::move(inner)) {}

    // From now on reads follow the map; the medium is as long as the map says.
    void setMap(Mapfile map);
    bool hasMap() const { return map_.has_value(); }
    const readWriteInterface& inner() const { return *inner_; }

    bool open(const std::string& path) override;
    bool seek(uint32_t low, int32_t high, int origin) override;
    using readWriteInterface::seek;
    // The rescued bytes are delivered, the others are zeros; false when any byte was not
    // rescued (lastError EIO). When no byte at all was, the destination is untouched.
    bool read(void* destination, uint32_t count) override;

private:
    std::unique_ptr<readWriteInterface> inner_;
    std::optional<Mapfile> map_;
    int64_t position_ = 0;
};

} // namespace velmora
