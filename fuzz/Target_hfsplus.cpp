/*
 * Fuzzes the HFS+ parser on the patched HFS+ base, standard mode only.
 */
#include "FuzzHarness.h"

const velmora::fuzz::Target& velmora::fuzz::target() {
    static const Target t{"hfsplus", {"hfsplus.img"}, "HFS+"};
    return t;
}
