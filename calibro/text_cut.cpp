#include "calibro/text_cut.h"

namespace calibro {

namespace {

// Length of the character (one code point) that starts at `i`.
std::size_t characterLength(std::wstring_view text, std::size_t i)
{
    if (isHighSurrogate(text[i]) && i + 1 < text.size() && isLowSurrogate(text[i + 1]))
        return 2;
    return 1;
}

} // namespace

std::size_t wholeCharacterPrefix(std::wstring_view text, std::size_t maxBytes, const EncodedLength& encodedLength)
{
    if (encodedLength(text) <= maxBytes)
        return text.size();
    // Too long: keep the characters whose bytes fit, one by one.
    std::size_t bytes = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t n = characterLength(text, i);
        const std::size_t b = encodedLength(text.substr(i, n));
        if (bytes + b > maxBytes)
            break;
        bytes += b;
        i += n;
    }
    return i;
}

} // namespace calibro
