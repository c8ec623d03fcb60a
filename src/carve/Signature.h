// Signature records: the 171-byte records of a signature settings file, the types the carver
// holds once they are loaded, the editor's record writing and the table that ships with us.
#pragma once

#include "disk/Bytes.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::carve {

constexpr size_t kRecordBytes = 171;
constexpr size_t kMaxSignatureBytes = 10;
constexpr size_t kMaxExtensionChars = 4;
constexpr size_t kMaxCategoryChars = 50;
// A settings file whose last record starts beyond this is not a settings file.
constexpr uint64_t kMaxSignatureFileBytes = 1048576 + kRecordBytes;

// One record as it lies in the file; every field is kept as stored, so a decode/encode
// round trip gives back the same 171 bytes.
struct SignatureRecord {
    std::array<uint16_t, 5> extension{};        // UTF-16 units; the editor fills the first 4
    uint8_t extensionLength = 0;                // characters typed (may exceed 4)
    std::array<uint8_t, 10> startSignature{};
    std::array<uint8_t, 10> endSignature{};
    uint8_t startLength = 0;
    uint8_t endLength = 0;
    uint8_t index = 0xFF;                       // records before this one, low 8 bits
    int32_t sizeOffset = -1;                    // offset of the size field; -1: none
    int32_t sizeBytes = 0;                      // width of the size field
    int32_t headerSize = 0;
    uint8_t sizeIncludesHeader = 0;
    uint32_t reserved1 = 0;
    int64_t approxSize = 0;
    int64_t skipSize = 0;
    std::array<uint16_t, 50> category{};        // UTF-16 units, zero-padded
    uint32_t reserved2 = 0;

    std::string extensionText() const;          // UTF-8, up to the first 0 (at most 4 units)
    std::string categoryText() const;           // UTF-8, up to the first 0
};

std::array<uint8_t, kRecordBytes> encodeRecord(const SignatureRecord& record);
// `bytes` must hold at least kRecordBytes; fewer gives nullopt.
std::optional<SignatureRecord> decodeRecord(Bytes bytes);
// Empty when the record can be used; else why not ("start signature length 12 > 10").
std::string recordProblem(const SignatureRecord& record);

// How a built-in type finds the true end of a file and rejects false starts.
enum class Format : uint8_t {
    None,  // start/end signature, size field and approximate size only
    Jpeg, Png, Gif, Bmp, Riff, Zip, Pdf, IsoMedia, Ogg, Mp3, Sqlite, SevenZip, Tiff, Flac, Psd, Matroska,
    Mpeg, Ole, Gzip, Pnm, Xcf, Rtf, Text,
};

// A loaded record, as the carver holds it. `id` is its position in the carver's list.
struct SignatureType {
    int id = 0;
    std::string extension;                      // UTF-8, at most 4 characters, no dot
    std::string category;                       // UTF-8, at most 50 characters
    std::vector<uint8_t> start;                 // 0..10 bytes; 0x2A ('*') matches any byte
    std::vector<uint8_t> end;                   // 0..10 bytes
    int32_t sizeOffset = -1;                    // -1: no size field
    int32_t sizeBytes = 0;                      // 1..8 when there is a size field
    int32_t headerSize = 0;
    bool sizeIncludesHeader = false;
    uint32_t reserved = 0;
    int64_t approxSize = 0;                     // above 0: the largest file of this type
    int64_t skipSize = 0;
    Format format = Format::None;               // set for the types we ship (and records equal to them)
};

SignatureType typeFromRecord(const SignatureRecord& record, int id);
// The record the type came from (index 0xFF: not yet placed in a file).
SignatureRecord recordFromType(const SignatureType& type);

// What loading a settings file gave: the usable types in file order, and one text per record
// that was skipped. `error` is set ("can not open file", "not a valid file..") when nothing
// could be loaded at all.
struct LoadedSignatures {
    std::vector<SignatureType> types;
    std::vector<std::string> problems;
    std::string error;
    bool ok() const { return error.empty(); }
};

LoadedSignatures loadSignatureFile(const std::filesystem::path& path);
// The same over bytes in memory (a file's content).
LoadedSignatures loadSignatureBytes(Bytes bytes);

// The settings editor's fields, as typed.
struct EditorInput {
    std::string extension;       // "jpg"
    std::string startSignature;  // "0xFF,0xD8,0xFF"
    std::string endSignature;    // may be empty
    std::string sizeOffset;      // decimal texts; unreadable text counts as 0
    std::string sizeBytes;
    std::string headerSize;
    std::string skipSize;
    std::string approxSize;
    bool sizeIncludesHeader = false;
    std::string category;
};

// Hex bytes separated by commas: "89, 50,4E,47", "0x89,,0x50"; empty pieces are skipped,
// a piece that is not hex gives 0, the low 8 bits of each number are kept.
std::vector<uint8_t> parseSignatureText(const std::string& text);

// The blank- or tab-separated words of a line.
std::vector<std::string> splitWords(const std::string& line);

// The record the editor writes for `input` (index left at 0xFF; appendSignatureRecord sets
// it). On a refusal, nullopt and `message` says why ("extention length is zero..",
// "signature length is zero..").
std::optional<SignatureRecord> recordFromEditor(const EditorInput& input, std::string* message = nullptr);

// Appends `record` at the end of the file at `path` (created when missing, never truncated),
// with its index set to the number of whole records already there (low 8 bits). False with
// `error` set when the file cannot be opened or written.
bool appendSignatureRecord(const std::filesystem::path& path, SignatureRecord record, std::string* error = nullptr);

// The types that ship with the program, in table order (ids 0, 1, ...).
const std::vector<SignatureType>& defaultSignatures();
// The same as the bytes of a settings file (what the build writes as the default file).
std::vector<uint8_t> defaultSignatureFileBytes();
// File name of the default settings file beside the executables.
constexpr const char* kDefaultSignatureFileName = "FileSetting.txt";

} // namespace velmora::carve
