/*
 * An empty parser name sends inputs to the partition checks, over three bases.
 */
#include "FuzzHarness.h"

const velmora::fuzz::Target& velmora::fuzz::target() {
    static const Target t{"partition", {"mbr.img", "gpt.img", "lost.img"}, ""};
    return t;
}
