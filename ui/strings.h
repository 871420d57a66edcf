#pragma once
// Texts of the program's string table.

#include <windows.h>

#include <optional>
#include <string>

namespace ui {

// String `id` of the executable's string table; nothing when it has none.
std::optional<std::wstring> loadString(UINT id);

} // namespace ui
