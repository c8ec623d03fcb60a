// Hashes of big files by outside tools (Linux): independent of ours, and quick on sparse images.
#include "VolumeTestSupport.h"

#include "Fixtures.h"

#include <string>

namespace velmora::test {

std::string toolSha256(const std::filesystem::path& file) {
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
    return "";
}

} // namespace velmora::test
