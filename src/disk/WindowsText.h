// Text and paths for the Windows API (Windows builds only): UTF-8 inside the program, UTF-16
// at the API, "\\?\" before paths that are longer than the API's old limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::win {

std::wstring wide(std::string_view utf8);
std::string utf8(std::wstring_view text);

// An absolute path in the form the wide API takes at any length: "\\?\C:\a\b" or
// "\\?\UNC\server\share\a". Relative paths are made absolute first; device paths ("\\.\")
// and paths already prefixed stay as they are.
std::wstring longPath(const std::filesystem::path& path);

// The errno value closest to a Windows error code, for the readers' lastError.
int errnoFrom(unsigned long win32Error);

// Writes all `size` bytes to a file HANDLE, at `offset` when given (else at the file pointer),
// in pieces the API takes. Returns 0, or the Windows error code: ERROR_DISK_FULL when the
// system wrote nothing without saying why.
unsigned long writeAll(void* handle, const void* data, size_t size, std::optional<uint64_t> offset = std::nullopt);

} // namespace velmora::win
