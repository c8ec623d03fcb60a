/*
 * Builds a map from recycle-bin "$R" entries to the names recorded in their "$I" index files, and
 * serves that map through a parser wrapper. findRecycledNames looks in each recycle folder
 * directly below the root and in the folders one level inside it. readFolder saves every "$I" file
 * into a scratch file, formerNameFromIndex decodes it, and the "$R" entry with the same suffix
 * gets the decoded name. RecycledNames forwards every call to the wrapped parser and swaps in
 * these names in entry lists and details; the map is built first and passed to its constructor.
 */
#include "scan/RecycleNames.h"

#include "disk/Bytes.h"

#include "fs/common/OutputFiles.h"
#include "fs/common/OutputNames.h"

#include <map>
#include <unistd.h>
#include <vector>

namespace velmora::scan {

namespace {

// The longest path accepted, in UTF-16 code units; a version 2 count may be one more to hold the
// NUL.
constexpr size_t kMaxPathChars = 32767;

// Reads a little-endian 16-bit value; the caller keeps both bytes in range.
uint16_t u16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

// UTF-16 code units to UTF-8; false on an unpaired surrogate.
bool appendUtf8(std::string& out, const std::vector<uint16_t>& units) {
    for (size_t i = 0; i < units.size(); ++i) {
        uint32_t cp = units[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate needs a low one right after it: D83D followed by DE00 pairs, but
            // D83D as the last unit does not.
            if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF)
                return false;
            // Combines the pair: for D83D DE00, 0x10000 + (0x3D << 10) + 0x200 gives 0x1F600; the
            // low half is then skipped.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            // A low surrogate with no high one before it.
            return false;
        }
        velmora::appendUtf8(out, cp);
    }
    return true;
}

bool isRecycleFolder(const std::string& name) {
    // Blanks are trimmed and letters lowered, so " $Recycle.Bin " and "$RECYCLEBIN" both match.
    std::string n = fs::trimWhitespace(name);
    for (char& c : n)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return n == "$recycle.bin" || n == "$recyclebin";
}

// The index file's bytes, written by the parser into memory; nothing when it is too long.
std::optional<std::vector<uint8_t>> readIndexFile(fs::VolumeParser& parser, fs::EntryRef ref, uint64_t size) {
    // Checked before anything is saved, so an oversized index file never reaches the scratch file.
    if (size > kMaxIndexBytes)
        return std::nullopt;
    int fd = fs::openScratchFile();
    if (fd < 0)
        return std::nullopt;
    std::optional<std::vector<uint8_t>> out;
    // A stop flag that nothing sets: this small save always runs to its end.
    std::atomic<bool> noStop{false};
    fs::RunControl control;
    control.stop = &noStop;
    fs::SaveOutcome saved = parser.saveFile(fd, ref, control);
    // Reads back at most kMaxIndexBytes; a failed save leaves the result empty, and the descriptor
    // is closed on both paths.
    if (saved.ok)
        out = fs::readScratchFile(fd, kMaxIndexBytes);
    close(fd);
    return out;
}

// Index files of one folder, then the "$R" entries beside them that take their names.
void readFolder(fs::VolumeParser& parser, fs::EntryRef folder, std::unordered_map<fs::EntryRef, std::string>& names) {
    std::vector<fs::EntryRecord> entries = parser.children(folder);
    // Keyed by the "$R" name that matches each "$I" name, so "$IAB12CD.txt" gives "$RAB12CD.txt".
    std::map<std::string, std::string> byRecycledName;
    for (const auto& e : entries) {
        // Only files named "$I" plus at least one more character count as index files.
        if (e.directory || e.name.size() <= 2 || e.name.compare(0, 2, "$I") != 0)
            continue;
        fs::EntryDescription d = parser.entryDetails(e.ref);
        auto bytes = readIndexFile(parser, e.ref, d.size);
        if (!bytes)
            continue;
        // A malformed or unreadable index file leaves its "$R" entry under its own name.
        if (auto former = formerNameFromIndex(bytes->data(), bytes->size()))
            byRecycledName[fs::trimWhitespace("$R" + e.name.substr(2))] = *former;
    }
    // With no usable index files, the second pass over the entries is skipped.
    if (byRecycledName.empty())
        return;
    for (const auto& e : entries) {
        // FAT short names come padded with blanks.
        auto it = byRecycledName.find(fs::trimWhitespace(e.name));
        // An index file whose "$R" entry is not in the folder adds nothing to the map.
        if (it != byRecycledName.end())
            names[e.ref] = it->second;
    }
}

} // namespace

