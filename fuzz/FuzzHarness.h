// Shared body of the fuzz targets: a real volume made by the real tools is held in memory and
// each input is applied to it as patches (offset + bytes), so mutations land inside structures
// that are otherwise valid. An input that starts with "IMG\0" is a whole image instead (the
// damaged images of other projects' test suites serve as seeds that way).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace velmora::fuzz {

struct Target {
    std::string name;                   // "ntfs"
    std::vector<std::string> bases;     // base image files below the base folder; the input picks one
    std::string fsName;                 // the parser table's name; empty: partition tables
    // Recovery modes run (1 standard, 2 advanced, 3 deep); the input's selector byte picks one.
    // Modes that read the whole volume have targets of their own, so the others stay fast.
    std::vector<int> modes{1};
};

const Target& target();  // defined by each target's own file

// The folder holding the base images: $VELMORA_FUZZ_BASES, else the one the build was given.
std::string baseFolder();

// Runs one input through the target. With `listing`, writes what was found (one line per
// entry: deleted mark, kind, size, path) for regression cases.
void runInput(const uint8_t* data, size_t size, std::ostream* listing);

// The whole image an input produces (the patched base), for writing a case's image.
std::vector<uint8_t> imageFor(const uint8_t* data, size_t size);

} // namespace velmora::fuzz
