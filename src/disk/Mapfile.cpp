/*
 * Keeps a rescue map as a std::map from start position to size and status, and converts it to and
 * from mapfile text. set is the one method that changes the areas: it fills a gap it opens at
 * either end, cuts areas straddling its bounds, replaces what lies between and merges equal
 * neighbours, so the areas stay contiguous. Lookups find the area holding a position by
 * upper_bound and one step back. parse builds a map row by row through set, format writes each
 * area back in hex, and readMapfile joins the platform text reader to parse.
 */
#include "disk/Mapfile.h"
#include "disk/PathText.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace velmora {

int MapTotals::statusIndex(MapStatus s) {
    switch (s) {
    case MapStatus::NonTried: return 0;
    case MapStatus::NonTrimmed: return 1;
    case MapStatus::NonScraped: return 2;
    case MapStatus::Bad: return 3;
    case MapStatus::Finished: return 4;
    }
    // Reached only for a value outside the five statuses, which then counts as non-tried.
    return 0;
}

bool isMapStatus(char c) { return c == '?' || c == '*' || c == '/' || c == '-' || c == '+'; }

namespace {

bool isCurrentStatus(char c) { return isMapStatus(c) || c == 'F' || c == 'G'; }

// A non-negative C integer literal: 0x hex, leading-0 octal or decimal, nothing else.
bool parseNumber(std::string_view t, int64_t& out) {
    if (t.empty())
        return false;
    int base = 10;
    // 0x needs a digit after it: a lone 0x falls to the octal branch and fails on the x, while a
    // lone 0 stays decimal.
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        base = 16;
        t.remove_prefix(2);
    } else if (t.size() > 1 && t[0] == '0') {
        base = 8;
        t.remove_prefix(1);
    }
    uint64_t v = 0;
    for (char c : t) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        // Rejects digits above the base, such as the 8 in 08.
        if (d >= base)
            return false;
        // Checks that v * base + d stays within INT64_MAX before computing it; no sign is
        // accepted.
        if (v > (uint64_t(INT64_MAX) - uint64_t(d)) / uint64_t(base))
            return false;
        v = v * uint64_t(base) + uint64_t(d);
    }
    out = int64_t(v);
    return true;
}

// Whitespace-separated tokens of a line, up to a '#' comment.
std::vector<std::string_view> tokens(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            ++i;
        // A '#' ends the line even inside a token, so 0x10#note gives the token 0x10.
        if (i >= line.size() || line[i] == '#')
            break;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r' && line[j] != '#')
            ++j;
        out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

std::string hex(int64_t v) {
    char buf[32];
    // At least eight uppercase hex digits, e.g. 4096 becomes 0x00001000.
    std::snprintf(buf, sizeof buf, "0x%08" PRIX64, uint64_t(v));
    return buf;
}

} // namespace

Mapfile Mapfile::nonTried(int64_t size) {
    Mapfile m;
    // set ignores a size of 0 or less, which gives an empty map.
    m.set(0, size, MapStatus::NonTried);
    return m;
}

int64_t Mapfile::start() const { return areas_.empty() ? 0 : areas_.begin()->first; }

int64_t Mapfile::end() const {
    if (areas_.empty())
        return 0;
    auto last = std::prev(areas_.end());
    return last->first + last->second.size;
}

std::optional<MapArea> Mapfile::areaAt(int64_t pos) const {
    // upper_bound finds the first area starting after pos; only the one before it can hold pos.
    auto it = areas_.upper_bound(pos);
    if (it == areas_.begin())
        return std::nullopt;
    --it;
    if (pos >= it->first + it->second.size)
        return std::nullopt;
    return MapArea{it->first, it->second.size, it->second.status};
}

std::optional<MapStatus> Mapfile::statusAt(int64_t pos) const {
    auto a = areaAt(pos);
    if (!a)
        return std::nullopt;
    return a->status;
}

std::optional<MapArea> Mapfile::findNext(int64_t from, MapStatus status, int64_t limit) const {
    auto it = areas_.upper_bound(from);
    if (it != areas_.begin())
        --it;
    // Starts at the area holding from, or the first area, and stops at the first starting at or
    // after limit. Example: [0,100) finished and [100,300) non-tried, findNext(150, NonTried, 250)
    // gives {150, 100}.
    for (; it != areas_.end() && it->first < limit; ++it) {
        int64_t aEnd = it->first + it->second.size;
        if (it->second.status != status || aEnd <= from)
            continue;
        int64_t s = std::max(it->first, from);
        int64_t e = std::min(aEnd, limit);
        if (s < e)
            return MapArea{s, e - s, status};
    }
    return std::nullopt;
}

std::vector<MapArea> Mapfile::areas() const {
    std::vector<MapArea> out;
    out.reserve(areas_.size());
    for (const auto& [pos, p] : areas_)
        out.push_back({pos, p.size, p.status});
    return out;
}

MapTotals Mapfile::totals(int64_t from, int64_t to) const {
    MapTotals t;
    auto it = areas_.upper_bound(from);
    if (it != areas_.begin())
        --it;
    for (; it != areas_.end() && it->first < to; ++it) {
        int64_t s = std::max(it->first, from);
        int64_t e = std::min(it->first + it->second.size, to);
        // Areas clipped to nothing by the bounds are not counted.
        if (s >= e)
            continue;
        int i = MapTotals::statusIndex(it->second.status);
        t.bytes[i] += e - s;
        t.areas[i] += 1;
    }
    return t;
}

