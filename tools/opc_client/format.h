#pragma once
// How opcclient shows OPC values: type names, qualities, access rights, local ISO 8601 times,
// values as text and as JSON.

#include <windows.h>
#include <oaidl.h>

#include <optional>
#include <string>

namespace opcclient {

// "VT_R4" for 4; "VT_ARRAY|VT_I4" and the like for flagged types; the number for unknown ones.
std::wstring typeName(VARTYPE type);
// "VT_R4", "R4", "r4" or a number; nothing for an unknown name.
std::optional<VARTYPE> parseType(const std::wstring& text);

// "good", "uncertain: last usable", "bad: comm failure, limit low".
std::wstring qualityText(WORD quality);
// "read", "write", "read/write" or "none".
std::wstring accessText(DWORD rights);

// Local time with its offset: "2026-12-21T04:05:06.123+01:00"; "" for a zero time.
std::wstring isoLocalTime(const FILETIME& utc);
// The same for an automation date (taken as UTC, as OPC servers hand them out).
std::wstring isoLocalTime(DATE utc);

// A value as text, independent of the user's locale ("1.5", "True", "text"); nothing when it
// has no text form.
std::optional<std::wstring> valueText(const VARIANT& value);
// A value as a JSON value: numbers, true/false, strings, null for VT_EMPTY and VT_NULL, and
// arrays for one-dimensional safe arrays.
std::string valueJson(const VARIANT& value);

// UTF-8 of a wide string.
std::string utf8(const std::wstring& text);
// A JSON string literal, quotes included.
std::string jsonString(const std::wstring& text);

// "0xC0040007".
std::wstring hresultText(HRESULT code);

// Names in the order people count them: "S2" before "S10"; runs of digits compare by their
// value, the rest by character.
bool naturalLess(const std::wstring& a, const std::wstring& b);

} // namespace opcclient
