#pragma once
// Reading numbers that the operator typed into a dialog.

#include <string_view>

namespace ferrox {

// Leading blanks, an optional sign, the digits up to the first other character; no digits
// give 0, and a number beyond the 32-bit range gives the nearest end of it.
int decimalValue(std::wstring_view text) noexcept;

} // namespace ferrox
