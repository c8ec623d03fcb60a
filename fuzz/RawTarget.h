// Fuzz targets that take their input as it is (no base image, no patches): the carving engine
// over an input image, the signature file loader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>

namespace velmora::fuzz {

// Runs one input; with `listing`, writes one line per thing found.
void runRaw(const uint8_t* data, size_t size, std::ostream* listing);

} // namespace velmora::fuzz
