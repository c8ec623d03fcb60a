// A reader over a file that counts the reads it serves: for tests of what a scan or a browse
// reads of the medium.
#pragma once

#include "disk/readWriteInterface.h"

#include <string>

namespace velmora::test {

class CountingReader final : public readWriteInterface {
public:
    bool open(const std::string& path) override {
        bool ok = file_.open(path);
        length = file_.length;
        return ok;
    }
    bool seek(uint32_t low, int32_t high, int origin) override {
        file_.baseOffset = baseOffset;
        return file_.seek(low, high, origin);
    }
    using readWriteInterface::seek;
    bool read(void* destination, uint32_t count) override {
        ++reads;
        return file_.read(destination, count);
    }
    int reads = 0;

private:
    FileReadSeek file_;
};

} // namespace velmora::test
