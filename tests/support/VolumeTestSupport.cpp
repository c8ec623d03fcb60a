/*
 * Test helpers that hash files, parse the tab-separated manifests the fixture builders write, map
 * volume paths to the names the saver gives them, and drive a VolumeParser through scan, walk and
 * save. sha256File asks the platform's toolSha256 first and hashes in-process only when that gives
 * an empty string. recoveredFile builds on recoveredPath. saveToPath creates the descriptor, hands
 * it to saveFile and closes it itself.
 */
#include "VolumeTestSupport.h"

#include "Fixtures.h"
#include "fs/common/OutputNames.h"
#include "fs/common/Sha256.h"

#include "TestFiles.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace velmora::test {

std::string sha256Bytes(const uint8_t* data, size_t size) {
    fs::Sha256 s;
    s.update(data, size);
    return s.finishHex();
}

std::string sha256File(const std::filesystem::path& file) {
    std::string tool = toolSha256(file);
    // A tool result wins; an empty one, whether for a small file, a missing tool or a tool
    // failure, falls through to the in-process hash.
    if (!tool.empty())
        return tool;
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return "";
    fs::Sha256 s;
    std::vector<char> buf(1 << 20);
    while (in) {
        // The last read may be short and end the loop, but gcount still reports its bytes, so the
        // tail is hashed before the stream tests false.
        in.read(buf.data(), std::streamsize(buf.size()));
        s.update(buf.data(), size_t(in.gcount()));
    }
    return s.finishHex();
}

std::vector<ManifestRow> readManifest(const std::filesystem::path& file) {
    std::vector<ManifestRow> rows;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string part;
        while (std::getline(ss, part, '\t'))
            f.push_back(part);
        // Lines with fewer than five fields are skipped and fields past the fifth are ignored;
        // stoull and stoll throw on a size or time that is not a number.
        if (f.size() < 5)
            continue;
        ManifestRow r;
        r.path = f[0];
        r.sha256 = f[1];
        r.size = std::stoull(f[2]);
        r.mtimeNs = std::stoll(f[3]);
        // Any fifth field other than exactly "deleted" means a live file.
        r.deleted = f[4] == "deleted";
        rows.push_back(r);
    }
    return rows;
}

std::string recoveredPath(const std::string& volumePath) {
    std::string out, cur;
    auto flush = [&] {
        if (!out.empty())
            out += '/';
        // Each component is trimmed and made safe on its own, so "a//b" gives three components,
        // the middle one built from an empty string.
        out += fs::safeName(fs::trimWhitespace(cur));
        cur.clear();
    };
    for (char c : volumePath) {
        if (c == '/')
            flush();
        else
            cur += c;
    }
    // The last component has no trailing '/' to flush it.
    flush();
    return out;
}

std::filesystem::path recoveredFile(const std::filesystem::path& root, const std::string& volumePath) {
    return root / pathFromUtf8(recoveredPath(volumePath));
}

std::map<std::string, fs::WalkItem> listing(fs::VolumeParser& parser) {
    std::map<std::string, fs::WalkItem> out;
    fs::walkTree(parser, [&](const fs::WalkItem& w) {
        // Keyed by the joined path, so a later item with the same path replaces an earlier one.
        out[fs::joinPath(w.path)] = w;
        return true;
    });
    return out;
}

bool scanned(fs::VolumeParser& parser) { return parser.scan({}, {}).read(); }

fs::SaveOutcome saveToPath(fs::VolumeParser& parser, const std::filesystem::path& file, fs::EntryRef ref) {
    int fd = createNewFile(file);
    if (fd < 0) {
        fs::SaveOutcome r;
        r.error = "cannot create " + file.string();
        return r;
    }
    // The parser writes through fd; the descriptor is closed here whatever the outcome.
    fs::SaveOutcome r = parser.saveFile(fd, ref, {});
    closeFile(fd);
    return r;
}

} // namespace velmora::test
