// A path from UTF-8 text, and a path as UTF-8 text. The program's text (arguments, names read
// from volumes) is UTF-8; a Windows path's narrow form is the ANSI code page, not UTF-8, so
// text and paths meet only through these.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velmora {

inline std::filesystem::path pathFromUtf8(std::string_view text) {
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

inline std::string utf8Path(const std::filesystem::path& path) {
    std::u8string s = path.u8string();
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

} // namespace velmora
