// Deleted files whose block maps the driver wiped: found again in the free blocks with the
// carver's signatures and format walkers. A file's first twelve blocks follow each other; the
// rest is mapped by indirect blocks, which the driver frees without clearing, so they are
// recognised by their content (block numbers, then zeros) and followed, whether they sit
// between the data (the ext2 driver) or apart from it (the ext4 driver on ext2 volumes).
// Where no map is left the file is taken as the free blocks after its first one, indirect
// blocks skipped. Folder blocks of deleted folders give the names back; a found file goes
// under a deleted name whose inode's group holds its first block and whose extension is its
// type's, else below ORPHAN_ENTRY in a folder of its category.
#include "carve/Formats.h"
#include "carve/Signature.h"
#include "fs/ext/ext2Class.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace velmora {

using namespace ext;

namespace {

// Free blocks read for carving beyond the groups that hold deleted files.
constexpr uint64_t kOtherGroupsBudget = 1ull << 30;
constexpr size_t kMaxCandidates = 1u << 20;
constexpr size_t kMaxParents = 8; // map blocks with the same first pointer, tried each
constexpr size_t kMaxMapKeys = 4u << 20;
// Names times found files of one folder aligned at most (two tables of this many counts).
constexpr size_t kMaxAlignCells = 4u << 20;

// The runs of a file read back to back, as one stream for a walker. Holes read as zeros.
class RunsReader final : public readWriteInterface {
  public:
    RunsReader(const VolumeView& view, const std::vector<fs::ContentRun>& runs) : view_(view), runs_(runs) {
        length = runs_.empty() ? 0 : runs_.back().fileOffset + runs_.back().length;
    }
    bool open(const std::string&) override { return true; }
    bool seek(uint32_t low, int32_t high, int origin) override {
        int64_t off = int64_t((uint64_t(uint32_t(high)) << 32) | low);
        if (origin != 0 || __builtin_add_overflow(off, baseOffset, &off) || off < 0)
            return false;
        pos_ = uint64_t(off);
        return true;
    }
    using readWriteInterface::seek;
    bool read(void* destination, uint32_t count) override {
        auto* d = static_cast<uint8_t*>(destination);
        std::memset(d, 0, count);
        if (pos_ >= length)
            return count == 0;
        const uint64_t from = pos_, to = std::min<uint64_t>(pos_ + count, length);
        bool ok = to - from == count;
        auto it = std::upper_bound(runs_.begin(), runs_.end(), from,
                                   [](uint64_t v, const fs::ContentRun& r) { return v < r.fileOffset; });
        if (it != runs_.begin())
            --it;
        for (; it != runs_.end() && it->fileOffset < to; ++it) {
            uint64_t lo = std::max(from, it->fileOffset), hi = std::min(to, it->fileOffset + it->length);
            if (lo >= hi || it->hole)
                continue;
            ok &= view_.read(it->volumeOffset + (lo - it->fileOffset), d + (lo - from), size_t(hi - lo));
        }
        pos_ = to;
        return ok;
    }

