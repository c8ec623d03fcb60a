#include "HfsTestSupport.h"

#include <array>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velmora::test {

namespace {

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
    static void utf8(std::string& out, uint32_t cp) {
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }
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
            j.v = std::stod(s.substr(i, 40), &used);
            i += used;
        }
        return j;
    }
};

class Sha256 {
public:
    void update(const uint8_t* p, size_t n) {
        for (size_t k = 0; k < n; ++k) {
            block_[fill_++] = p[k];
            if (fill_ == 64) {
                compress();
                fill_ = 0;
            }
        }
        bits_ += uint64_t(n) * 8;
    }
    std::string hex() {
        uint64_t bits = bits_;
        uint8_t pad = 0x80;
        update(&pad, 1);
        uint8_t zero = 0;
        while (fill_ != 56)
            update(&zero, 1);
        for (int k = 7; k >= 0; --k) {
            uint8_t b = uint8_t(bits >> (8 * k));
            update(&b, 1);
        }
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (uint32_t w : h_)
            for (int k = 28; k >= 0; k -= 4)
                out += digits[(w >> k) & 0xF];
        return out;
    }

private:
    static uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
    void compress() {
        static const uint32_t k[64] = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
            0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
            0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
            0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
            0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
            0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
            0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
        uint32_t w[64];
        for (int t = 0; t < 16; ++t)
            w[t] = uint32_t(block_[4 * t] << 24) | uint32_t(block_[4 * t + 1] << 16) |
                   uint32_t(block_[4 * t + 2] << 8) | block_[4 * t + 3];
        for (int t = 16; t < 64; ++t) {
            uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
            uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
        for (int t = 0; t < 64; ++t) {
            uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[t] + w[t];
            uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        h_[0] += a, h_[1] += b, h_[2] += c, h_[3] += d, h_[4] += e, h_[5] += f, h_[6] += g, h_[7] += h;
    }
    std::array<uint32_t, 8> h_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    uint8_t block_[64]{};
    size_t fill_ = 0;
    uint64_t bits_ = 0;
};

} // namespace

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

Json parseJson(const std::string& text) {
    Parser p{text};
    return p.value();
}

Json readJsonFile(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    return parseJson(ss.str());
}

std::string sha256Hex(const uint8_t* data, size_t size) {
    Sha256 s;
    s.update(data, size);
    return s.hex();
}

std::vector<uint8_t> readWholeFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string sha256OfFile(const std::filesystem::path& file) {
    auto b = readWholeFile(file);
    return sha256Hex(b.data(), b.size());
}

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
        if (f.size() == 11)
            mtimes[uint32_t(std::stoul(f[2]))] = std::stoll(f[8]);
    }
    const Json& entries = j["entries"];
    for (size_t i = 0; i < entries.size(); ++i) {
        const Json& e = entries[i];
        if (e["path"].str() == "/")
            continue;
        HfsManifestEntry r;
        r.path = e["path_nfc"].str().substr(1);
        r.folder = e["kind"].str() == "folder";
        r.deleted = e["deleted"].boolean();
        r.cnid = uint32_t(e["cnid"].num());
        if (e.has("size"))
            r.size = uint64_t(e["size"].num());
        if (e.has("sha256"))
            r.sha256 = e["sha256"].str();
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

MemoryVolume::MemoryVolume(std::vector<uint8_t> bytes, uint64_t volumeOffset) : reader(std::move(bytes)) {
    view = VolumeView(reader, volumeOffset);
    parser = std::make_unique<fs::HFSP>(view);
}

fs::ScanOutcome MemoryVolume::scan(fs::RecoveryMode mode) {
    fs::ScanRequest request;
    request.mode = mode;
    return parser->scan(request, {});
}

std::map<std::string, fs::WalkItem> listAll(fs::VolumeParser& parser) {
    std::map<std::string, fs::WalkItem> out;
    fs::walkTree(parser, [&](const fs::WalkItem& item) {
        out[fs::joinPath(item.path)] = item;
        return true;
    });
    return out;
}

void putBe16(std::vector<uint8_t>& b, size_t off, uint16_t v) {
    b.at(off) = uint8_t(v >> 8);
    b.at(off + 1) = uint8_t(v);
}
void putBe32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
    putBe16(b, off, uint16_t(v >> 16));
    putBe16(b, off + 2, uint16_t(v));
}

} // namespace velmora::test
