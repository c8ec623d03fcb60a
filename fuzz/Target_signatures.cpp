// The signature file loader over the input as a file; whatever types it gives are then
// used to carve the input itself, so hostile sizes, offsets and skips reach the engine.
#include "RawTarget.h"

#include "carve/Carver.h"
#include "disk/MemoryReadSeek.h"

namespace velmora::fuzz {

void runRaw(const uint8_t* data, size_t size, std::ostream* listing) {
    using namespace velmora::carve;
    LoadedSignatures loaded = loadSignatureBytes(Bytes(data, size));
    if (listing) {
        *listing << (loaded.ok() ? "ok" : loaded.error) << '\n';
        for (const auto& t : loaded.types)
            *listing << t.id << '\t' << t.extension << '\t' << t.category << '\n';
        for (const auto& p : loaded.problems)
            *listing << "problem\t" << p << '\n';
    }
    for (const auto& t : loaded.types) {
        // Loaded types keep the record's limits.
        if (t.start.size() > 10 || t.end.size() > 10 || t.sizeBytes > 8)
            __builtin_trap();
        auto again = decodeRecord(Bytes(encodeRecord(recordFromType(t)).data(), kRecordBytes));
        (void)again;
    }
    if (size == 0)
        return;  // a view of no length has no end
    MemoryReadSeek reader(std::vector<uint8_t>(data, data + size));
    VolumeView view(reader, 0, size);
    Carver carver(loaded.types);
    CarveOptions options;
    options.chunkBytes = 512;
    carver.setOptions(options);
    carver.carve(view, {});
    for (const auto& f : carver.results())
        if (f.volumeOffset + f.length > size)
            __builtin_trap();
}

} // namespace velmora::fuzz
