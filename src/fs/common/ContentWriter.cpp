// The one content writer of every file system that stores content as runs.
#include "fs/common/VolumeParser.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace velmora::fs {

namespace {

constexpr uint64_t kPieceBytes = 1u << 20;
// The pieces a save reads until it has read kPieceBytes; kPieceBytes after that. The many small
// files hold and read little, in a buffer the allocator keeps at hand (a larger one some
// allocators map and unmap for each file).
constexpr uint64_t kFirstPieceBytes = 64u << 10;
// Unreadable pieces are read again in units this small, so a bad sector costs only itself.
constexpr uint64_t kRetryBytes = 512;

// Reads `n` bytes at `at` of the view into `buf`; what cannot be read becomes zeros, counted.
void readPiece(const VolumeView& view, uint64_t at, uint8_t* buf, uint64_t n, uint64_t& unreadable) {
    if (view.read(at, buf, size_t(n)))
        return;
    for (uint64_t k = 0; k < n; k += kRetryBytes) {
        uint64_t m = std::min(kRetryBytes, n - k);
        if (!view.read(at + k, buf + k, size_t(m))) {
            std::memset(buf + k, 0, size_t(m));
            unreadable += m;
        }
    }
}

} // namespace

SaveOutcome VolumeParser::saveFile(int fd, EntryRef entry, const RunControl& control) {
    auto layout = contentLayout(entry);
    if (!layout) {
        SaveOutcome r;
        r.error = "not a file";
        return r;
    }
    return writeContent(fd, view(), *layout, withStop(control, stopRequested));
}

ScanOutcome scanSafely(VolumeParser& parser, const ScanRequest& request, const RunControl& control) {
    try {
        return parser.scan(request, control);
    } catch (const std::bad_alloc&) {
        return ScanOutcome::aborted("Not enough memory to scan this volume: its metadata is too large or damaged.");
    } catch (const std::length_error&) {
        return ScanOutcome::aborted("Not enough memory to scan this volume: its metadata is too large or damaged.");
    }
}

RunControl withStop(const RunControl& control, std::atomic<bool>& fallback) {
    RunControl c = control;
    if (!c.stop)
        c.stop = &fallback;
    return c;
}

SaveOutcome writeContent(int fd, const VolumeView& view, const ContentLayout& layout, const RunControl& control) {
    SaveOutcome result;
    result.unreadableBytes = layout.outsideBytes;
    const uint64_t valid = std::min(layout.validBytes, layout.size);
    std::unique_ptr<uint8_t[]> buf;
    uint64_t held = 0, piece = kFirstPieceBytes, saved = 0;
    uint64_t nextFree = 0;  // runs must ascend; an overlapping run is cut to what is new
    for (const ContentRun& run : layout.runs) {
        if (control.stopped()) {
            result.error = "stopped";
            return result;
        }
        uint64_t from = std::max(run.fileOffset, nextFree);
        uint64_t end = run.fileOffset + std::min(run.length, UINT64_MAX - run.fileOffset);
        end = std::min(end, valid);
        if (from >= end)
            continue;
        nextFree = end;
        if (run.hole)
            continue;  // zeros without writing them
        uint64_t volumeAt = run.volumeOffset + (from - run.fileOffset);
        if (volumeAt < run.volumeOffset) {
            result.unreadableBytes += end - from;
            continue;
        }
        uint64_t total = end - from;
        // Bytes at or past the medium's end cannot be read: zeros, counted, and left to the
        // file's final size rather than read again sector by sector and written (a damaged
        // size or block address can put tens of megabytes there).
        const uint64_t mediumEnd = view.length();
        const uint64_t readable = volumeAt < mediumEnd ? std::min(total, mediumEnd - volumeAt) : 0;
        result.unreadableBytes += total - readable;
        total = readable;
        for (uint64_t done = 0; done < total;) {
            uint64_t n = std::min<uint64_t>(piece, total - done);
            if (n > held) {
                try {
                    buf.reset(new uint8_t[size_t(n)]);
                } catch (const std::bad_alloc&) {
                    result.error = "out of memory";
                    return result;
                }
                held = n;
            }
            saved += n;
            if (saved >= kPieceBytes)
                piece = kPieceBytes;
            readPiece(view, volumeAt + done, buf.get(), n, result.unreadableBytes);
            if (!writeAllAt(fd, buf.get(), size_t(n), from + done)) {
                result.error = std::string("write failed: ") + std::strerror(errno);
                return result;
            }
            done += n;
            control.gate();
            if (control.stopped()) {
                result.error = "stopped";
                return result;
            }
        }
    }
    if (::ftruncate(fd, off_t(layout.size)) != 0) {
        result.error = std::string("cannot set the size: ") + std::strerror(errno);
        return result;
    }
    result.bytes = layout.size;
    result.ok = true;
    return result;
}

} // namespace velmora::fs
