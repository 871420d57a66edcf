#pragma once
// Text in a Windows code page (the system's ANSI code page unless another is named).

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace calibro {

inline constexpr std::uint32_t ansiCodePage = 0; // CP_ACP

// `text` in the code page, cut after the last whole character that fits in `maxBytes`.
// Characters the code page lacks become its default character.
std::string toAnsi(std::wstring_view text, std::size_t maxBytes = std::numeric_limits<std::size_t>::max(),
                   std::uint32_t codePage = ansiCodePage);
std::wstring fromAnsi(std::string_view text, std::uint32_t codePage = ansiCodePage);

} // namespace calibro
