/*
 * Gives the HFS+ tests a small JSON reader, manifest loading, file and hash helpers, an in-memory
 * volume and big-endian writers. Parser walks one text with a single cursor; on malformed
 * structure fail() throws std::runtime_error carrying the cursor position. readHfsManifest reads
 * the volume offset, block size and entries from the parsed tree. It joins each entry, through its
 * CNID, to a modification time taken from a pipe-separated bodyfile embedded in the JSON.
 * MemoryVolume builds its reader, then the view on it, then the parser on the view.
 */
#include "HfsTestSupport.h"
#include "VolumeTestSupport.h"
#include "disk/Bytes.h"

#include <array>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velmora::test {

namespace {

// Holds only a reference to the text, which must outlive the parser; i never moves backwards.
struct Parser {
    const std::string& s;
    size_t i = 0;
    void ws() {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
            ++i;
    }
    [[noreturn]] void fail() { throw std::runtime_error("bad JSON at " + std::to_string(i)); }
    void expect(char c) {
        ws();
        if (i >= s.size() || s[i] != c)
            fail();
        ++i;
    }
    static void utf8(std::string& out, uint32_t cp) { appendUtf8(out, cp); }
    uint32_t hex4() {
        if (i + 4 > s.size())
            fail();
        uint32_t v = uint32_t(std::stoul(s.substr(i, 4), nullptr, 16));
        i += 4;
        return v;
    }
    std::string string() {
        expect('"');
        std::string out;
        while (i < s.size() && s[i] != '"') {
            char c = s[i++];
            if (c != '\\') {
                out += c;
                continue;
            }
            char e = s[i++];
            switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u': {
                uint32_t cp = hex4();
                if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
                    i += 2;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4() - 0xDC00);
                }
                utf8(out, cp);
                break;
            }
            // Any other escaped character, such as a quote, backslash or slash, is kept as itself.
            default: out += e;
            }
        }
        expect('"');
        return out;
    }
    Json value() {
        ws();
        if (i >= s.size())
            fail();
        Json j;
        char c = s[i];
        if (c == '{') {
            ++i;
            std::map<std::string, Json> m;
            ws();
            if (s[i] == '}') {
                ++i;
            } else {
                for (;;) {
                    std::string k = string();
                    expect(':');
                    // Repeated keys keep the last value, and std::map sorts keys, so source order
                    // is lost.
                    m[k] = value();
                    ws();
                    if (s[i] == ',') {
                        ++i;
                        continue;
                    }
                    expect('}');
                    break;
                }
            }
            j.v = std::move(m);
        } else if (c == '[') {
            ++i;
            std::vector<Json> a;
            ws();
            if (s[i] == ']') {
                ++i;
            } else {
                for (;;) {
                    a.push_back(value());
                    ws();
                    if (s[i] == ',') {
                        ++i;
                        continue;
                    }
                    expect(']');
                    break;
                }
            }
            j.v = std::move(a);
        } else if (c == '"') {
            j.v = string();
        } else if (s.compare(i, 4, "true") == 0) {
            i += 4;
            j.v = true;
        } else if (s.compare(i, 5, "false") == 0) {
            i += 5;
            j.v = false;
        } else if (s.compare(i, 4, "null") == 0) {
            i += 4;
            j.v = nullptr;
        } else {
            size_t used = 0;
            // Anything else is read by std::stod over at most 40 characters, which throws
            // std::invalid_argument when no number starts here. Every number is held as a double.
            j.v = std::stod(s.substr(i, 40), &used);
            i += used;
        }
        return j;
    }
};

} // namespace

// at() makes a missing key or index throw std::out_of_range, and std::get makes a value of another
// kind throw std::bad_variant_access.
const Json& Json::operator[](const std::string& key) const { return std::get<std::map<std::string, Json>>(v).at(key); }
const Json& Json::operator[](size_t i) const { return std::get<std::vector<Json>>(v).at(i); }
bool Json::has(const std::string& key) const {
    auto* m = std::get_if<std::map<std::string, Json>>(&v);
    return m && m->count(key);
}
size_t Json::size() const {
    if (auto* a = std::get_if<std::vector<Json>>(&v))
        return a->size();
    return std::get<std::map<std::string, Json>>(v).size();
}

