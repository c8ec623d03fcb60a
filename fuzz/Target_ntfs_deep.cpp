/*
 * Fuzzes NTFS deep mode (3), which reads the whole volume, on either base.
 */
#include "FuzzHarness.h"

const velmora::fuzz::Target& velmora::fuzz::target() {
    static const Target t{"ntfs_deep", {"ntfs.img", "ntfs2.img"}, "NTFS", {3}};
    return t;
}
