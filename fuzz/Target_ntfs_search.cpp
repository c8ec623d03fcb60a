/*
 * Fuzzes the NTFS parser's advanced mode (2) on either NTFS base.
 */
#include "FuzzHarness.h"

const velmora::fuzz::Target& velmora::fuzz::target() {
    static const Target t{"ntfs_search", {"ntfs.img", "ntfs2.img"}, "NTFS", {2}};
    return t;
}
