// The same target without libFuzzer: replays inputs (seeds, findings) in the ordinary builds,
// prints a listing for regression cases, or writes the image an input produces.
//   TARGET INPUT...              run each input
//   TARGET --list INPUT          run and print what was found
//   TARGET --image INPUT OUT     write the patched image (a case's damaged image)
//   TARGET --list-image IMAGE    run a whole image (no patches) and print what was found
#include "FuzzHarness.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

bool load(const char* path, std::vector<uint8_t>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), {});
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::vector<uint8_t> bytes;
    if (args.size() == 2 && (args[0] == "--list" || args[0] == "--list-image")) {
        if (!load(argv[2], bytes))
            return 2;
        if (args[0] == "--list-image")
            bytes.insert(bytes.begin(), {'I', 'M', 'G', 0});
        velmora::fuzz::runInput(bytes.data(), bytes.size(), &std::cout);
        return 0;
    }
    if (args.size() == 3 && args[0] == "--image") {
        if (!load(argv[2], bytes))
            return 2;
        auto image = velmora::fuzz::imageFor(bytes.data(), bytes.size());
        std::ofstream out(args[2], std::ios::binary);
        out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
        return out ? 0 : 1;
    }
    if (args.empty()) {
        std::cerr << "usage: " << argv[0] << " INPUT... | --list INPUT | --list-image IMAGE | --image INPUT OUT\n";
        return 2;
    }
    for (size_t i = 0; i < args.size(); ++i) {
        if (!load(argv[i + 1], bytes)) {
            std::cerr << "cannot read " << args[i] << "\n";
            return 2;
        }
        velmora::fuzz::runInput(bytes.data(), bytes.size(), nullptr);
    }
    return 0;
}
