// The FAT parser as the results page runs it for a FAT16 or FAT12 volume.
#pragma once

#include "fs/fat/FatVolume.h"

namespace velmora {

class Fat16Class final : public fat::FatVolume {
public:
    explicit Fat16Class(const VolumeView& view)
        : FatVolume(view, {"Selected Drive is not in Fat16 Format",
                           "Finding Fat16 File And Directory entries recursively....", true}) {}
};

} // namespace velmora
