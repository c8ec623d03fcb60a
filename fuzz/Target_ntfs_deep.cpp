#include "FuzzHarness.h"

const velmora::fuzz::Target& velmora::fuzz::target() {
    static const Target t{"ntfs_deep", {"ntfs.img"}, "NTFS", {3}};
    return t;
}
