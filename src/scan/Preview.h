// What the preview of a found file shows, read into memory only: a file's first bytes through
// its parser (or a carved file's bytes from the volume), bounded, and the tests that decide
// between a text view (with its encoding) and a hex view.
#pragma once

#include "disk/VolumeView.h"
#include "fs/common/VolumeParser.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::scan {

constexpr uint64_t kPreviewPictureBytes = uint64_t(64) << 20;
constexpr uint64_t kPreviewTextBytes = uint64_t(64) << 10;
constexpr uint64_t kPreviewHexBytes = uint64_t(4) << 10;

struct PreviewBytes {
    std::vector<uint8_t> data; // the file's first bytes, at most the limit asked for
    uint64_t fileSize = 0;
    uint64_t unreadableBytes = 0; // of data, read as zeros because the volume failed there
    bool stopped = false;         // the stop flag ended the read; data is incomplete
    std::string error;            // why nothing could be read
};

// The first `limit` bytes of a file, written by its parser's saveFile into an anonymous memory
// file sealed at `limit`: nothing reaches a disk, and no parser can make it hold more.
PreviewBytes readEntryPreview(fs::VolumeParser& parser, fs::EntryRef entry, uint64_t fileSize, uint64_t limit,
                              const fs::RunControl& control);

// The first `limit` bytes of [offset, offset + length) of a volume (a carved file); sectors
// that cannot be read are zeros, counted.
PreviewBytes readRangePreview(const VolumeView& view, uint64_t offset, uint64_t length, uint64_t limit,
                              const fs::RunControl& control);

enum class TextEncoding { NotText, Utf8, Utf16LE, Utf16BE, Latin1 };

struct TextGuess {
    TextEncoding encoding = TextEncoding::NotText;
    size_t bomBytes = 0; // a byte order mark to skip
};

// Whether bytes read as text, and how: a byte order mark decides; else valid UTF-8 (a
// character cut by the preview's end allowed), UTF-16 when every other byte is zero, Latin-1
// when no NUL appears. Text has (almost) no control characters but tab, line ends and form feed.
TextGuess guessText(const uint8_t* data, size_t size);

// 16 bytes a line: "00000000  48 65 6c 6c 6f 0a ...  |Hello.|".
std::string hexDump(const uint8_t* data, size_t size);

} // namespace velmora::scan
