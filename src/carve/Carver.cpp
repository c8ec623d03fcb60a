#include "carve/Carver.h"

#include "carve/Formats.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>

namespace velmora::carve {

namespace {

constexpr uint64_t kSector = 512;
// Starts waiting for an end signature are kept this far back at most, and this many per
// type, so a volume full of starts cannot use up memory.
constexpr uint64_t kPendingReach = 4ull << 30;
constexpr size_t kPendingPerType = 16384;

struct Pattern {
    uint8_t length = 0;
    int type = 0;
    uint8_t bytes[kMaxSignatureBytes] = {};

    bool matches(const uint8_t* data, uint64_t available) const {
        if (length > available)
            return false;
        for (uint8_t i = 0; i < length; ++i)
            if (bytes[i] != 0x2A && bytes[i] != data[i])
                return false;
        return true;
    }
};

Pattern makePattern(const std::vector<uint8_t>& signature, int type) {
    Pattern p;
    p.length = uint8_t(std::min(signature.size(), kMaxSignatureBytes));
    p.type = type;
    std::copy_n(signature.begin(), p.length, p.bytes);
    return p;
}

std::string lower(std::string s) {
    for (auto& c : s)
        c = char(std::tolower(uint8_t(c)));
    return s;
}

uint64_t alignUp(uint64_t v) { return (v + kSector - 1) / kSector * kSector; }

} // namespace

std::string CarvedFile::name() const { return std::to_string(matchOffset) + " ." + extension; }

struct Carver::Engine {
    std::vector<Pattern> starts;                  // table order; signatures of 0 or 1 byte never match
    std::vector<Pattern> ends;
    // Start patterns indexed by two fixed bytes at an anchor offset (0 for most; 4 for a
    // signature such as "****ftyp"): a 64 Ki-bit map says at a glance, in L1 cache, whether
    // any pattern could match, so random sectors cost two bit tests.
    struct Group {
        int anchor = 0;
        std::vector<uint64_t> any = std::vector<uint64_t>(1024);
        // (key, pattern index) sorted by key, indexes ascending within a key: a few dozen,
        // looked up only where the map says some pattern may match.
        std::vector<std::pair<uint32_t, uint32_t>> keyed;
    };
    std::vector<Group> groups;
    std::vector<uint32_t> unanchored;             // no two fixed bytes side by side: always tried
    bool endFirst[256] = {};
    std::vector<std::deque<uint64_t>> pending;    // per type id
    size_t pendingCount = 0;

    Engine(const std::vector<SignatureType>& types, size_t typeCount) {
        for (const auto& t : types) {
            if (t.start.size() >= 2)
                starts.push_back(makePattern(t.start, t.id));
            if (t.end.size() >= 2)
                ends.push_back(makePattern(t.end, t.id));
        }
        for (uint32_t i = 0; i < starts.size(); ++i) {
            const Pattern& p = starts[i];
            int anchor = -1;
            for (int k = 0; k + 1 < p.length; ++k)
                if (p.bytes[k] != 0x2A && p.bytes[k + 1] != 0x2A) {
                    anchor = k;
                    break;
                }
            if (anchor < 0) {
                unanchored.push_back(i);
                continue;
            }
            size_t g = 0;
            while (g < groups.size() && groups[g].anchor != anchor)
                ++g;
            if (g == groups.size())
                groups.emplace_back().anchor = anchor;
            uint32_t key = uint32_t(p.bytes[anchor] << 8 | p.bytes[anchor + 1]);
            groups[g].keyed.emplace_back(key, i);
            groups[g].any[key >> 6] |= uint64_t(1) << (key & 63);
        }
        // Sorted by key, table order kept within a key: the first match is the earliest.
        for (Group& g : groups)
            std::stable_sort(g.keyed.begin(), g.keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& p : ends)
            for (int a = 0; a < 256; ++a)
                if (p.bytes[0] == 0x2A || p.bytes[0] == a)
                    endFirst[a] = true;
        pending.resize(typeCount);
    }