// Only the first value is parsed; any text after it is not examined.
Json parseJson(const std::string& text) {
    Parser p{text};
    return p.value();
}

// A file that can't be opened yields empty text, which fails as "bad JSON at 0".
Json readJsonFile(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    return parseJson(ss.str());
}

std::string sha256Hex(const uint8_t* data, size_t size) { return sha256Bytes(data, size); }

std::vector<uint8_t> readWholeFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string sha256OfFile(const std::filesystem::path& file) { return sha256File(file); }

// A null partition leaves volumeOffset at 0; every other field read here must exist with the right
// kind, or the accessors throw.
HfsManifest readHfsManifest(const std::filesystem::path& json) {
    Json j = readJsonFile(json);
    HfsManifest m;
    if (!j["partition"].isNull())
        m.volumeOffset = uint64_t(j["partition"]["byte_offset"].num());
    m.blockSize = uint32_t(j["volume"]["block_size"].num());
    // Modification times come from the bodyfile: MD5|name|inode|mode|UID|GID|size|atime|mtime|ctime|crtime.
    std::map<uint32_t, int64_t> mtimes;
    std::istringstream body(j["verification"]["fshfsinfo_bodyfile"].str());
    for (std::string line; std::getline(body, line);) {
        std::vector<std::string> f;
        std::stringstream ls(line);
        for (std::string part; std::getline(ls, part, '|');)
            f.push_back(part);
        // Only 11-field lines count: field 2, the inode, is the key and field 8, mtime, the value.
        // A name containing '|' gives more fields, so its line is skipped.
        if (f.size() == 11)
            mtimes[uint32_t(std::stoul(f[2]))] = std::stoll(f[8]);
    }
    const Json& entries = j["entries"];
    for (size_t i = 0; i < entries.size(); ++i) {
        const Json& e = entries[i];
        if (e["path"].str() == "/")
            continue;
        HfsManifestEntry r;
        // substr(1) turns "/a/b" into "a/b".
        r.path = e["path_nfc"].str().substr(1);
        r.folder = e["kind"].str() == "folder";
        r.deleted = e["deleted"].boolean();
        r.cnid = uint32_t(e["cnid"].num());
        if (e.has("size"))
            r.size = uint64_t(e["size"].num());
        if (e.has("sha256"))
            r.sha256 = e["sha256"].str();
        // Each extent is a [start, count] pair; entries without a bodyfile line keep mtime 0.
        const char* ext = r.deleted ? "former_extents" : "extents";
        if (e.has(ext))
            for (size_t k = 0; k < e[ext].size(); ++k)
                r.extents.emplace_back(uint32_t(e[ext][k][0].num()), uint32_t(e[ext][k][1].num()));
        if (auto it = mtimes.find(r.cnid); it != mtimes.end())
            r.mtime = it->second;
        m.entries.push_back(std::move(r));
    }
    return m;
}

// Members are built as reader, view, parser and destroyed in reverse, so the parser goes before
// the view and bytes it reads.
MemoryVolume::MemoryVolume(std::vector<uint8_t> bytes, uint64_t volumeOffset) : reader(std::move(bytes)) {
    view = VolumeView(reader, volumeOffset);
    parser = std::make_unique<fs::HFSP>(view);
}

fs::ScanOutcome MemoryVolume::scan(fs::RecoveryMode mode) {
    fs::ScanRequest request;
    request.mode = mode;
    return parser->scan(request, {});
}

std::map<std::string, fs::WalkItem> listAll(fs::VolumeParser& parser) { return listing(parser); }

// at() throws past the end rather than growing the buffer. 0x1234 is stored as 0x12 then 0x34, and
// putBe32 writes its high half first.
void putBe16(std::vector<uint8_t>& b, size_t off, uint16_t v) {
    b.at(off) = uint8_t(v >> 8);
    b.at(off + 1) = uint8_t(v);
}
void putBe32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
    putBe16(b, off, uint16_t(v >> 16));
    putBe16(b, off + 2, uint16_t(v));
}

} // namespace velmora::test