void Mapfile::set(int64_t pos, int64_t size, MapStatus status) {
    int64_t e = 0;
    // A negative position, an empty size or an end past INT64_MAX changes nothing.
    if (size <= 0 || pos < 0 || __builtin_add_overflow(pos, size, &e))
        return;
    if (!areas_.empty()) {
        // Keep the areas contiguous: what a set beyond either end leaves open is non-tried.
        int64_t mapEnd = end(), mapStart = start();
        // Example: on a map of [0,100), set(200, 50, Bad) first adds [100,200) non-tried, then the
        // new area.
        if (pos > mapEnd)
            areas_[mapEnd] = {pos - mapEnd, MapStatus::NonTried};
        if (e < mapStart)
            areas_[e] = {mapStart - e, MapStatus::NonTried};
    }
    // Cut the areas that straddle either bound.
    for (int64_t cut : {pos, e}) {
        auto it = areas_.upper_bound(cut);
        if (it == areas_.begin())
            continue;
        --it;
        int64_t aEnd = it->first + it->second.size;
        // Splits an area that cut falls strictly inside, so the erase below removes only whole
        // areas. Example: [0,100) non-tried with set(40, 20, Finished) becomes [0,40), [40,60),
        // [60,100) before [40,60) is replaced.
        if (it->first < cut && cut < aEnd) {
            it->second.size = cut - it->first;
            areas_[cut] = {aEnd - cut, it->second.status};
        }
    }
    // Removes every area starting in [pos, e), each now lying wholly inside the range.
    areas_.erase(areas_.lower_bound(pos), areas_.lower_bound(e));
    auto it = areas_.emplace(pos, Piece{size, status}).first;
    // Merge with equal neighbours.
    auto next = std::next(it);
    // Only the immediate neighbours are merged, the next one first; if the previous one then
    // absorbs the new area, the new entry is erased.
    if (next != areas_.end() && next->first == e && next->second.status == status) {
        it->second.size += next->second.size;
        areas_.erase(next);
    }
    if (it != areas_.begin()) {
        auto prev = std::prev(it);
        if (prev->first + prev->second.size == pos && prev->second.status == status) {
            prev->second.size += it->second.size;
            areas_.erase(it);
        }
    }
}

std::optional<Mapfile> Mapfile::parse(std::string_view text, std::string* error) {
    // Fills error only when the caller passed one.
    auto fail = [&](size_t line, const std::string& why) -> std::optional<Mapfile> {
        if (error)
            *error = "line " + std::to_string(line) + ": " + why;
        return std::nullopt;
    };
    Mapfile m;
    bool haveStatus = false;
    int64_t expected = -1;  // where the next row must start
    size_t lineNo = 0;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        ++lineNo;
        auto tok = tokens(line);
        if (tok.empty())
            continue;
        // The first line with tokens must be the status line; its position is parsed straight into
        // the map.
        if (!haveStatus) {
            if (tok.size() < 2 || tok.size() > 3 || !parseNumber(tok[0], m.currentPos) || tok[1].size() != 1 ||
                !isCurrentStatus(tok[1][0]))
                return fail(lineNo, "bad or missing status line (current_pos current_status [current_pass])");
            m.currentStatus = tok[1][0];
            m.currentPass = 0;
            if (tok.size() == 3) {
                int64_t pass = 0;
                // A pass must be 1 to 1000000; without one, currentPass stays 0 and format leaves
                // it out again.
                if (!parseNumber(tok[2], pass) || pass < 1 || pass > 1000000)
                    return fail(lineNo, "bad current pass '" + std::string(tok[2]) + "'");
                m.currentPass = int(pass);
            }
            haveStatus = true;
            continue;
        }
        int64_t pos = 0, size = 0, e = 0;
        if (tok.size() != 3 || !parseNumber(tok[0], pos) || !parseNumber(tok[1], size) || tok[2].size() != 1 ||
            !isMapStatus(tok[2][0]))
            return fail(lineNo, "bad row (pos size status)");
        if (size <= 0)
            return fail(lineNo, "an area of size 0");
        if (__builtin_add_overflow(pos, size, &e))
            return fail(lineNo, "an area past the largest position");
        // The first row may start anywhere; each later row must start where the one before ended.
        if (expected >= 0 && pos != expected)
            return fail(lineNo, "areas are not contiguous");
        expected = e;
        // Rows arrive in order, so appending (with merging) keeps this linear.
        m.set(pos, size, MapStatus(tok[2][0]));
    }
    if (!haveStatus)
        return fail(lineNo, "no status line");
    return m;
}

std::string Mapfile::format(const std::vector<std::string>& comments) const {
    std::string out;
    for (const auto& c : comments)
        out += "# " + c + "\n";
    if (currentPass > 0) {
        out += "# current_pos  current_status  current_pass\n";
        out += hex(currentPos) + "     " + currentStatus + "               " + std::to_string(currentPass) + "\n";
    } else {
        out += "# current_pos  current_status\n";
        out += hex(currentPos) + "     " + currentStatus + "\n";
    }
    out += "#      pos        size  status\n";
    // Areas come out in position order, in the same hex form that parse reads.
    for (const auto& [pos, p] : areas_)
        out += hex(pos) + "  " + hex(p.size) + "  " + char(p.status) + "\n";
    return out;
}

bool readMapfile(const std::filesystem::path& path, Mapfile& map, std::string& error) {
    std::string text;
    if (!readMapText(path, text, error))
        return false;
    std::string why;
    auto parsed = Mapfile::parse(text, &why);
    // On failure map keeps its old contents and error names the file.
    if (!parsed) {
        error = utf8Path(path) + ": not a valid map, " + why;
        return false;
    }
    map = std::move(*parsed);
    return true;
}

} // namespace velmora
