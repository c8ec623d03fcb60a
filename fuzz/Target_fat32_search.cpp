/*
 * Fuzzes the FAT32 parser's advanced mode (2) on the FAT32 base.
 */
#include "FuzzHarness.h"

const velmora::fuzz::Target& velmora::fuzz::target() {
    static const Target t{"fat32_search", {"fat32.img"}, "FAT32", {2}};
    return t;
}