    // False when no start pattern can match a whole sector at `data`: two bit tests a group.
    bool mayStart(const uint8_t* data) const {
        if (!unanchored.empty())
            return true;
        for (const Group& g : groups) {
            size_t key = size_t(data[g.anchor] << 8 | data[g.anchor + 1]);
            if (g.any[key >> 6] >> (key & 63) & 1)
                return true;
        }
        return false;
    }

    // The first start pattern (in table order) matching `data`; -1 for none.
    int matchStart(const uint8_t* data, uint64_t available) const {
        uint32_t best = UINT32_MAX;
        for (const Group& g : groups) {
            if (available < uint64_t(g.anchor) + 2)
                continue;
            size_t key = size_t(data[g.anchor] << 8 | data[g.anchor + 1]);
            if (!(g.any[key >> 6] >> (key & 63) & 1))
                continue;
            auto it = std::lower_bound(g.keyed.begin(), g.keyed.end(), std::make_pair(uint32_t(key), uint32_t(0)));
            for (; it != g.keyed.end() && it->first == key && it->second < best; ++it)
                if (starts[it->second].matches(data, available)) {
                    best = it->second;
                    break;
                }
        }
        for (uint32_t i : unanchored)
            if (i < best && starts[i].matches(data, available))
                best = i;
        return best == UINT32_MAX ? -1 : starts[best].type;
    }

    int matchEnd(const uint8_t* data, uint64_t available) const {
        if (!endFirst[data[0]])
            return -1;
        for (const auto& p : ends)
            if (p.matches(data, available))
                return p.type;
        return -1;
    }

