#pragma once
// Conversions between texts and values: GUIDs in registry form ({...}, upper-case
// hexadecimal), and any streamable value through a wide string stream.

#include <windows.h>

#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "fxl/exception.h"

namespace fxl {

namespace detail {
GUID guidFromString(const std::wstring& text);
std::wstring guidToString(const GUID& guid);
} // namespace detail

// lexicalCast<GUID>(L"{...}") raises "Can`t convert string to GUID" for a malformed text;
// lexicalCast<std::wstring>(guid) gives the registry form. Other pairs go through a wide
// string stream and read back its first token.
template <class Target, class Source>
Target lexicalCast(const Source& value)
{
    if constexpr (std::is_same_v<Target, GUID> && std::is_convertible_v<const Source&, std::wstring_view>) {
        return detail::guidFromString(std::wstring(std::wstring_view(value)));
    } else if constexpr (std::is_same_v<Target, std::wstring> && std::is_same_v<Source, GUID>) {
        return detail::guidToString(value);
    } else {
        FXL_CALL_NAME(L"fxl::lexicalCast");
        std::wostringstream out;
        out << value;
        std::wistringstream in(out.str());
        Target result{};
        if (!(in >> result))
            throw Exception(L"Bad lexical cast", FXL_HERE);
        return result;
    }
}

} // namespace fxl
