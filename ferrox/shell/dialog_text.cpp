/*
 * Reads a whole number from typed text in one pass, stopping at the first character that is not a
 * digit.
 */
#include "ferrox/shell/dialog_text.h"

#include <climits>
#include <cwctype>

namespace ferrox {

int decimalValue(std::wstring_view text) noexcept
{
    std::size_t i = 0;
    while (i < text.size() && std::iswspace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-'))
        negative = text[i++] == L'-';
    long long value = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        value = value * 10 + (text[i] - L'0');
        // Capped one above INT_MAX, so that long input cannot overflow and -2147483648 still comes
        // out exactly, while +2147483648 ends as INT_MAX.
        if (value > static_cast<long long>(INT_MAX) + 1)
            value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative)
        value = -value;
    if (value > INT_MAX)
        return INT_MAX;
    return static_cast<int>(value < INT_MIN ? INT_MIN : value);
}

} // namespace ferrox
