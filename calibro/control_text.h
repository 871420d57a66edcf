#pragma once
// The record's fields as the texts of the window's edit controls, and back.

#include "calibro/device_record.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace calibro {

std::wstring showSerialNumber(std::uint64_t value);
std::uint64_t takeSerialNumber(std::wstring_view text);

std::wstring showFloat(float value);
float takeFloat(std::wstring_view text);

// Whether a field's whole text is a number of its kind (see holdsSerialNumber, holdsFloat).
bool holdsSerialNumberText(std::wstring_view text);
bool holdsFloatText(std::wstring_view text);

std::wstring showText(const TextField& field);
// Stores `text` in the ANSI code page, cut after the last whole character within 63 bytes.
void takeText(TextField& field, std::wstring_view text);

} // namespace calibro
