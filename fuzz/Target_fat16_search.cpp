/*
 * Fuzzes FAT16 advanced mode (2) on a FAT16 or FAT12 base image.
 */
#include "FuzzHarness.h"

const velmora::fuzz::Target& velmora::fuzz::target() {
    static const Target t{"fat16_search", {"fat16.img", "fat12.img"}, "FAT16", {2}};
    return t;
}
