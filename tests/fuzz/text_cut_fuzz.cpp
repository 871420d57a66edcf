// Where a text typed into a field is cut so that its bytes in the code page fit the field.
// The code page is a model that gives each character a byte length, as Windows' conversions do
// for any code page that is not stateful: the sum of the characters' lengths.
//
// Input: the limit, a model byte, then UTF-16 units (low byte first).
//   model 0: UTF-8 as Windows writes it (a lone surrogate becomes U+FFFD, 3 bytes);
//   model 1: a double-byte code page (ASCII 1 byte, most others 2, what it lacks "?");
//   model 2+: lengths 0..3 per unit from a table the model byte picks, a pair as its own entry.

#include "calibro/text_cut.h"

#include "fuzz_check.h"

#include <cstdint>
#include <string>

using namespace calibro;

namespace {

std::size_t characterBytes(std::uint8_t model, std::wstring_view c)
{
    const unsigned u = static_cast<unsigned>(c[0]);
    const bool pair = c.size() == 2;
    switch (model) {
    case 0:
        if (pair)
            return 4;
        return u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
    case 1:
        if (pair || isHighSurrogate(c[0]) || isLowSurrogate(c[0]))
            return 1;
        return u < 0x80 ? 1 : (u * 2654435761u >> 31) ? 2 : 1;
    default: {
        const unsigned key = pair ? 0x10000u + (u & 0xFF) : u;
        return ((key * 2246822519u + model * 3266489917u) >> 28) % 4;
    }
    }
}

// Splits `text` into characters as a code page sees them: a high surrogate followed by a low one
// is one character, every other unit one of its own.
std::size_t modelLength(std::uint8_t model, std::wstring_view text)
{
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = isHighSurrogate(text[i]) && i + 1 < text.size() && isLowSurrogate(text[i + 1]) ? 2 : 1;
        bytes += characterBytes(model, text.substr(i, n));
        i += n;
    }
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2 || size > 2 + 2 * 200)
        return 0;
    const std::size_t maxBytes = data[0] == 0xFF ? std::size_t(-1) : data[0];
    const std::uint8_t model = data[1];
    std::wstring text;
    for (std::size_t i = 2; i + 1 < size; i += 2)
        text.push_back(static_cast<wchar_t>(data[i] | data[i + 1] << 8));

    std::size_t calls = 0;
    const EncodedLength length = [&](std::wstring_view piece) {
        ++calls;
        // The cut asks about the whole text or about one character that starts inside it.
        FX_FUZZ_CHECK(piece.data() >= text.data() && piece.data() + piece.size() <= text.data() + text.size());
        return modelLength(model, piece);
    };
    const std::size_t kept = wholeCharacterPrefix(text, maxBytes, length);

    FX_FUZZ_CHECK(kept <= text.size());
    // Never between the two halves of a pair.
    FX_FUZZ_CHECK(kept == 0 || kept == text.size() || !(isHighSurrogate(text[kept - 1]) && isLowSurrogate(text[kept])));
    const std::wstring_view head = std::wstring_view(text).substr(0, kept);
    FX_FUZZ_CHECK(modelLength(model, head) <= maxBytes);
    // And the longest such prefix: the next character would not fit.
    if (kept < text.size()) {
        const std::size_t next = isHighSurrogate(text[kept]) && kept + 1 < text.size() && isLowSurrogate(text[kept + 1]) ? 2 : 1;
        FX_FUZZ_CHECK(modelLength(model, std::wstring_view(text).substr(0, kept + next)) > maxBytes);
    }
    if (modelLength(model, text) <= maxBytes)
        FX_FUZZ_CHECK(kept == text.size() && calls == 1);
    FX_FUZZ_CHECK(calls <= 1 + text.size());
    return 0;
}
