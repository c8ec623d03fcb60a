// Copies a failing source once, carefully, into an image, keeping a map of what was rescued.
// Large reads first; a read error marks its piece and jumps ahead (the jump grows while the
// errors go on); later passes trim the failed pieces from both edges, scrape what is left one
// sector at a time, and retry what is still bad. The map is saved often, after the image's
// bytes are made durable, so a run stopped in any way continues where it left off.
#pragma once

#include "disk/Mapfile.h"
#include "disk/readWriteInterface.h"
#include "host/Host.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace velmora::imaging {

// Where the copy goes: every rescued byte at its offset in the source.
class ImageTarget {
public:
    virtual ~ImageTarget() = default;
    virtual bool write(int64_t offset, const void* data, size_t count) = 0;  // false: lastError
    virtual bool flush() = 0;  // written bytes durable
    int lastError = 0;
};

// A file or block device, written in place: opened without truncation, created 0600 when new
// (an image holds everything the disk held). FileTargetLinux.cpp, FileTargetWindows.cpp.
class FileTarget final : public ImageTarget {
public:
    FileTarget() = default;
    ~FileTarget() override;
    FileTarget(const FileTarget&) = delete;
    FileTarget& operator=(const FileTarget&) = delete;
    bool open(const std::filesystem::path& path);
    bool write(int64_t offset, const void* data, size_t count) override;
    bool flush() override;
    // Grows a regular file to `size` (sparse); never shrinks it.
    bool growTo(uint64_t size);

private:
    void close();
    intptr_t handle_ = -1;  // the file descriptor (Linux) or HANDLE (Windows)
    size_t unflushed_ = 0;
};

// Where the map is kept between saves.
class MapKeeper {
public:
    virtual ~MapKeeper() = default;
    virtual bool save(const Mapfile& map, std::string& error) = 0;
};

class FileMapKeeper final : public MapKeeper {
public:
    FileMapKeeper(std::filesystem::path path, std::vector<std::string> comments)
        : path_(std::move(path)), comments_(std::move(comments)) {}
    bool save(const Mapfile& map, std::string& error) override { return writeMapfile(path_, map, error, comments_); }

private:
    std::filesystem::path path_;
    std::vector<std::string> comments_;
};

struct ImageOptions {
    int64_t sectorSize = 512;    // the unit of trimming, scraping and retries
    int retries = 0;             // passes over what is still bad at the end
    // The reads of the copy passes: large enough for full speed, small enough that a read
    // error leaves little good data for the slow sector-by-sector trimming.
    int64_t clusterSize = 64 << 10;
    int64_t minSkip = 64 << 10;  // first jump after a read error
    int64_t maxSkip = 0;         // largest jump; 0: a hundredth of the source, 64 KiB to 1 GiB
    double saveSeconds = 5.0;    // how often the map is saved
    int64_t sourceOffset = 0;    // where byte 0 of the image lies on the source (one volume)
};

struct ImageStats {
    int64_t size = 0;  // bytes to image
    int64_t rescued = 0, nonTried = 0, nonTrimmed = 0, nonScraped = 0, bad = 0;
    int64_t badAreas = 0;
    int64_t readErrors = 0;          // failed reads in this run
    double rate = 0;                 // bytes per second over the last seconds
    double averageRate = 0;          // bytes rescued per second over the run
    double sinceGoodRead = 0;        // seconds since the last good read
    double elapsed = 0;
    int pass = 1;
    char phase = '?';  // '?' copying, '*' trimming, '/' scraping, '-' retrying, '+' finished
};

struct ImageResult {
    enum class End {
        Finished,     // every pass ran (bad areas may remain: stats.bad)
        Stopped,      // the stop flag
        WriteFailed,  // the image could not be written (a full disk, an I/O error)
        MapFailed,    // the map could not be saved
        SourceLost,   // the source went away (unplugged, its driver gone)
    };
    End end = End::Finished;
    ImageStats stats;
    std::string message;  // why, for the ends other than Finished and Stopped
};

struct ImageControl {
    const std::atomic<bool>* stop = nullptr;
    PauseGate* pause = nullptr;
    ProgressSink* progress = nullptr;  // range 0..size, position rescued + bad, status text
    // Called with the stats and map a few times a second and at the end (drawing the map).
    std::function<void(const ImageStats&, const Mapfile&)> observer;
};

// Images [0, size) of `source` into `target`, continuing `map` (an empty map starts afresh;
// areas past `size` are kept as they are). The map is saved through `keeper` (may be null)
// every few seconds and at the end, always after the target was flushed.
ImageResult runImage(readWriteInterface& source, int64_t size, ImageTarget& target, Mapfile& map, MapKeeper* keeper,
                     const ImageOptions& options, const ImageControl& control);

// A block of the map as drawn: holding a bad byte, else holding a byte still to be read
// (not tried, or failed once and waiting to be trimmed or scraped), else rescued whole.
enum class BlockState : uint8_t { NotTried, Good, Bad };

// [0, size) cut into `count` blocks of (nearly) equal length, fewer when size is smaller;
// bytes past the map's end count as not tried.
std::vector<BlockState> mapBlocks(const Mapfile& map, int64_t size, int count);

// "1.50 GiB", "512 B".
std::string byteText(int64_t bytes);
// One line: phase, rate, rescued, bad, errors, time since the last good read.
std::string statusLine(const ImageStats& stats);

} // namespace velmora::imaging
