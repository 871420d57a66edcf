#pragma once
// Message texts of Windows and COM error codes.

#include <cstdint>
#include <string>

namespace fxl::os::win32 {

// The text for `code` in `language` (low 16 bits of a language or locale id), as found:
// empty when there is none. Inserts are not expanded.
std::wstring getSystemMessage(std::uint32_t language, std::uint32_t code);

// The text for the calling thread's last Windows error.
std::wstring getLastSystemMessage();

} // namespace fxl::os::win32
