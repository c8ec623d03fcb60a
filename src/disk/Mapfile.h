// The rescue map of an imaging run: which byte ranges of the source were copied, are bad, or
// are still to be tried. Read and written in GNU ddrescue's mapfile text, so either tool can
// continue the other's work:
//   # comment lines
//   current_pos  current_status  [current_pass]
//   pos  size  status            (one row per area, contiguous, in order)
// Numbers are C literals (0x hex, leading-0 octal, decimal); we write them in hex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

enum class MapStatus : char {
    NonTried = '?',
    NonTrimmed = '*',
    NonScraped = '/',
    Bad = '-',
    Finished = '+',
};

struct MapArea {
    int64_t pos = 0;
    int64_t size = 0;
    MapStatus status = MapStatus::NonTried;
    int64_t end() const { return pos + size; }
    bool operator==(const MapArea&) const = default;
};

struct MapTotals {
    // Indexed by statusIndex(): non-tried, non-trimmed, non-scraped, bad, finished.
    int64_t bytes[5] = {};
    int64_t areas[5] = {};
    int64_t of(MapStatus s) const { return bytes[statusIndex(s)]; }
    int64_t areasOf(MapStatus s) const { return areas[statusIndex(s)]; }
    static int statusIndex(MapStatus s);
};

class Mapfile {
public:
    // What the run was doing when the map was written: '?' copying, '*' trimming, '/'
    // scraping, '-' retrying, '+' finished ('F' and 'G' are other tools' phases, kept as read).
    int64_t currentPos = 0;
    char currentStatus = '?';
    int currentPass = 1;  // 0: the status line had none

    // An empty map, or one non-tried area over [0, size).
    static Mapfile nonTried(int64_t size);

    // Parses map text. nullopt with `error` ("line N: why") when it is not a valid map.
    static std::optional<Mapfile> parse(std::string_view text, std::string* error = nullptr);
    // The map as text; `comments` become "# " lines at the top.
    std::string format(const std::vector<std::string>& comments = {}) const;

    // Gives [pos, pos + size) the status; areas stay contiguous (a gap this opens at either
    // end is non-tried) and neighbours of equal status are merged. Ignores size <= 0.
    void set(int64_t pos, int64_t size, MapStatus status);

    bool empty() const { return areas_.empty(); }
    int64_t start() const;  // first mapped byte (0 when empty)
    int64_t end() const;    // one past the last mapped byte (0 when empty)
    // Status of the byte at pos; nullopt outside the map.
    std::optional<MapStatus> statusAt(int64_t pos) const;
    // The area holding pos (whole, unclipped); nullopt outside the map.
    std::optional<MapArea> areaAt(int64_t pos) const;
    // The first area of `status` that ends after `from`, clipped to [from, limit); nullopt
    // when there is none before limit.
    std::optional<MapArea> findNext(int64_t from, MapStatus status, int64_t limit) const;
    std::vector<MapArea> areas() const;
    size_t areaCount() const { return areas_.size(); }
    // Bytes and areas of each status within [from, to) (areas cut by the bounds count once).
    MapTotals totals(int64_t from = 0, int64_t to = INT64_MAX) const;

    bool operator==(const Mapfile& o) const {
        return currentPos == o.currentPos && currentStatus == o.currentStatus && currentPass == o.currentPass &&
               areas_ == o.areas_;
    }

private:
    struct Piece {
        int64_t size;
        MapStatus status;
        bool operator==(const Piece&) const = default;
    };
    std::map<int64_t, Piece> areas_;  // by position
};

bool isMapStatus(char c);

// Reads a map file. False with `error` when it cannot be read or is not a valid map.
bool readMapfile(const std::filesystem::path& path, Mapfile& map, std::string& error);
// Its text, the part of reading that differs per platform (MapfileFiles*.cpp). Even a disk
// in ruins has fewer than a few million areas: a file larger than kMaxMapText is not a map.
inline constexpr size_t kMaxMapText = size_t(512) << 20;
bool readMapText(const std::filesystem::path& path, std::string& text, std::string& error);
// Writes the map by a temporary file in the same folder, flushed and renamed over `path`, so
// a crash leaves the old map or the new one, never a torn one.
bool writeMapfile(const std::filesystem::path& path, const Mapfile& map, std::string& error,
                  const std::vector<std::string>& comments = {});

} // namespace velmora
