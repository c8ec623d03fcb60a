#include "VolumeTestSupport.h"

#include "Fixtures.h"
#include "fs/common/OutputNames.h"
#include "fs/common/Sha256.h"

#include <array>
#include <fcntl.h>
#include <unistd.h>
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
    std::error_code ec;
    if (std::filesystem::file_size(file, ec) > (256u << 20) && !ec) {
        // Gigabytes of mostly holes: Python's hash, fed zeros for the holes instead of reading them.
        static const char* script = R"PY(
import hashlib, os, sys
f = os.open(sys.argv[1], os.O_RDONLY)
size, pos, h = os.fstat(f).st_size, 0, hashlib.sha256()
zeros = memoryview(bytes(16 << 20))
while pos < size:
    try:
        data = os.lseek(f, pos, os.SEEK_DATA)
    except OSError:
        data = size
    while pos < data:
        n = min(len(zeros), data - pos)
        h.update(zeros[:n])
        pos += n
    end = os.lseek(f, pos, os.SEEK_HOLE) if pos < size else size
    while pos < end:
        b = os.pread(f, min(16 << 20, end - pos), pos)
        if not b:
            break
        h.update(b)
        pos += len(b)
print(h.hexdigest())
)PY";
        std::string out;
        std::string cmd = "python3 -c '" + std::string(script) + "' '" + file.string() + "'";
        if (run(cmd, &out) == 0 && out.size() >= 64)
            return out.substr(0, 64);
    }
    if (std::filesystem::file_size(file, ec) >= (4u << 20) && !ec) {
        // Megabytes: coreutils' hash, quick in the sanitizer build too and independent of ours.
        std::string quoted = "'";
        for (char c : file.string())
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        std::string out;
        // A name with a backslash or a newline makes the line start with a backslash.
        if (run("sha256sum -b -- " + quoted + "' 2>/dev/null", &out) == 0 && out.size() >= 65)
            return out[0] == '\\' ? out.substr(1, 64) : out.substr(0, 64);
    }
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return "";
    fs::Sha256 s;
    std::vector<char> buf(1 << 20);
    while (in) {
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
        if (f.size() < 5)
            continue;
        ManifestRow r;
        r.path = f[0];
        r.sha256 = f[1];
        r.size = std::stoull(f[2]);
        r.mtimeNs = std::stoll(f[3]);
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
        out += fs::safeName(fs::trimWhitespace(cur));
        cur.clear();
    };
    for (char c : volumePath) {
        if (c == '/')
            flush();
        else
            cur += c;
    }
    flush();
    return out;
}

std::map<std::string, fs::WalkItem> listing(fs::VolumeParser& parser) {
    std::map<std::string, fs::WalkItem> out;
    fs::walkTree(parser, [&](const fs::WalkItem& w) {
        out[fs::joinPath(w.path)] = w;
        return true;
    });
    return out;
}

bool scanned(fs::VolumeParser& parser) { return parser.scan({}, {}).read(); }

fs::SaveOutcome saveToPath(fs::VolumeParser& parser, const std::filesystem::path& file, fs::EntryRef ref) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        fs::SaveOutcome r;
        r.error = "cannot create " + file.string();
        return r;
    }
    fs::SaveOutcome r = parser.saveFile(fd, ref, {});
    ::close(fd);
    return r;
}

} // namespace velmora::test
