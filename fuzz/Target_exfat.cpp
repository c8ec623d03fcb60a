/*
 * Fuzzes the FAT64 parser on the patched exFAT base, standard mode only.
 */
#include "FuzzHarness.h"

const velmora::fuzz::Target& velmora::fuzz::target() {
    static const Target t{"exfat", {"exfat.img"}, "FAT64"};
    return t;
}
