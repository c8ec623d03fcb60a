#include "FuzzHarness.h"

const velmora::fuzz::Target& velmora::fuzz::target() {
    static const Target t{"ntfs", {"ntfs.img"}, "NTFS"};
    return t;
}