std::optional<std::string> formerNameFromIndex(const uint8_t* data, size_t size) {
    // 26 bytes is the 24-byte header plus one UTF-16 unit, the least a version 1 path needs.
    if (!data || size < 26)
        return std::nullopt;
    std::vector<uint16_t> path;
    uint64_t version = 0;
    // The version is the first 8 bytes read as a little-endian number.
    for (int i = 7; i >= 0; --i)
        version = version << 8 | data[i];
    if (version == 2 && size >= 28) {
        // Little-endian 32-bit character count at bytes 24 to 27, the NUL included.
        uint32_t count = uint32_t(data[24]) | uint32_t(data[25]) << 8 | uint32_t(data[26]) << 16 | uint32_t(data[27]) << 24;
        // Rejects a zero count, one above 32768, or one whose characters run past the data; a
        // count of 5 needs 28 + 10 = 38 bytes.
        if (count == 0 || count > kMaxPathChars + 1 || 28 + uint64_t(count) * 2 > size)
            return std::nullopt;
        for (uint32_t i = 0; i < count; ++i) {
            uint16_t c = u16(data + 28 + 2 * size_t(i));
            // A NUL inside the counted characters ends the path early.
            if (c == 0)
                break;
            path.push_back(c);
        }
    } else if (version == 1) {
        bool ended = false;
        // Stops at the end of the data or once the path holds more than kMaxPathChars units;
        // either way no NUL was seen, and the result is rejected below.
        for (size_t at = 24; at + 2 <= size && path.size() <= kMaxPathChars; at += 2) {
            uint16_t c = u16(data + at);
            if (c == 0) {
                ended = true;
                break;
            }
            path.push_back(c);
        }
        // Without its NUL the path may be cut short: a wrong name is worse than the "$R" one.
        if (!ended)
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    // Keeps only the last component: for "C:\Users\a\doc.txt", start lands after the last
    // backslash, leaving "doc.txt".
    size_t start = 0;
    for (size_t i = 0; i < path.size(); ++i)
        if (path[i] == '\\')
            start = i + 1;
    std::vector<uint16_t> name(path.begin() + long(start), path.end());
    // Checked on the UTF-16 units before conversion, so control characters and separators refuse
    // the name.
    for (uint16_t c : name)
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\')
            return std::nullopt;
    std::string out;
    // Rejects unpaired surrogates and names that would stand for the folder itself or its parent.
    if (!appendUtf8(out, name) || out.empty() || out == "." || out == "..")
        return std::nullopt;
    return out;
}

std::unordered_map<fs::EntryRef, std::string> findRecycledNames(fs::VolumeParser& parser) {
    std::unordered_map<fs::EntryRef, std::string> names;
    for (const auto& top : parser.fillRoot()) {
        // Only folders directly in the root that carry a recycle folder name are searched.
        if (!top.directory || !isRecycleFolder(top.name))
            continue;
        readFolder(parser, top.ref, names);
        // Reads the recycle folder's per-user folders one level down; deeper folders are not read.
        // A child whose ref equals the folder's own is skipped so the folder is not read twice.
        for (const auto& user : parser.children(top.ref))
            if (user.directory && user.ref != top.ref)
                readFolder(parser, user.ref, names);
    }
    return names;
}

// Keys are compared exactly, in lower case.
bool recycleBinsOn(const std::string& parserKey) {
    return parserKey == "ntfs" || parserKey == "fat32" || parserKey == "exfat";
}

RecycledNames::RecycledNames(fs::VolumeParser& inner, std::unordered_map<fs::EntryRef, std::string> names)
    : inner_(inner), names_(std::move(names)) {}

// owned_ is declared before inner_, so it already holds the parser when inner_ is bound to it.
RecycledNames::RecycledNames(std::unique_ptr<fs::VolumeParser> inner, std::unordered_map<fs::EntryRef, std::string> names)
    : owned_(std::move(inner)), inner_(*owned_), names_(std::move(names)) {}

// Only the name changes; the size, times and all other details stay the wrapped parser's.
fs::EntryDescription RecycledNames::entryDetails(fs::EntryRef entry) {
    fs::EntryDescription d = inner_.entryDetails(entry);
    if (auto it = names_.find(entry); it != names_.end())
        d.name = it->second;
    return d;
}

// The content is saved by the wrapped parser, so a renamed entry saves the same bytes as before.
fs::SaveOutcome RecycledNames::saveFile(int fd, fs::EntryRef entry, const fs::RunControl& control) {
    // A caller without a stop flag of its own stops through this parser's.
    return inner_.saveFile(fd, entry, control.stop ? control : fs::withStop(control, stopRequested));
}

// Takes the list by value and renames in place; entries missing from the map keep their names.
std::vector<fs::EntryRecord> RecycledNames::renamed(std::vector<fs::EntryRecord> records) const {
    for (auto& r : records)
        if (auto it = names_.find(r.ref); it != names_.end())
            r.name = it->second;
    return records;
}

} // namespace velmora::scan
