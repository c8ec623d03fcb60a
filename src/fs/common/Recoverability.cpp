/*
 * Works out how much of a deleted file's content is now claimed by the file system again. A first
 * pass asks the parser once per content run whether any byte of it is allocated, which keeps runs
 * wholly free to one question. A second pass asks unit by unit inside only the runs that answered
 * yes, or one unit per group of `stride` when there are too many. The sums then choose the state
 * and percent. The rank, text and name functions turn a state into a sort key, a label for display
 * and a lower-case word for output.
 */
#include "fs/common/Recoverability.h"

#include <algorithm>
#include <vector>

namespace velmora::fs {

namespace {

// Allocation is asked per unit of the map; a parser that names none is asked per sector,
// which is exact for any unit that is a whole number of sectors.
constexpr uint64_t kFallbackUnit = 512;

} // namespace

// Only a deleted file needs its layout; live entries and folders get their answer without asking
// the parser for it.
RecoverabilityEstimate estimateRecoverability(VolumeParser& parser, EntryRef entry, const EntryDescription& d) {
    if (!d.deleted || d.directory)
        return estimateRecoverability(parser, entry, d, std::nullopt);
    return estimateRecoverability(parser, entry, d, parser.contentLayout(entry));
}

RecoverabilityEstimate estimateRecoverability(VolumeParser& parser, EntryRef /*entry*/, const EntryDescription& d,
                                              const std::optional<ContentLayout>& layout) {
    RecoverabilityEstimate e;
    if (!d.deleted) {
        e.state = Recoverability::Live;
        return e;
    }
    // A folder, or a file whose layout the parser could not give, keeps the default Unknown state.
    if (d.directory || !layout)
        return e;
    // Runs that some piece of is allocated now; the others are wholly free.
    std::vector<const ContentRun*> touched;
    uint64_t unit = parser.allocationUnit();
    if (unit == 0)
        unit = kFallbackUnit;
    uint64_t touchedUnits = 0;
    for (const ContentRun& r : layout->runs) {
        if (r.hole || r.length == 0)
            continue;
        auto any = parser.rangeAllocated(r.volumeOffset, r.length);
        // If the map cannot answer for any one run, the bytes summed so far are dropped and the
        // whole file is Unknown.
        if (!any)
            return RecoverabilityEstimate{};
        e.runBytes += r.length;
        if (*any) {
            touched.push_back(&r);
            // Units round up so that a short tail counts as one: 5000 bytes with a 4096-byte unit
            // give 1 + 1 = 2.
            touchedUnits += r.length / unit + (r.length % unit != 0);
        }
    }
    if (e.runBytes == 0)
        return RecoverabilityEstimate{};
    // Ceiling division keeps the number of questions within kMaxAllocationProbes. For example,
    // 200000 touched units give (200000 + 65535) / 65536 = 4, so each fourth unit is asked.
    const uint64_t stride = std::max<uint64_t>(1, (touchedUnits + kMaxAllocationProbes - 1) / kMaxAllocationProbes);
    e.sampled = stride > 1;
    for (const ContentRun* r : touched) {
        const uint64_t units = r->length / unit + (r->length % unit != 0);
        for (uint64_t k = 0; k < units; k += stride) {
            // The piece asked stands for the `stride` pieces from k on (the run's last ones may
            // be fewer); which of them is asked varies, so that a map with a period of its own
            // is not read as all used or all free.
            const uint64_t from = k * unit;
            // The last group of a run ends at the run's end rather than at a whole unit. With
            // 10000 bytes, a unit of 4096 and a stride of 2, k = 2 leaves 1 unit, so `to` is 10000
            // and `span` is 1.
            const uint64_t to = units - k <= stride ? r->length : (k + stride) * unit;
            const uint64_t span = (to - from + unit - 1) / unit;
            // The group's index is multiplied and its high bits kept, then reduced to 0..span-1,
            // to pick which unit of the group stands for it.
            const uint64_t asked = from + ((k / stride) * 0x9E3779B97F4A7C15ull >> 33) % span * unit;
            // A short last unit is asked only up to the run's end.
            auto used = parser.rangeAllocated(r->volumeOffset + asked, std::min(unit, r->length - asked));
            if (!used)
                return RecoverabilityEstimate{};
            // The whole group counts as allocated when its one probed unit is. Each run's groups
            // cover exactly its length, so the sum never passes runBytes.
            if (*used)
                e.allocatedBytes += to - from;
        }
    }
    // Intact only when no run had any allocated byte. A touched run whose probed units were all
    // free still ends PartlyOverwritten, at 1 %.
    if (touched.empty()) {
        e.state = Recoverability::Intact;
    } else if (e.allocatedBytes >= e.runBytes) {
        e.allocatedBytes = e.runBytes;
        e.state = Recoverability::Overwritten;
        e.percent = 100;
    } else {
        e.state = Recoverability::PartlyOverwritten;
        // Rounded to the nearest percent: 1500 of 4000 bytes gives (150000 + 2000) / 4000 = 38.
        e.percent = int((e.allocatedBytes * 100 + e.runBytes / 2) / e.runBytes);
        e.percent = std::clamp(e.percent, 1, 99);
    }
    return e;
}

void RecoverabilityCounts::add(const RecoverabilityEstimate& e, const EntryDescription& entry) {
    if (!entry.deleted || entry.directory)
        return;
    ++deleted;
    switch (e.state) {
    case Recoverability::Intact: ++intact; break;
    case Recoverability::PartlyOverwritten: ++partlyOverwritten; break;
    case Recoverability::Overwritten: ++overwritten; break;
    default: ++unknown; break;
    }
}

std::string RecoverabilityCounts::summaryText() const {
    return std::to_string(deleted) + " deleted files: " + std::to_string(intact) + " intact, " +
           std::to_string(partlyOverwritten) + " partly overwritten, " + std::to_string(overwritten) + " overwritten";
}

int recoverabilityRank(const RecoverabilityEstimate& e) {
    switch (e.state) {
    case Recoverability::Live: return 0;
    case Recoverability::Intact: return 1;
    // Puts partial states at 2..100, between Intact (1) and Overwritten (101), so that a larger
    // overwritten share sorts later.
    case Recoverability::PartlyOverwritten: return 1 + std::clamp(e.percent, 1, 99);
    case Recoverability::Overwritten: return 101;
    case Recoverability::Unknown: break;
    }
    return 102;
}

std::string recoverabilityText(const RecoverabilityEstimate& e) {
    switch (e.state) {
    case Recoverability::Live: return "Live";
    case Recoverability::Intact: return "Intact";
    case Recoverability::PartlyOverwritten: return "Partly overwritten (" + std::to_string(e.percent) + " %)";
    case Recoverability::Overwritten: return "Overwritten";
    case Recoverability::Unknown: break;
    }
    return "Unknown";
}

const char* recoverabilityName(Recoverability state) {
    switch (state) {
    case Recoverability::Live: return "live";
    case Recoverability::Intact: return "intact";
    case Recoverability::PartlyOverwritten: return "partly overwritten";
    case Recoverability::Overwritten: return "overwritten";
    case Recoverability::Unknown: break;
    }
    return "unknown";
}

} // namespace velmora::fs
