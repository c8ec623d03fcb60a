#include "FuzzHarness.h"

#include <algorithm>

#include "disk/MemoryReadSeek.h"
#include "disk/VolumeView.h"
#include "fs/common/TreeWalk.h"
#include "fs/registry/ParserRegistry.h"
#include "partition/Partition.h"
#include "scan/RecycleNames.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>

namespace velmora::fuzz {
namespace {

// Bounds of one run, so that a slow input is a finding of the parser, not of the harness:
// entries visited, and files larger than this are described but not written.
constexpr uint64_t kMaxEntries = 200000;
constexpr uint64_t kMaxSavedFile = 64ull << 20;

std::vector<uint8_t> loadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        std::fprintf(stderr, "fuzz: cannot read base image %s (run fuzz/make-bases.sh)\n", path.c_str());
        std::abort();
    }
    // In one read: byte by byte, the instrumented stream would take longer than many inputs.
    std::vector<uint8_t> bytes(size_t(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    return bytes;
}

std::vector<std::unique_ptr<MemoryReadSeek>>& bases() {
    static std::vector<std::unique_ptr<MemoryReadSeek>> all = [] {
        std::vector<std::unique_ptr<MemoryReadSeek>> v;
        for (const auto& b : target().bases)
            v.push_back(std::make_unique<MemoryReadSeek>(loadFile(baseFolder() + "/" + b)));
        return v;
    }();
    return all;
}

int discardFd() {
    static int fd = [] {
        int f = memfd_create("velmora-fuzz-out", 0);
        if (f < 0) {
            std::perror("memfd_create");
            std::abort();
        }
        return f;
    }();
    return fd;
}

// Fuzzing saves into /dev/null: what is tested is the parser's reading, and a memory file's
// pages would cost more than the parse. Listings save into the memory file, whose size they
// show (a size /dev/null cannot take).
int nullFd() {
    static int fd = [] {
        int f = ::open("/dev/null", O_WRONLY);
        if (f < 0) {
            std::perror("/dev/null");
            std::abort();
        }
        return f;
    }();
    return fd;
}

// Applies the patches of `data` to `image` and remembers the bytes they replaced. Input: a
// selector byte (which base), then records of a 4-byte little-endian offset, a length byte
// and that many bytes; offsets wrap at the image's size.
struct Patcher {
    MemoryReadSeek* reader = nullptr;
    std::vector<std::pair<size_t, std::vector<uint8_t>>> undo;

    ~Patcher() {
        for (auto it = undo.rbegin(); it != undo.rend(); ++it)
            std::memcpy(reader->data.data() + it->first, it->second.data(), it->second.size());
    }
};

// The selector byte also picks the recovery mode (standard, advanced, deep, where the parser has
// it) and which found position an advanced scan takes; `choice` receives what is left of it.
MemoryReadSeek* pickAndPatch(const uint8_t* data, size_t size, Patcher& patcher, std::unique_ptr<MemoryReadSeek>& own,
                             unsigned* choice = nullptr) {
    if (choice)
        *choice = 0;
    if (size >= 4 && std::memcmp(data, "IMG", 4) == 0) {
        own = std::make_unique<MemoryReadSeek>(std::vector<uint8_t>(data + 4, data + size));
        return own.get();
    }
    auto& all = bases();
    size_t at = 0;
    MemoryReadSeek* r = all[size > 0 ? data[at] % all.size() : 0].get();
    if (size > 0 && choice)
        *choice = data[at] / unsigned(all.size());
    at += size > 0 ? 1 : 0;
    patcher.reader = r;
    size_t n = r->data.size();
    if (n == 0)
        return r;
    while (at + 5 <= size) {
        uint32_t off = uint32_t(data[at]) | uint32_t(data[at + 1]) << 8 | uint32_t(data[at + 2]) << 16 |
                       uint32_t(data[at + 3]) << 24;
        size_t len = data[at + 4];
        at += 5;
        len = std::min(len, size - at);
        size_t pos = off % n;
        len = std::min(len, n - pos);
        if (len == 0)
            continue;
        patcher.undo.emplace_back(pos, std::vector<uint8_t>(r->data.begin() + long(pos), r->data.begin() + long(pos + len)));
        std::memcpy(r->data.data() + pos, data + at, len);
        at += len;
    }
    return r;
}

void runParser(MemoryReadSeek& reader, const fs::ParserKind& kind, unsigned choice, std::ostream* listing) {
    VolumeView view(reader, 0, 0);
    fs::ScanRequest request;
    const std::vector<int>& modes = target().modes;
    auto mode = fs::RecoveryMode(modes[choice % modes.size()]);
    if (kind.scans(mode))
        request.mode = mode;
    choice /= unsigned(modes.size());
    auto parser = kind.create(view, request);
    if (!parser)
        return;
    std::atomic<bool> stop{false};
    fs::RunControl control;
    control.stop = &stop;
    if (request.mode == fs::RecoveryMode::Advanced) {
        // As the options page does: search, then scan through one of the found positions.
        if (auto found = parser->findCandidates(3, control)) {
            if (!found->positions.empty())
                request.candidate = int(choice % found->positions.size());
            if (!found->heaps.empty())
                request.heap = int(choice / 2 % found->heaps.size());
            if (!found->clusterChoices.empty())
                request.clusterBytesOverride = found->clusterChoices[choice / 4 % found->clusterChoices.size()].clusterBytes;
            if (listing)
                *listing << "candidates " << found->positions.size() << " " << found->heaps.size() << "\n";
        }
    }
    if (listing && request.mode != fs::RecoveryMode::Standard)
        *listing << "mode " << int(request.mode) << "\n";
    fs::ScanOutcome outcome = fs::scanSafely(*parser, request, control);
    if (listing)
        *listing << "scan " << int(outcome.kind) << "\n";
    if (!outcome.read())
        return;
    int fd = listing ? discardFd() : nullFd();
    uint64_t seen = 0;
    fs::walkTree(*parser, [&](const fs::WalkItem& item) {
        const auto& d = item.description;
        if (!d.directory && d.size <= kMaxSavedFile) {
            if (!listing || (ftruncate(fd, 0) == 0 && lseek(fd, 0, SEEK_SET) == 0)) {
                fs::SaveOutcome saved = parser->saveFile(fd, item.ref, control);
                if (listing)
                    *listing << (d.deleted ? "D " : "  ") << "f " << d.size << " " << (saved.ok ? saved.bytes : 0)
                             << " " << fs::joinPath(item.path) << "\n";
            }
        } else if (listing) {
            *listing << (d.deleted ? "D " : "  ") << (d.directory ? "d " : "f ") << d.size << " - "
                     << fs::joinPath(item.path) << "\n";
        }
        // Browsing asks for children of every folder too, not only through the walk.
        if (d.directory)
            (void)parser->children(item.ref);
        (void)parser->contentLayout(item.ref);
        return ++seen < kMaxEntries;
    });
}

// What opening a found volume does: its view, and its first sector read through it.
void openVolume(MemoryReadSeek& reader, const VolumeInfo& v) {
    VolumeView view = volumeView(reader, v);
    uint8_t first[512];
    (void)view.read(0, first, sizeof first);
}

void runPartitions(MemoryReadSeek& reader, unsigned choice, std::ostream* listing) {
    for (bool gpt : {false, true}) {
        int result = 0;
        auto volumes = Partition::listVolumes(reader, gpt, nullptr, &result);
        if (listing) {
            *listing << (gpt ? "gpt" : "mbr") << " result " << result << "\n";
            for (const auto& v : volumes)
                *listing << "  " << v.startSector << " " << v.fsName << " " << v.sizeText << "\n";
        }
        // A parser picked by each volume's name must cope with whatever the table claims, and
        // the volume's view (a backup boot sector standing in for a damaged one) with its place.
        for (const auto& v : volumes) {
            (void)fs::findParserKind(v.fsName);
            openVolume(reader, v);
        }
    }
    (void)Partition::hasProtectiveMbrOnly(reader);
    // The sector search for lost volumes, backups included, over the whole damaged disk.
    // The selector's remaining bits choose whether a found volume's range is passed over
    // (tested only where tools start volumes) or searched sector by sector.
    Partition::AdvanceOptions advance;
    advance.keepVolumeSize = (choice & 1) == 0;
    for (const auto& v : Partition::advanceVolumes(reader, advance)) {
        if (listing)
            *listing << "  advance " << v.startSector << " " << v.fsName << " " << v.sizeBytes << "\n";
        openVolume(reader, v);
    }
    // Recycle-bin index files are small records at the start of a file: the damaged disk's
    // first bytes stand in for one.
    if (!reader.data.empty())
        (void)scan::formerNameFromIndex(reader.data.data(), std::min<size_t>(reader.data.size(), scan::kMaxIndexBytes));
    for (int64_t s : {int64_t(0), int64_t(1), int64_t(2048)}) {
        Partition p;
        (void)p.isExFatAt(reader, s);
        (void)p.isHfsPlusAt(reader, s);
        (void)fs::detectParserKind(reader, s);
    }
}

} // namespace

std::string baseFolder() {
    if (const char* e = std::getenv("VELMORA_FUZZ_BASES"); e && *e)
        return e;
    return VELMORA_FUZZ_BASES_DEFAULT;
}

void runInput(const uint8_t* data, size_t size, std::ostream* listing) {
    Patcher patcher;
    std::unique_ptr<MemoryReadSeek> own;
    unsigned choice = 0;
    MemoryReadSeek* reader = pickAndPatch(data, size, patcher, own, &choice);
    reader->baseOffset = 0;
    reader->open("");
    const Target& t = target();
    if (t.fsName.empty()) {
        runPartitions(*reader, choice, listing);
        return;
    }
    const fs::ParserKind* kind = fs::findParserKind(t.fsName);
    if (!kind) {
        std::fprintf(stderr, "fuzz: no parser for %s\n", t.fsName.c_str());
        std::abort();
    }
    runParser(*reader, *kind, choice, listing);
}

std::vector<uint8_t> imageFor(const uint8_t* data, size_t size) {
    Patcher patcher;
    std::unique_ptr<MemoryReadSeek> own;
    MemoryReadSeek* reader = pickAndPatch(data, size, patcher, own);
    return reader->data;
}

} // namespace velmora::fuzz
