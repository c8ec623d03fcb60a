// Imaging a failing disk needs the Linux side's device checks (where an image may be written)
// and its write-back control; the Windows build says so instead of imaging without them.
#include "cli/Cli.h"

#include <iostream>

namespace velmora::cli {

int cmdImage(const Args&) {
    std::cerr << "velmora-cli: image: not available in the Windows build\n";
    return kSourceError;
}

} // namespace velmora::cli
