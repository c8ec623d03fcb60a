// Windows has no outside hash tools to ask: sha256File hashes every file itself.
#include "VolumeTestSupport.h"

namespace velmora::test {

std::string toolSha256(const std::filesystem::path&) { return ""; }

} // namespace velmora::test
