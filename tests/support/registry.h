#pragma once
// Reading the prefix's registry from a test, without the library under test.

#include <windows.h>

#include <optional>
#include <string>

namespace fxtest {

// The text of a REG_SZ value (the default value when `value` is null); nothing when the key
// or the value is missing, "(not REG_SZ)" for a value of another type.
std::optional<std::wstring> readString(HKEY root, const std::wstring& path, const wchar_t* value = nullptr);

bool keyExists(HKEY root, const std::wstring& path);

} // namespace fxtest
