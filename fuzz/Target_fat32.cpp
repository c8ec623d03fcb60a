/*
 * Fuzzes the FAT32 parser on the patched FAT32 base, standard mode only.
 */
#include "FuzzHarness.h"

const velmora::fuzz::Target& velmora::fuzz::target() {
    static const Target t{"fat32", {"fat32.img"}, "FAT32"};
    return t;
}
