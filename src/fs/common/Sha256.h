// SHA-256 of a byte stream, fed in pieces: the digests a report gives of file contents.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora::fs {

class Sha256 {
public:
    Sha256();
    void update(const void* data, size_t n);
    // The digest of everything fed; the object is spent afterwards.
    std::array<uint8_t, 32> finish();
    // Lower-case hex of finish().
    std::string finishHex();

    // Whether digests use the processor's SHA instructions where it has them (the default);
    // returns whether they are used now. For tests of the portable rounds.
    static bool useProcessorInstructions(bool use);

private:
    void blocks(const uint8_t* p, size_t count);
    void block(const uint8_t* p);
    std::array<uint32_t, 8> h_;
    std::array<uint8_t, 64> buffer_{};
    size_t held_ = 0;
    uint64_t total_ = 0;
};

} // namespace velmora::fs
