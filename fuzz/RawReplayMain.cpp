// A raw target without libFuzzer: runs each input file (seeds, findings) in the ordinary
// builds; with --list, prints what one input gives (--list-image, the same: the input is the
// whole image here, as a kept finding's is).
//   TARGET INPUT...  |  TARGET --list INPUT  |  TARGET --list-image IMAGE
#include "RawTarget.h"

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool list = !args.empty() && (args[0] == "--list" || args[0] == "--list-image");
    if (args.size() < (list ? 2u : 1u)) {
        std::cerr << "usage: " << argv[0] << " INPUT... | --list INPUT | --list-image IMAGE\n";
        return 2;
    }
    for (size_t i = list ? 1 : 0; i < args.size(); ++i) {
        std::ifstream in(args[i], std::ios::binary);
        if (!in) {
            std::cerr << "cannot read " << args[i] << "\n";
            return 2;
        }
        std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
        velmora::fuzz::runRaw(bytes.data(), bytes.size(), list ? &std::cout : nullptr);
    }
    return 0;
}
