/*
 * Fuzzes the FAT16 parser on a FAT16 or FAT12 base, standard mode.
 */
#include "FuzzHarness.h"

const velmora::fuzz::Target& velmora::fuzz::target() {
    static const Target t{"fat16", {"fat16.img", "fat12.img"}, "FAT16"};
    return t;
}
