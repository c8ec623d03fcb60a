// The carving engine over the input as a volume: the shipped types with their format walkers,
// plus types with end signatures and size fields, read in small chunks so that signatures
// straddle them; and every format walker from the input's first byte.
#include "RawTarget.h"

#include "carve/Carver.h"
#include "carve/Formats.h"
#include "disk/MemoryReadSeek.h"

namespace velmora::fuzz {

void runRaw(const uint8_t* data, size_t size, std::ostream* listing) {
    using namespace velmora::carve;
    MemoryReadSeek reader(std::vector<uint8_t>(data, data + size));
    VolumeView view(reader, 0, size);
    if (size == 0)
        return;  // a view of no length has no end
    std::vector<SignatureType> types = defaultSignatures();
    SignatureType ended;
    ended.extension = "end";
    ended.category = "Test";
    ended.start = {0xF0, 0x0D};
    ended.end = {0x2A, 0xE0};
    ended.approxSize = 3000;
    SignatureType sized = ended;
    sized.extension = "siz";
    sized.start = {0x5A, 0xA5};
    sized.end.clear();
    sized.sizeOffset = 2;
    sized.sizeBytes = 8;
    sized.headerSize = 7;
    sized.approxSize = 0;
    SignatureType flat = sized;
    flat.extension = "flt";
    flat.start = {0x7E, 0x2A, 0x7E};
    flat.sizeOffset = -1;
    flat.sizeBytes = 0;
    flat.approxSize = 1000;
    flat.skipSize = 1500;
    types.push_back(ended);
    types.push_back(sized);
    types.push_back(flat);
    Carver carver(types);
    CarveOptions options;
    options.chunkBytes = 1024;
    carver.setOptions(options);
    carver.carve(view, {});
    for (const auto& f : carver.results()) {
        if (f.volumeOffset + f.length > size || f.length == 0)
            __builtin_trap();  // a found file always lies inside the volume
        if (listing)
            *listing << f.volumeOffset << '\t' << f.length << '\t' << f.extension << '\n';
    }
    // One small-pieced cache for all walks, as the carver shares one: a walk's own 256 KiB
    // cache would cost more than the walk, and small pieces make fields straddle them.
    PieceCache cache(view, 1024, 2);
    for (int fmt = int(Format::Jpeg); fmt <= int(Format::Text); ++fmt) {
        if (Format(fmt) == Format::Gzip)
            continue;
        auto w = walkFormat(Format(fmt), cache, 0, size);
        if (w && w->length > size)
            __builtin_trap();
    }
}

} // namespace velmora::fuzz
