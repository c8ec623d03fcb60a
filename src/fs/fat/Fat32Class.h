// The FAT parser as the results page runs it for a FAT32 volume.
#pragma once

#include "fs/fat/FatVolume.h"

namespace velmora {

class Fat32Class final : public fat::FatVolume {
public:
    explicit Fat32Class(const VolumeView& view)
        : FatVolume(view, {"Selected Drive is not in Fat32 Format",
                           "Finding Fat32 File And Directory entries recursively....", false, true}) {}
};

} // namespace velmora
