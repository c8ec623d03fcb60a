#include "carve/RawSave.h"

namespace velmora::carve {

std::string categoryFolderName(const std::string& category, uint64_t count) {
    return category + " (" + std::to_string(count) + ")";
}

RawSaveSummary saveCarved(const VolumeView&, const std::vector<CarvedFile>&, const std::vector<size_t>&,
                          const std::filesystem::path&, const fs::RunControl&) {
    return {};
}

RawSaveSummary saveCarved(const VolumeView& view, const std::vector<CarvedFile>& all,
                          const std::filesystem::path& outDir, const fs::RunControl& control) {
    std::vector<size_t> chosen(all.size());
    for (size_t i = 0; i < all.size(); ++i)
        chosen[i] = i;
    return saveCarved(view, all, chosen, outDir, control);
}

} // namespace velmora::carve