  private:
    const VolumeView& view_;
    const std::vector<fs::ContentRun>& runs_;
    uint64_t pos_ = 0;
};

std::string lower(std::string s) {
    for (auto& c : s)
        c = char(std::tolower(uint8_t(c)));
    return s;
}

std::string extensionOf(const std::string& name) {
    auto dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? std::string() : lower(name.substr(dot + 1));
}

// The extensions a deleted name may have to be taken for a found file of `type` that its
// walker called `found`.
std::vector<std::string> fittingExtensions(const std::string& found, const carve::SignatureType& type) {
    static const std::pair<const char*, const char*> aliases[] = {
        {"jpeg", "jpg"}, {"jpe", "jpg"}, {"jfif", "jpg"}, {"tiff", "tif"}, {"mpeg", "mpg"}, {"vob", "mpg"},
        {"m4v", "mp4"},  {"oga", "ogg"}, {"text", "txt"}, {"log", "txt"},  {"csv", "txt"},  {"md", "txt"},
    };
    std::string f = lower(found);
    std::vector<std::string> out{f};
    for (const auto& [a, b] : aliases)
        if (f == b)
            out.push_back(a);
    // A walker that kept the type's own extension did not tell the kinds of its format apart.
    if (f == lower(type.extension))
        for (const auto& e : carve::formatExtensions(type.format))
            out.push_back(e);
    return out;
}

bool startMatches(const carve::SignatureType& t, const uint8_t* d, size_t n) {
    if (t.start.size() < 2 || t.start.size() > n)
        return false;
    for (size_t i = 0; i < t.start.size(); ++i)
        if (t.start[i] != 0x2A && t.start[i] != d[i])
            return false;
    return true;
}

// Aligns `names` (in inode order) with `files` (indexes into `carved`, in block order) and
// hands out the pairs every longest alignment makes.
template <typename Name>
void alignPairs(const std::vector<Name>& names, const std::vector<size_t>& files,
                std::vector<ExtCarvedFile>& carved, std::unordered_map<uint32_t, int32_t>& chosen,
                std::vector<uint32_t>& f, std::vector<uint32_t>& g) {
    const size_t n = names.size(), m = files.size();
    if (n == 0 || m == 0 || (n + 1) * (m + 1) > kMaxAlignCells)
        return;
    auto fits = [&](size_t i, size_t j) {
        const ExtCarvedFile& c = carved[files[j]];
        return (names[i].size == 0 || names[i].size == c.size) &&
               std::find(c.fits.begin(), c.fits.end(), names[i].ext) != c.fits.end();
    };
    // f: longest alignment of the first i names and j files; g: of the names from i and the
    // files from j on.
    const size_t w = m + 1;
    f.assign((n + 1) * w, 0);
    g.assign((n + 1) * w, 0);
    for (size_t i = 1; i <= n; ++i)
        for (size_t j = 1; j <= m; ++j)
            f[i * w + j] = fits(i - 1, j - 1) ? f[(i - 1) * w + j - 1] + 1
                                              : std::max(f[(i - 1) * w + j], f[i * w + j - 1]);
    for (size_t i = n; i-- > 0;)
        for (size_t j = m; j-- > 0;)
            g[i * w + j] =
                fits(i, j) ? g[(i + 1) * w + j + 1] + 1 : std::max(g[(i + 1) * w + j], g[i * w + j + 1]);
    const uint32_t longest = f[n * w + m];
    // Pairs on some longest alignment, by their place in it: a place only one pair can take
    // is taken by it in every alignment.
    std::vector<std::pair<size_t, size_t>> at(longest + 1, {SIZE_MAX, SIZE_MAX});
    std::vector<uint32_t> count(longest + 1, 0);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < m; ++j)
            if (fits(i, j) && f[i * w + j] + 1 + g[(i + 1) * w + j + 1] == longest) {
                uint32_t k = f[i * w + j] + 1;
                ++count[k];
                at[k] = {i, j};
            }
    for (uint32_t k = 1; k <= longest; ++k)
        if (count[k] == 1) {
            chosen[names[at[k].first].inode] = int32_t(files[at[k].second]);
            carved[files[at[k].second]].named = true;
        }
}

} // namespace

