/*
 * Matches names against wildcard patterns without recursion or backtracking stacks. matchPattern
 * settles the simple cases and the letter case, matchWhole walks both strings and remembers the
 * last star, and matchOne compares a single element.
 */
#include "fxl/opc/names/match_pattern.h"

#include <cwctype>
#include <string>
#include <type_traits>

namespace fxl::opc {

namespace {

constexpr std::size_t npos = std::wstring_view::npos;

// Code units compare unsigned (UTF-16 on Windows).
using Unit = std::make_unsigned_t<wchar_t>;

// Whether the element at pattern[p] (not `*`) matches `c`; `next` receives the index after it.
bool matchOne(std::wstring_view pattern, std::size_t p, wchar_t c, std::size_t& next) noexcept
{
    const wchar_t e = pattern[p];
    next = p + 1;
    if (e == L'?')
        return true;
    if (e == L'#')
        return c >= L'0' && c <= L'9';
    if (e != L'[')
        return e == c;

    std::size_t i = p + 1;
    const bool negated = i < pattern.size() && pattern[i] == L'!';
    if (negated)
        ++i;
    // The first `]` closes the list, even right after `[`: `[]` matches nothing and `[!]` any one
    // character.
    const std::size_t close = pattern.find(L']', i);
    if (close == npos)
        return c == L'[';
    next = close + 1;
    const auto code = static_cast<Unit>(c);
    bool listed = false;
    while (i < close && !listed) {
        const auto first = static_cast<Unit>(pattern[i]);
        // A range needs a character after the dash within the list: `[a-c]` is a range, `[a-]`
        // lists `a` and `-`. A reversed range matches nothing.
        if (i + 2 < close && pattern[i + 1] == L'-') {
            listed = code >= first && code <= static_cast<Unit>(pattern[i + 2]);
            i += 3;
        } else {
            listed = code == first;
            ++i;
        }
    }
    return listed != negated;
}

bool matchWhole(std::wstring_view name, std::wstring_view pattern) noexcept
{
    // Every element but `*` takes exactly one character, so on a mismatch it is enough to let
    // the last `*` take one more character: quadratic at worst, never exponential.
    std::size_t n = 0;
    std::size_t p = 0;
    std::size_t starP = npos;
    std::size_t starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == L'*') {
            starP = ++p;
            starN = n;
            continue;
        }
        std::size_t next = 0;
        if (p < pattern.size() && matchOne(pattern, p, name[n], next)) {
            p = next;
            ++n;
            continue;
        }
        if (starP == npos)
            return false;
        // With `*b` and `abcb`, the `b` at 1 matches too early; the star then takes more until the
        // last `b` fits.
        p = starP;
        n = ++starN;
    }
    // Stars left over match the empty rest.
    while (p < pattern.size() && pattern[p] == L'*')
        ++p;
    return p == pattern.size();
}

std::wstring lowered(std::wstring_view text)
{
    std::wstring out(text);
    for (wchar_t& c : out)
        c = static_cast<wchar_t>(std::towlower(static_cast<std::wint_t>(c)));
    return out;
}

} // namespace

bool matchPattern(std::wstring_view name, std::wstring_view pattern, bool caseSensitive)
{
    // Equality lets a name such as `T[1]` match itself, although its list would not.
    if (pattern.empty() || name == pattern)
        return true;
    if (name.empty())
        return false;
    if (caseSensitive)
        return matchWhole(name, pattern);
    // Lists are lowered too, so `[A-C]` becomes `[a-c]`.
    const std::wstring lowName = lowered(name);
    const std::wstring lowPattern = lowered(pattern);
    return lowName == lowPattern || matchWhole(lowName, lowPattern);
}

} // namespace fxl::opc