    void push(int type, uint64_t at) {
        auto& stack = pending[size_t(type)];
        while (!stack.empty() && (at - stack.front() > kPendingReach || stack.size() >= kPendingPerType)) {
            stack.pop_front();
            --pendingCount;
        }
        stack.push_back(at);
        ++pendingCount;
    }
};

Carver::Carver() = default;
Carver::Carver(std::vector<SignatureType> types) { addTypes(types); }
Carver::~Carver() = default;

void Carver::clearTypes() { types_.clear(); }

void Carver::addTypes(const std::vector<SignatureType>& types) {
    for (auto t : types) {
        t.id = int(types_.size());
        types_.push_back(std::move(t));
    }
}

std::vector<std::pair<std::string, uint64_t>> Carver::categories() const { return counts_; }

uint64_t Carver::categoryCount(const std::string& category) const {
    for (const auto& [c, n] : counts_)
        if (c == category)
            return n;
    return 0;
}

void Carver::clearResults() {
    results_.clear();
    counts_.clear();
}

bool Carver::searched(const SignatureType& t) const {
    if (options_.extensions.empty())
        return true;
    auto asked = [&](const std::string& ext) {
        std::string e = lower(ext);
        return std::any_of(options_.extensions.begin(), options_.extensions.end(),
                           [&](const std::string& x) { return lower(x) == e; });
    };
    if (asked(t.extension))
        return true;
    const auto& more = formatExtensions(t.format);
    return std::any_of(more.begin(), more.end(), asked);
}

void Carver::record(CarvedFile file) {
    if (file.length == 0 || file.length < options_.minimumSize || results_.size() >= kMaxResults)
        return;
    if (!options_.extensions.empty()) {
        std::string ext = lower(file.extension);
        if (std::none_of(options_.extensions.begin(), options_.extensions.end(),
                         [&](const std::string& e) { return lower(e) == ext; }))
            return;
    }
    auto it = std::find_if(counts_.begin(), counts_.end(), [&](const auto& c) { return c.first == file.category; });
    if (it == counts_.end())
        counts_.emplace_back(file.category, 1);
    else
        ++it->second;
    results_.push_back(std::move(file));
    if (onFound_)
        onFound_(results_.back(), results_.size() - 1);
}

CarveSummary Carver::carve(const VolumeView& view, const fs::RunControl& control) {
    clearResults();
    for (const auto& t : types_)
        if (std::none_of(counts_.begin(), counts_.end(), [&](const auto& c) { return c.first == t.category; }))
            counts_.emplace_back(t.category, 0);

    CarveSummary summary;
    // A medium of unknown length gives a view without an end; there is nothing sound to scan.
    if (!view.valid() || view.reader()->length == 0)
        return summary;
    // Only the types asked for are tested and walked.
    std::vector<SignatureType> wanted;
    for (const auto& t : types_)
        if (searched(t))
            wanted.push_back(t);
    Engine engine(wanted, types_.size());
    // With a text type, sectors of text that no signature claims start text files.
    int textType = -1;
    for (const auto& t : wanted)
        if (t.format == Format::Text && textType < 0)
            textType = t.id;
    const bool text = textType >= 0;
    const uint64_t volume = view.length();
    PieceCache cache(view, std::max<size_t>(options_.chunkBytes, kSector));
    const size_t chunk = cache.pieceBytes();
    const uint64_t chunks = volume == 0 ? 0 : (volume - 1) / chunk + 1;
    control.range(0, int64_t(chunks));
    auto stopped = [&] { return control.stopped() || stopRequested.load(std::memory_order_relaxed); };

    auto addFile = [&](const SignatureType& t, uint64_t at, uint64_t length, uint64_t matchAt, bool validated,
                       const std::string& ext = {}, const std::string& category = {}) {
        length = std::min(length, volume - at);
        CarvedFile f;
        f.volumeOffset = at;
        f.length = length;
        f.typeId = t.id;
        f.extension = ext.empty() ? t.extension : ext;
        f.category = category.empty() ? t.category : category;
        f.validated = validated;
        f.matchOffset = matchAt;
        record(std::move(f));
    };

    // End signatures, at every byte of [from, to) (one sector at most): each closes the
    // latest start of its type.
    auto scanEnds = [&](uint64_t from, uint64_t to) {
        for (uint64_t x = from; x < to; ++x) {
            const PieceCache::Piece& p = cache.piece(x);
            const uint8_t* d = p.data + (x - p.at);
            if (!engine.endFirst[*d])
                continue;
            uint8_t joint[kMaxSignatureBytes];
            uint64_t inPiece = p.at + p.length - x;
            uint64_t available = std::min<uint64_t>(volume - x, kMaxSignatureBytes);
            if (inPiece < available) {
                // Straddles two pieces.
                cache.copy(x, joint, size_t(available));
                d = joint;
            }
            int t = engine.matchEnd(d, available);
            if (t < 0)
                continue;
            auto& stack = engine.pending[size_t(t)];
            const SignatureType& T = types_[size_t(t)];
            if (stack.empty() || stack.back() + T.start.size() > x)
                continue;
            uint64_t s = stack.back();
            stack.pop_back();
            --engine.pendingCount;
            uint64_t length = x + T.end.size() - s;
            if (T.approxSize > 0 && uint64_t(T.approxSize) < length)
                length = uint64_t(T.approxSize);
            addFile(T, s, length, x, false);
            if (stopped())
                break;
            if (engine.pendingCount == 0)
                break;
        }
    };

    uint64_t pos = 0;        // next sector to test for a start
    uint64_t endsFrom = 0;   // next byte to test for an end signature
    uint64_t entered = UINT64_MAX;  // piece the main pass is in
    while (pos < volume) {
        const PieceCache::Piece* piece = &cache.piece(pos);
        if (pos / chunk != entered) {
            if (stopped()) {
                summary.stopped = true;
                break;
            }
            entered = pos / chunk;
            control.position(int64_t(entered));
            summary.unreadableBytes += piece->unreadable;
        }
        if (engine.pendingCount == 0) {
            // Whole sectors that start nothing, tested in one run.
            const uint8_t* base = piece->data;
            const uint64_t at = piece->at;
            const uint64_t wholeEnd = at + piece->length / kSector * kSector;
            while (pos < wholeEnd) {
                const uint8_t* d = base + (pos - at);
                if (engine.mayStart(d) || (text && mayBeText(d) && isTextSector(d, kSector)))
                    break;
                pos += kSector;
            }
            if (pos >= piece->at + piece->length)
                continue;  // on with the next piece (a last partial sector is tested below)
        }
        const uint8_t* data = piece->data + (pos - piece->at);
        uint64_t available = piece->at + piece->length - pos;
        uint64_t sectorEnd = std::min(pos + kSector, volume);
        int t = engine.matchStart(data, available);
        uint64_t next = pos + kSector;
        if (t >= 0) {
            const SignatureType& T = types_[size_t(t)];
            uint64_t limit = T.approxSize > 0 ? uint64_t(T.approxSize) : volume - pos;
            if (T.format != Format::None) {
                if (auto w = walkFormat(T.format, cache, pos, limit)) {
                    addFile(T, pos, w->length, pos, true, w->extension, w->category);
                    // Nothing inside a file whose structure was followed starts another.
                    next = alignUp(pos + w->length);
                    endsFrom = std::max(endsFrom, next);
                }
            } else if (!T.end.empty()) {
                engine.push(t, pos);
            } else if (T.sizeBytes >= 1 && T.sizeOffset >= 0) {
                uint8_t field[8] = {};
                uint64_t at = pos + uint64_t(T.sizeOffset);
                size_t width = size_t(std::min(T.sizeBytes, 8));
                if (at < volume && width <= volume - at && cache.copy(at, field, width)) {
                    uint64_t size = 0;
                    for (size_t i = width; i-- > 0;)
                        size = (size << 8) | field[i];
                    if (!T.sizeIncludesHeader && T.headerSize > 0)
                        size = size > UINT64_MAX - uint64_t(T.headerSize) ? UINT64_MAX : size + uint64_t(T.headerSize);
                    if (T.approxSize > 0 && size > uint64_t(T.approxSize))
                        size = uint64_t(T.approxSize);
                    if (size > 0) {
                        addFile(T, pos, size, pos, false);
                        next = alignUp(pos + std::min(size, volume - pos));
                        endsFrom = std::max(endsFrom, next);
                    }
                }
            } else {
                if (T.approxSize > 0)
                    addFile(T, pos, uint64_t(T.approxSize), pos, false);
                if (T.skipSize > int64_t(kSector))
                    next = pos + uint64_t(T.skipSize) / kSector * kSector;
            }
            // The start signature itself is not searched for ends.
            endsFrom = std::max(endsFrom, pos + 1);
        } else if (text && isTextSector(data, std::min<uint64_t>(available, kSector))) {
            // A sector of text that no signature claims starts a text file.
            const SignatureType& T = types_[size_t(textType)];
            uint64_t limit = T.approxSize > 0 ? uint64_t(T.approxSize) : volume - pos;
            if (auto w = walkFormat(Format::Text, cache, pos, limit)) {
                addFile(T, pos, w->length, pos, true, w->extension, w->category);
                next = alignUp(pos + w->length);
                endsFrom = std::max(endsFrom, next);
                t = textType;
            }
        }
        if (engine.pendingCount > 0 && next == pos + kSector) {
            uint64_t from = std::max(endsFrom, pos);
            if (from < sectorEnd)
                scanEnds(from, sectorEnd);
        }
        endsFrom = std::max(endsFrom, sectorEnd);
        pos = next;
        // Polled per piece, and after every find (a found-file callback may ask to stop).
        if ((t >= 0 || engine.pendingCount > 0) && stopped()) {
            summary.stopped = pos < volume;
            break;
        }
    }
    summary.bytesRead = cache.bytesRead();
    summary.bytesScanned = std::min(pos, volume);
    if (!summary.stopped)
        control.position(int64_t(chunks));
    summary.files = results_.size();
    summary.resultsFull = results_.size() >= kMaxResults;
    return summary;
}

} // namespace velmora::carve
