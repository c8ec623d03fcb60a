/*
 * Fuzzes HFS+ in mode 2 or 3, chosen by the selector byte.
 */
#include "FuzzHarness.h"

const velmora::fuzz::Target& velmora::fuzz::target() {
    static const Target t{"hfsplus_deep", {"hfsplus.img"}, "HFS+", {2, 3}};
    return t;
}