void ext2Class::carveFreeBlocks(const fs::RunControl& control, bool& stopped) {
    const Superblock& s = *super_;
    carved_.clear();
    // Block maps only, with every bitmap known: extents and clusters are laid out otherwise.
    if (blockBitmap_.empty() || s.bigalloc() || (s.featureIncompat & kIncompatExtents))
        return;
    // Blocks past the medium's end (a damaged block count, a cut image) cannot be read: none
    // starts or holds a found file, and the marks below need no room for them.
    const uint64_t bs = s.blockSize, per = bs / 4, total = std::min<uint64_t>(s.blocksCount, view_.length() / bs);
    auto groupOf = [&](uint64_t block) { return (block - s.firstDataBlock) / s.blocksPerGroup; };
    auto isFree = [&](uint64_t b) {
        return b >= s.firstDataBlock && b < total && groupOf(b) < bitmapKnown_.size() &&
               bitmapKnown_[groupOf(b)] && !(blockBitmap_[b >> 3] & (1u << (b & 7)));
    };
    auto wiped = [&](const ExtInode& n) { return !n.live() && !n.hasMapping && !n.fromJournal; };

    // The groups of deleted inodes whose content the metadata no longer finds.
    std::vector<uint8_t> wanted(groups_.size(), 0);
    bool any = false;
    for (const ExtInode& n : inodes_)
        if (wiped(n) && ((n.mode & 0xF000) == 0x8000 || n.isDirectory())) {
            uint64_t g = (n.number - 1) / s.inodesPerGroup;
            if (g < wanted.size())
                wanted[g] = any = true;
        }
    if (!any)
        return;

    // One pass over the free blocks: map blocks by their first pointer, folder blocks of
    // deleted folders, and blocks that start a file of a known type.
    std::unordered_map<uint32_t, std::vector<uint32_t>> mapBlocksByFirst;
    std::vector<std::pair<uint64_t, uint32_t>> folderBlocks; // block, folder inode
    struct Candidate {
        uint64_t block;
        int type;
    };
    std::vector<Candidate> starts, texts;
    std::vector<carve::SignatureType> types;
    int textType = -1;
    for (const auto& t : carve::defaultSignatures()) {
        if (t.format == carve::Format::None)
            continue;
        if (t.format == carve::Format::Text && textType < 0)
            textType = int(types.size());
        types.push_back(t);
    }
    // Whether a block that begins with zeros (as many as the text test reads) can start
    // anything; a start signature longer than those zeros might still match such a block.
    static const uint8_t kZeros[carve::kMayBeTextBytes] = {};
    static_assert(sizeof(kZeros) % 8 == 0, "tested a word at a time");
    const bool zerosStartNothing =
        bs >= sizeof kZeros && !carve::mayBeText(kZeros) &&
        std::none_of(types.begin(), types.end(), [&](const carve::SignatureType& t) {
            return t.start.size() > sizeof kZeros || startMatches(t, kZeros, sizeof kZeros);
        });
    const std::vector<uint8_t> zeroBlock(size_t(per) * 4, 0);
    auto looksLikeMap = [&](const uint8_t* d, uint64_t self) {
        uint32_t first = le32(d);
        if (first < s.firstDataBlock || first >= total || first == self)
            return false;
        uint64_t k = 0;
        for (; k < per; ++k) {
            uint32_t v = le32(d + 4 * k);
            if (v == 0)
                break;
            if (v < s.firstDataBlock || v >= total || v == self)
                return false;
        }
        // The rest zeros: compared at once, not entry by entry.
        return k == per || std::memcmp(d + 4 * k, zeroBlock.data(), size_t(per - k) * 4) == 0;
    };
    // Blocks a map block points at: a file's later blocks, which start no file of their own
    // unless nothing else claims them.
    std::vector<uint8_t> mapped(size_t((total + 7) / 8), 0), mapBlock(size_t((total + 7) / 8), 0);
    auto bit = [](const std::vector<uint8_t>& bits, uint64_t b) { return (bits[b >> 3] >> (b & 7)) & 1; };
    auto classify = [&](uint64_t block, const uint8_t* d) {
        if (looksLikeMap(d, block)) {
            mapBlock[block >> 3] |= uint8_t(1u << (block & 7));
            if (mapBlocksByFirst.size() < kMaxMapKeys || mapBlocksByFirst.count(le32(d))) {
                auto& list = mapBlocksByFirst[le32(d)];
                if (list.size() < kMaxParents)
                    list.push_back(uint32_t(block));
            }
            for (uint64_t k = 0; k < per && le32(d + 4 * k); ++k) {
                uint32_t v = le32(d + 4 * k);
                mapped[v >> 3] |= uint8_t(1u << (v & 7));
            }
            return;
        }
        // A folder's first block: "." naming a deleted folder, then "..".
        uint32_t self = le32(d);
        if (self && self <= s.inodesCount && le16(d + 4) == 12 && d[6] == 1 && d[8] == '.' && le32(d + 12) &&
            d[18] == 2 && d[20] == '.' && d[21] == '.') {
            if (const ExtInode* n = inode(self); n && n->isDirectory() && wiped(*n))
                folderBlocks.push_back({block, self});
            return;
        }
        if (starts.size() + texts.size() >= kMaxCandidates)
            return;
        // Free space is mostly zeros, which start nothing: passed without testing every type.
        if (zerosStartNothing && zeroWords(d, sizeof kZeros))
            return;
        for (int t = 0; t < int(types.size()); ++t)
            if (t != textType && startMatches(types[size_t(t)], d, size_t(bs))) {
                starts.push_back({block, t});
                return;
            }
        if (textType >= 0 && (startMatches(types[size_t(textType)], d, size_t(bs)) ||
                              (carve::mayBeText(d) && carve::isTextSector(d, std::min<size_t>(bs, 512)))))
            texts.push_back({block, textType});
    };

    // Wanted groups first; the others while the budget lasts.
    std::vector<uint64_t> order;
    for (uint64_t g = 0; g < groups_.size(); ++g)
        if (wanted[g])
            order.push_back(g);
    const size_t wantedCount = order.size();
    for (uint64_t g = 0; g < groups_.size(); ++g)
        if (!wanted[g])
            order.push_back(g);
    control.range(0, int64_t(order.size()));
    std::vector<uint8_t> buf;
    uint64_t otherBytes = 0;
    for (size_t i = 0; i < order.size(); ++i) {
        if (control.stopped()) {
            stopped = true;
            return;
        }
        const uint64_t g = order[i];
        if (!bitmapKnown_[g])
            continue;
        char status[96];
        std::snprintf(status, sizeof status, "searching free blocks of group %llu for deleted files....",
                      (unsigned long long)g);
        control.status(status);
        control.position(int64_t(i + 1));
        const uint64_t first = groupFirstBlock(g), end = std::min<uint64_t>(first + s.blocksPerGroup, total);
        // Inside a group whose bitmap is known, on the medium, a block is free by its bit alone.
        auto freeHere = [&](uint64_t b) { return !(blockBitmap_[b >> 3] & (1u << (b & 7))); };
        for (uint64_t b = first; b < end;) {
            if (b % 8 == 0 && b + 8 <= end && blockBitmap_[b >> 3] == 0xFF) {
                b += 8;  // eight blocks in use
                continue;
            }
            if (!freeHere(b)) {
                ++b;
                continue;
            }
            uint64_t n = 1;
            while (b + n < end && n < kReadPieceBytes / bs && freeHere(b + n))
                ++n;
            if (i >= wantedCount) {
                if (otherBytes + n * bs > kOtherGroupsBudget)
                    break;
                otherBytes += n * bs;
            }
            // What cannot be read is zeros, which look like nothing.
            buf.resize(size_t(n * bs));
            view_.read(b * bs, buf.data(), buf.size());
            for (uint64_t k = 0; k < n; ++k)
                classify(b + k, buf.data() + k * bs);
            b += n;
        }
        if (i >= wantedCount && otherBytes >= kOtherGroupsBudget)
            break;
    }

    // Names of the deleted folders' files.
    std::vector<uint8_t> block(bs);
    for (const auto& [b, self] : folderBlocks) {
        ExtInode* dir = findInode(self);
        if (dir && view_.read(b * bs, block.data(), block.size()))
            addDirEntries(*dir, decodeDirBlock(block, s.typedEntries(), s.inodesCount), true);
    }

    std::vector<uint8_t> claimed(size_t((total + 7) / 8), 0);
    auto isClaimed = [&](uint64_t b) { return claimed[b >> 3] & (1u << (b & 7)); };
    auto claim = [&](uint64_t b) { claimed[b >> 3] |= uint8_t(1u << (b & 7)); };
    auto usable = [&](uint64_t b) { return isFree(b) && !isClaimed(b); };
    std::vector<uint8_t> mapBuf(bs);
    auto readMap = [&](uint64_t b, std::vector<uint32_t>& out) {
        out.clear();
        if (!usable(b) || !view_.read(b * bs, mapBuf.data(), mapBuf.size()) ||
            !looksLikeMap(mapBuf.data(), b))
            return false;
        for (uint64_t k = 0; k < per && le32(mapBuf.data() + 4 * k); ++k)
            out.push_back(le32(mapBuf.data() + 4 * k));
        return true;
    };
    // The map block of `level` (1 single, 2 double, 3 triple indirect) whose first data block
    // follows data block `z`: right after it, or after the map blocks placed between.
    auto mapAfter = [&](uint64_t z, int level) -> uint64_t {
        for (uint64_t d = z + 1; d <= z + 1 + uint64_t(level); ++d) {
            auto it = mapBlocksByFirst.find(uint32_t(d));
            if (d >= total || it == mapBlocksByFirst.end())
                continue;
            for (uint32_t m : it->second) {
                uint64_t cur = m;
                bool found = usable(cur);
                for (int l = 1; l < level && found; ++l) {
                    auto up = mapBlocksByFirst.find(uint32_t(cur));
                    found = false;
                    if (up != mapBlocksByFirst.end())
                        for (uint32_t p : up->second)
                            if (usable(p)) {
                                cur = p;
                                found = true;
                                break;
                            }
                }
                if (found)
                    return cur;
            }
        }
        return 0;
    };
    // The last data block a map block of `level` maps; 0 when it is not whole.
    std::vector<uint32_t> entries;
    auto lastData = [&](uint64_t m, int level) -> uint64_t {
        for (int l = level; l >= 1; --l) {
            if (!readMap(m, entries) || entries.size() != per)
                return 0;
            m = entries.back();
        }
        return m;
    };
    auto put32 = [](uint8_t* p, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            p[i] = uint8_t(v >> (8 * i));
    };

    // The file's blocks as the driver mapped them, up to `capBytes`.
    uint8_t lastMaps[12] = {};
    auto mappedStream = [&](uint64_t b0, uint64_t capBytes) {
        Inode ino;
        ino.mode = 0x8000;
        uint64_t z = 0;
        int direct = 0;
        for (; direct < 12 && usable(b0 + uint64_t(direct)); ++direct) {
            z = b0 + uint64_t(direct);
            put32(ino.block + 4 * direct, uint32_t(z));
        }
        std::memset(lastMaps, 0, sizeof lastMaps);
        if (direct == 12) {
            for (int level = 1; level <= 3 && z; ++level) {
                uint64_t m = mapAfter(z, level);
                if (!m)
                    break;
                put32(ino.block + 4 * (11 + level), uint32_t(m));
                put32(lastMaps + 4 * (level - 1), uint32_t(m));
                z = lastData(m, level);
            }
        }
        return mapInode(ino, capBytes, Snapshot{}).runs;
    };
    // Without a map: the free blocks from the first one on, map blocks left out.
    auto freeStream = [&](uint64_t b0, uint64_t capBytes) {
        std::vector<fs::ContentRun> runs;
        uint64_t have = 0;
        for (uint64_t b = b0; b < total && have < capBytes; ++b) {
            if (!usable(b) || bit(mapBlock, b))
                continue;
            if (!runs.empty() && runs.back().volumeOffset + runs.back().length == b * bs)
                runs.back().length += bs;
            else
                runs.push_back({have, bs, b * bs, false});
            have += bs;
        }
        return runs;
    };
    // Whole blocks of the first `length` bytes of `runs`, when every one is still free.
    auto take = [&](const std::vector<fs::ContentRun>& runs, uint64_t length, ExtCarvedFile& f) {
        f.runs.clear();
        for (const fs::ContentRun& r : runs) {
            if (r.fileOffset >= length)
                break;
            fs::ContentRun c = r;
            c.length = std::min(c.length, length - c.fileOffset);
            if (!c.hole)
                for (uint64_t b = c.volumeOffset / bs; b <= (c.volumeOffset + c.length - 1) / bs; ++b)
                    if (!usable(b))
                        return false;
            f.runs.push_back(c);
        }
        return !f.runs.empty();
    };

    auto tryStart = [&](const Candidate& c) {
        if (!usable(c.block))
            return;
        const carve::SignatureType& t = types[size_t(c.type)];
        const uint64_t cap = t.approxSize > 0 ? uint64_t(t.approxSize) : total * bs;
        for (int way = 0; way < 2; ++way) {
            std::vector<fs::ContentRun> runs =
                way == 0 ? mappedStream(c.block, cap) : freeStream(c.block, cap);
            if (runs.empty())
                continue;
            RunsReader reader(view_, runs);
            VolumeView stream(reader, 0, reader.length);
            // Small pieces, and none larger than the stream: most candidates are a few blocks
            // (a text ends at its first zero), and two large pieces, made and filled for each,
            // cost more than the walk.
            carve::PieceCache cache(stream, size_t(std::min<uint64_t>(kReadPieceBytes, reader.length)), 2);
            auto w = carve::walkFormat(t.format, cache, 0, std::min<uint64_t>(cap, reader.length));
            if (!w || w->length == 0)
                continue;
            // Text ends at the first byte that is not text: one must have been seen.
            if (t.format == carve::Format::Text && w->length >= reader.length)
                continue;
            ExtCarvedFile f;
            if (!take(runs, w->length, f))
                continue;
            f.size = w->length;
            f.firstBlock = c.block;
            f.extension = w->extension.empty() ? t.extension : w->extension;
            f.category = w->category.empty() ? t.category : w->category;
            f.fits = fittingExtensions(f.extension, t);
            if (way == 0)
                for (int i = 12; i < 15; ++i) // the map blocks that led there
                    if (uint32_t m = le32(lastMaps + 4 * (i - 12)))
                        claim(m);
            for (const fs::ContentRun& r : f.runs)
                if (!r.hole)
                    for (uint64_t b = r.volumeOffset / bs; b <= (r.volumeOffset + r.length - 1) / bs; ++b)
                        claim(b);
            carved_.push_back(std::move(f));
            return;
        }
    };
    const size_t all = starts.size() + texts.size();
    control.range(0, int64_t(all));
    size_t done = 0;
    // Files of a known format first: a text candidate may be a piece of one of them. Blocks
    // no map block points at before those one does.
    for (auto* list : {&starts, &texts})
        std::stable_partition(list->begin(), list->end(),
                              [&](const Candidate& c) { return !bit(mapped, c.block); });
    for (const auto* list : {&starts, &texts})
        for (const Candidate& c : *list) {
            if ((done & 255) == 0) {
                if (control.stopped()) {
                    stopped = true;
                    return;
                }
                control.position(int64_t(done));
            }
            ++done;
            tryStart(c);
        }
    control.position(int64_t(all));
}

