// Helpers of the HFS+ tests: the shared images' JSON manifests, SHA-256, and in-memory
// copies of an image that a test may damage.
#pragma once

#include "disk/MemoryReadSeek.h"
#include "disk/VolumeView.h"
#include "fs/common/TreeWalk.h"
#include "fs/hfsplus/HFSP.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace velmora::test {

// A JSON value: enough of JSON for the manifests.
struct Json {
    std::variant<std::nullptr_t, bool, double, std::string, std::vector<Json>, std::map<std::string, Json>> v;
    const Json& operator[](const std::string& key) const;
    const Json& operator[](size_t i) const;
    bool has(const std::string& key) const;
    size_t size() const;
    bool isNull() const { return std::holds_alternative<std::nullptr_t>(v); }
    const std::string& str() const { return std::get<std::string>(v); }
    double num() const { return std::get<double>(v); }
    bool boolean() const { return std::get<bool>(v); }
};
Json parseJson(const std::string& text);
Json readJsonFile(const std::filesystem::path& file);

std::string sha256Hex(const uint8_t* data, size_t size);
std::string sha256OfFile(const std::filesystem::path& file);

struct HfsManifestEntry {
    std::string path;  // NFC, "/"-separated, without the leading "/"
    bool folder = false;
    bool deleted = false;
    uint64_t size = 0;
    std::string sha256;
    uint32_t cnid = 0;
    int64_t mtime = 0;  // content modification, seconds since 1970 (live entries)
    std::vector<std::pair<uint32_t, uint32_t>> extents;  // live: extents, deleted: former extents
};
struct HfsManifest {
    uint64_t volumeOffset = 0;  // byte offset of the volume in the image
    uint32_t blockSize = 0;
    std::vector<HfsManifestEntry> entries;  // the root folder left out
};
HfsManifest readHfsManifest(const std::filesystem::path& json);

std::vector<uint8_t> readWholeFile(const std::filesystem::path& file);

// An image in memory with a parser on the volume inside it.
struct MemoryVolume {
    MemoryReadSeek reader;
    VolumeView view;
    std::unique_ptr<fs::HFSP> parser;
    MemoryVolume(std::vector<uint8_t> bytes, uint64_t volumeOffset = 0);
    fs::ScanOutcome scan(fs::RecoveryMode mode = fs::RecoveryMode::Standard);
};

// Every entry reachable from ROOT by "/"-separated path.
std::map<std::string, fs::WalkItem> listAll(fs::VolumeParser& parser);

// Big-endian stores for damaging images.
void putBe16(std::vector<uint8_t>& b, size_t off, uint16_t v);
void putBe32(std::vector<uint8_t>& b, size_t off, uint32_t v);

} // namespace velmora::test
