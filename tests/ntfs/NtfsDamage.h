// A fixture volume in memory, damaged by a test the way a failing disk or a careless tool
// would: zeroed boot sector and MFT start, and a second copy of the MFT elsewhere.
#pragma once

#include "disk/MemoryReadSeek.h"
#include "fs/ntfs/ntfs.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

namespace velmora::test {

struct NtfsImage {
    std::vector<uint8_t> bytes;

    explicit NtfsImage(const std::filesystem::path& file) {
        std::error_code ec;
        auto size = std::filesystem::file_size(file, ec);
        std::ifstream in(file, std::ios::binary);
        bytes.resize(ec ? 0 : size_t(size));
        in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
        bytes.resize(size_t(in.gcount()));
    }
    uint64_t le(size_t at, int n) const {
        uint64_t v = 0;
        for (int i = n - 1; i >= 0; --i)
            v = v << 8 | bytes.at(at + size_t(i));
        return v;
    }
    uint64_t cluster() const { return le(0x0B, 2) * le(0x0D, 1); }
    size_t mft() const { return size_t(le(0x30, 8) * cluster()); }
    size_t mirror() const { return size_t(le(0x38, 8) * cluster()); }
    void zero(size_t at, size_t n) { std::fill(bytes.begin() + long(at), bytes.begin() + long(at + n), 0); }
    // MFT records first … first + count - 1 of the intact volume.
    std::vector<uint8_t> records(size_t first, size_t count) const {
        return {bytes.begin() + long(mft() + first * 1024), bytes.begin() + long(mft() + (first + count) * 1024)};
    }

    // Copies the whole MFT to the first free cluster-aligned stretch at least 1 MiB past it,
    // then zeroes the MFT's records 0-3, those of its mirror and the boot sector. Returns where
    // the copy begins; 0 when the volume could not be read or had no room.
    uint64_t moveMftStartAway() {
        const uint64_t c = cluster();
        MemoryReadSeek intact(bytes);
        ntfs probe{VolumeView(intact)};
        if (c == 0 || !probe.scan({}, {}).read())
            return 0;
        std::vector<uint8_t> mftBytes;
        for (const NtfsRun& run : probe.mftRuns) {
            if (run.sparse || run.lcn < 0 || (uint64_t(run.lcn) + run.count) * c > bytes.size())
                return 0;
            auto from = bytes.begin() + long(uint64_t(run.lcn) * c);
            mftBytes.insert(mftBytes.end(), from, from + long(run.count * c));
        }
        uint64_t copyAt = 0;
        for (uint64_t at = mft() + (1u << 20); at + mftBytes.size() <= bytes.size(); at += c)
            if (probe.rangeAllocated(at, mftBytes.size()) == false) {
                copyAt = at;
                break;
            }
        if (copyAt == 0 || mftBytes.size() < 16 * 1024)
            return 0;
        std::copy(mftBytes.begin(), mftBytes.end(), bytes.begin() + long(copyAt));
        zero(mft(), 4 * 1024);
        zero(mirror(), 4 * 1024);
        zero(0, 512);
        return copyAt;
    }
};

} // namespace velmora::test