// A found file goes under a deleted name when the name's extension is the file's type's, the
// size the inode kept, where it kept one, is the file's, and the order agrees: the driver
// gives a folder's files their inodes and their first blocks in the order it makes them (the
// ext2 driver in the inode's group; the ext4 driver, which serves ext2 volumes today, from a
// per-CPU reserve in whatever group that lies, so the group is no evidence there). A folder's
// names by inode number and each chain of found files by first block are aligned as the
// longest sequence that pairs fitting types in both orders; only pairs that every such
// alignment makes are taken, so where two names could have a file neither gets it.
void ext2Class::nameCarvedFiles() {
    if (carved_.empty())
        return;
    struct Name {
        uint32_t inode;
        uint64_t size;
        std::string ext;
    };
    std::map<uint32_t, std::vector<Name>> folders; // parent folder -> names
    std::unordered_set<uint32_t> seen;
    for (const ExtEntry& e : entries_) {
        const ExtInode* n = inode(e.index);
        if (e.staleInode || !n || (n->mode & 0xF000) != 0x8000 || n->live() || n->hasMapping ||
            n->fromJournal)
            continue;
        std::string ext = extensionOf(e.name);
        if (ext.empty() || !seen.insert(n->number).second)
            continue;
        folders[e.parent].push_back({n->number, n->size, ext});
    }
    std::vector<size_t> order(carved_.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return carved_[a].firstBlock < carved_[b].firstBlock; });
    // Files whose first block follows a block of the file before (by first block) were made
    // one after the other from one reserve: their order is certain. Where that chain breaks,
    // the next file may come from another CPU's reserve, made before or after: each chain is
    // aligned on its own.
    const uint64_t bs = super_->blockSize;
    std::vector<std::vector<size_t>> chains;
    for (size_t k = 0; k < order.size(); ++k) {
        bool follows = false;
        if (k > 0)
            for (const fs::ContentRun& r : carved_[order[k - 1]].runs)
                if (!r.hole && (r.volumeOffset + r.length + bs - 1) / bs == carved_[order[k]].firstBlock)
                    follows = true;
        if (!follows)
            chains.emplace_back();
        chains.back().push_back(order[k]);
    }
    std::unordered_map<uint32_t, int32_t> chosen; // inode -> carved file
    std::vector<uint32_t> f, g;
    for (auto& [parent, names] : folders) {
        std::sort(names.begin(), names.end(), [](const Name& a, const Name& b) { return a.inode < b.inode; });
        for (const auto& chain : chains) {
            std::vector<size_t> files;
            for (size_t i : chain)
                if (!carved_[i].named)
                    files.push_back(i);
            std::vector<Name> open;
            for (const Name& nm : names)
                if (!chosen.count(nm.inode))
                    open.push_back(nm);
            alignPairs(open, files, carved_, chosen, f, g);
        }
    }
    for (ExtEntry& e : entries_)
        if (auto it = chosen.find(e.index); it != chosen.end() && !e.staleInode)
            e.carved = it->second;
}

