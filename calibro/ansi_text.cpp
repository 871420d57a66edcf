#include "calibro/ansi_text.h"

#include <windows.h>

#include <stdexcept>

namespace calibro {

namespace {

int checkedLength(std::size_t n)
{
    if (n > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw std::length_error("text too long to convert");
    return static_cast<int>(n);
}

std::size_t encodedLength(std::wstring_view text, UINT codePage)
{
    if (text.empty())
        return 0;
    const int n = ::WideCharToMultiByte(codePage, 0, text.data(), checkedLength(text.size()), nullptr, 0,
                                        nullptr, nullptr);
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

// Length of the character (one code point) that starts at `i`.
std::size_t characterLength(std::wstring_view text, std::size_t i)
{
    if (IS_HIGH_SURROGATE(text[i]) && i + 1 < text.size() && IS_LOW_SURROGATE(text[i + 1]))
        return 2;
    return 1;
}

} // namespace

std::string toAnsi(std::wstring_view text, std::size_t maxBytes, std::uint32_t codePage)
{
    const std::size_t whole = encodedLength(text, codePage);
    if (whole <= maxBytes)
        return encode(text, codePage);
    // Too long: keep the characters whose bytes fit, one by one.
    std::size_t bytes = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t n = characterLength(text, i);
        const std::size_t b = encodedLength(text.substr(i, n), codePage);
        if (bytes + b > maxBytes)
            break;
        bytes += b;
        i += n;
    }
    return encode(text.substr(0, i), codePage);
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
