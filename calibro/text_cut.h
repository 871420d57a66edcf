#pragma once
// Where a text may be cut so that its encoded bytes fit a limit, for any code page: the caller
// gives the byte length of a piece of text in its code page.

#include <cstddef>
#include <functional>
#include <string_view>

namespace calibro {

using EncodedLength = std::function<std::size_t(std::wstring_view)>;

// UTF-16 surrogates; a high one followed by a low one is one character.
constexpr bool isHighSurrogate(wchar_t c)
{
    return c >= 0xD800 && c <= 0xDBFF;
}

constexpr bool isLowSurrogate(wchar_t c)
{
    return c >= 0xDC00 && c <= 0xDFFF;
}

// UTF-16 units of the longest run of whole characters (a surrogate pair is one) from the start of
// `text` whose bytes fit in `maxBytes`: all of `text` when it fits whole.
std::size_t wholeCharacterPrefix(std::wstring_view text, std::size_t maxBytes, const EncodedLength& encodedLength);

} // namespace calibro
