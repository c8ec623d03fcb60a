/*
 * Fuzzes the extX parser; the selector byte picks ext4, ext2 or ext3.
 */
#include "FuzzHarness.h"

const velmora::fuzz::Target& velmora::fuzz::target() {
    static const Target t{"ext", {"ext4.img", "ext2.img", "ext3.img"}, "extX"};
    return t;
}