// Found files no name was given go below ORPHAN_ENTRY, one folder per category, named by
// their byte offset on the volume as carved files are.
void ext2Class::addCarvedOrphans() {
    std::vector<size_t> order;
    for (size_t i = 0; i < carved_.size(); ++i)
        if (!carved_[i].named)
            order.push_back(i);
    if (order.empty())
        return;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return carved_[a].firstBlock < carved_[b].firstBlock; });
    if (orphanRef_ < 0) {
        ExtEntry folder;
        folder.name = kOrphanFolder;
        orphanRef_ = int64_t(entries_.size());
        entries_.push_back(folder);
    }
    // Appended after what the folder holds already.
    int64_t tail = -1;
    for (int64_t c = orphanFirst_, guard = 0; c >= 0 && guard <= int64_t(entries_.size());
         c = entries_[size_t(c)].nextSibling, ++guard)
        tail = c;
    auto append = [&](int64_t& first, int64_t& last, int64_t ref) {
        if (last < 0)
            first = ref;
        else
            entries_[size_t(last)].nextSibling = ref;
        last = ref;
    };
    struct Folder {
        int64_t ref;
        int64_t last = -1;
    };
    std::map<std::string, Folder> folders;
    for (size_t i : order) {
        const ExtCarvedFile& f = carved_[i];
        auto it = folders.find(f.category);
        if (it == folders.end()) {
            ExtEntry folder;
            folder.name = f.category.empty() ? std::string("Other") : f.category;
            folder.madeFolder = true;
            folder.fileType = 2;
            int64_t ref = int64_t(entries_.size());
            entries_.push_back(folder);
            append(orphanFirst_, tail, ref);
            it = folders.emplace(f.category, Folder{ref}).first;
        }
        ExtEntry e;
        e.name = std::to_string(f.firstBlock * super_->blockSize) + " ." + f.extension;
        e.fileType = 1;
        e.deleted = true;
        e.carved = int32_t(i);
        int64_t ref = int64_t(entries_.size());
        entries_.push_back(e);
        append(entries_[size_t(it->second.ref)].madeFirst, it->second.last, ref);
    }
}

std::optional<fs::ContentLayout> ext2Class::carvedLayout(const ExtEntry& e) const {
    if (e.carved < 0 || size_t(e.carved) >= carved_.size())
        return std::nullopt;
    const ExtCarvedFile& f = carved_[size_t(e.carved)];
    fs::ContentLayout layout;
    layout.size = f.size;
    layout.validBytes = f.size;
    layout.runs = f.runs;
    return layout;
}

} // namespace velmora
