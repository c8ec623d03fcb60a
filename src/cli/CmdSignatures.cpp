/*
 * Implements the signatures command: it prints the file types of a signature file, or the built-in
 * types when no FILE is given, one row or JSON object per type. A file that cannot be loaded ends
 * the run with kSourceError; records the loader could not use are named on stderr and the rest are
 * still printed. The size column is worked out from the size field's offset and width, and a type
 * counts as following its own structure when its format is not Format::None.
 */
#include "cli/Cli.h"

#include "carve/Signature.h"

#include <cstdio>
#include <iostream>

namespace velmora::cli {

namespace {

const char* kSignaturesHelp =
    "usage: velmora-cli signatures [FILE] [--json]\n"
    "Lists the file types of a signature file (a sequence of 171-byte records, as the settings\n"
    "dialog writes them), or the built-in types without FILE: position, extension, category,\n"
    "start and end signature (hex, 2A matching any byte), size field (offset:width, \"+header\"\n"
    "when the header size is added), header size, approximate size, size to skip and whether\n"
    "the type's own structure is followed. Records that cannot be used are named on stderr\n"
    "and skipped. Exit code 1 when FILE cannot be read or is not a signature file.\n";

// Writes each byte as two uppercase hex digits with commas between them: {0x2A, 0xFF} gives
// "2A,FF", and no bytes give "-". buf has room for the two digits and the terminating NUL.
std::string hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    char buf[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
        if (i)
            out += ',';
        out += buf;
    }
    return out.empty() ? "-" : out;
}

} // namespace

int cmdSignatures(const Args& args) {
    if (wantsHelp(args)) {
        std::cout << kSignaturesHelp;
        return kOk;
    }
    std::string file;
    bool json = false;
    for (const auto& a : args) {
        if (a == "--json")
            json = true;
        else if (!a.empty() && a[0] == '-')
            return usageError("signatures: unknown option '" + a + "'");
        else if (file.empty())
            file = a;
        else
            return usageError("signatures: more than one FILE given");
    }
    std::vector<carve::SignatureType> types;
    // Without FILE the built-in table is listed.
    if (file.empty()) {
        types = carve::defaultSignatures();
    } else {
        carve::LoadedSignatures loaded = carve::loadSignatureFile(pathFromUtf8(file));
        // A file that cannot be read or is not a signature file stops the run; problems with
        // single records only warn.
        if (!loaded.ok()) {
            error(file + ": " + loaded.error);
            return kSourceError;
        }
        for (const auto& p : loaded.problems)
            error(file + ": " + p + " (skipped)");
        types = std::move(loaded.types);
    }
    for (const auto& t : types) {
        // A negative offset or a zero width gives "-"; offset 4 and width 4 give "4:4", or
        // "4:4+header" when the header size is not included in the value.
        std::string size = t.sizeOffset >= 0 && t.sizeBytes > 0
                               ? std::to_string(t.sizeOffset) + ":" + std::to_string(t.sizeBytes) +
                                     (t.sizeIncludesHeader ? "" : "+header")
                               : "-";
        // Any format other than Format::None means the type's own structure is followed.
        bool walked = t.format != carve::Format::None;
        if (json) {
            std::cout << "{\"id\":" << t.id << ",\"extension\":" << jsonString(t.extension)
                      << ",\"category\":" << jsonString(t.category) << ",\"start\":" << jsonString(hex(t.start))
                      << ",\"end\":" << jsonString(t.end.empty() ? "" : hex(t.end))
                      << ",\"sizeOffset\":" << t.sizeOffset << ",\"sizeBytes\":" << t.sizeBytes
                      << ",\"headerSize\":" << t.headerSize
                      << ",\"sizeIncludesHeader\":" << (t.sizeIncludesHeader ? "true" : "false")
                      << ",\"approxSize\":" << t.approxSize << ",\"skipSize\":" << t.skipSize
                      << ",\"structure\":" << (walked ? "true" : "false") << "}\n";
        } else {
            // The text row has ten tab-separated columns in the order the help lists them.
            std::cout << t.id << '\t' << t.extension << '\t' << t.category << '\t' << hex(t.start) << '\t'
                      << hex(t.end) << '\t' << size << '\t' << t.headerSize << '\t' << t.approxSize << '\t'
                      << t.skipSize << '\t' << (walked ? "structure" : "-") << '\n';
        }
    }
    return kOk;
}

} // namespace velmora::cli
