/*
 * Fuzzes the NTFS parser on either NTFS base, standard mode only.
 */
#include "FuzzHarness.h"

const velmora::fuzz::Target& velmora::fuzz::target() {
    static const Target t{"ntfs", {"ntfs.img", "ntfs2.img"}, "NTFS"};
    return t;
}
