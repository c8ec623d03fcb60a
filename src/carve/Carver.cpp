#include "carve/Carver.h"

namespace velmora::carve {

std::string CarvedFile::name() const { return std::to_string(matchOffset) + " ." + extension; }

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

CarveSummary Carver::carve(const VolumeView&, const fs::RunControl&) { return {}; }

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
void Carver::record(CarvedFile file) { results_.push_back(std::move(file)); }

} // namespace velmora::carve
