/*
 * Converts text between UTF-16 and the bytes of a Windows code page. Both directions ask Windows
 * for the length first, size a string to it and then convert into it. toAnsi first shortens the
 * text, with encodedLength as the measure, so its limit counts encoded bytes and not UTF-16 units.
 */
#include "calibro/ansi_text.h"

#include "calibro/text_cut.h"

#include <windows.h>

#include <stdexcept>

namespace calibro {

namespace {

// The Windows calls take an int length, in which a larger size could turn negative; -1 would mean
// null-terminated text.
int checkedLength(std::size_t n)
{
    if (n > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw std::length_error("text too long to convert");
    return static_cast<int>(n);
}

std::size_t encodedLength(std::wstring_view text, UINT codePage)
{
    // Windows reports a length of zero as an error.
    if (text.empty())
        return 0;
    const int n = ::WideCharToMultiByte(codePage, 0, text.data(), checkedLength(text.size()), nullptr, 0,
                                        nullptr, nullptr);
    // A failed call counts as no bytes, so encode gives an empty string.
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::string encode(std::wstring_view text, UINT codePage)
{
    std::string out(encodedLength(text, codePage), '\0');
    if (!out.empty())
        ::WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), out.data(),
                              static_cast<int>(out.size()), nullptr, nullptr);
    return out;
}

} // namespace

std::string toAnsi(std::wstring_view text, std::size_t maxBytes, std::uint32_t codePage)
{
    const std::size_t kept = wholeCharacterPrefix(
        text, maxBytes, [codePage](std::wstring_view piece) { return encodedLength(piece, codePage); });
    return encode(text.substr(0, kept), codePage);
}

std::wstring fromAnsi(std::string_view text, std::uint32_t codePage)
{
    if (text.empty())
        return {};
    const int size = checkedLength(text.size());
    const int n = ::MultiByteToWideChar(codePage, 0, text.data(), size, nullptr, 0);
    if (n <= 0)
        return {};
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(codePage, 0, text.data(), size, out.data(), n);
    return out;
}

} // namespace calibro
