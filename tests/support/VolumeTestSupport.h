// Helpers shared by the file-system tests: SHA-256 of files, the manifests the fixture builders
// write, scanning, saving and listing through the parser contract.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fs/common/TreeWalk.h"

#include <map>

namespace velmora::test {

// Hex SHA-256 of a file's content; empty when it cannot be read.
std::string sha256File(const std::filesystem::path& file);
std::string sha256Bytes(const uint8_t* data, size_t size);
// The same by outside tools where the platform has them (big files only); empty otherwise.
std::string toolSha256(const std::filesystem::path& file);

struct ManifestRow {
    std::string path;     // below the volume's root, "/"-separated
    std::string sha256;
    uint64_t size = 0;
    int64_t mtimeNs = 0;
    bool deleted = false;
};

std::vector<ManifestRow> readManifest(const std::filesystem::path& file);

// The path a recovered file gets below the output folder: each component trimmed of blanks.
std::string recoveredPath(const std::string& volumePath);
// That file below `root` (the UTF-8 names made a path as the saver makes them).
std::filesystem::path recoveredFile(const std::filesystem::path& root, const std::string& volumePath);

// Runs the standard scan; true when it read the volume.
bool scanned(fs::VolumeParser& parser);
// Saves one file entry into a new file at `file` through the parser's content path (no times).
fs::SaveOutcome saveToPath(fs::VolumeParser& parser, const std::filesystem::path& file, fs::EntryRef ref);

// Every file and folder reachable from ROOT, by "/"-separated path.
std::map<std::string, fs::WalkItem> listing(fs::VolumeParser& parser);

} // namespace velmora::test
