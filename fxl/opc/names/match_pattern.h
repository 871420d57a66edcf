#pragma once
// The OPC name filter (the Like operator): * any run, ? one character, # one digit,
// [list] one listed character (single characters and ranges a-z by UTF-16 code unit),
// [!list] one character not listed; anything else matches itself. Pure C++.

#include <string_view>

namespace fxl::opc {

// Whether the whole `name` matches the whole `pattern`. An empty pattern passes every name;
// an empty name passes no other pattern. Without `caseSensitive` both are lowered first.
// A `[` without its `]` stands for itself.
bool matchPattern(std::wstring_view name, std::wstring_view pattern, bool caseSensitive);

} // namespace fxl::opc
