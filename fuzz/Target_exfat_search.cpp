/*
 * Fuzzes the FAT64 parser's advanced mode (2) on the exFAT base.
 */
#include "FuzzHarness.h"

const velmora::fuzz::Target& velmora::fuzz::target() {
    static const Target t{"exfat_search", {"exfat.img"}, "FAT64", {2}};
    return t;
}
