// The OPC name filter against a plain matcher that tries every way a pattern can take a name.
//
// Input: the length of the name in units, then UTF-16 units (low byte first) of the name and
// the pattern; units from 0xF000 on stand for pattern characters.

#include "fxl/opc/names/match_pattern.h"

#include "fuzz_check.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Unit = std::make_unsigned_t<wchar_t>;

// One element of a pattern: what follows it and the characters it takes.
struct Element {
    enum Kind { any, run, digit, literal, list };

    Element(Kind k, std::size_t n) : kind(k), next(n) {}

    Kind kind;
    std::size_t next;
    wchar_t c = 0;                             // literal
    std::vector<std::pair<Unit, Unit>> ranges; // list
    bool negated = false;                      // list
};

Element elementAt(std::wstring_view pattern, std::size_t p)
{
    const wchar_t e = pattern[p];
    if (e == L'*')
        return Element(Element::run, p + 1);
    if (e == L'?')
        return Element(Element::any, p + 1);
    if (e == L'#')
        return Element(Element::digit, p + 1);
    if (e == L'[') {
        std::size_t i = p + 1;
        const bool negated = i < pattern.size() && pattern[i] == L'!';
        i += negated;
        const std::size_t close = pattern.find(L']', i);
        if (close != std::wstring_view::npos) {
            Element l(Element::list, close + 1);
            l.negated = negated;
            while (i < close) {
                if (i + 2 < close && pattern[i + 1] == L'-') {
                    l.ranges.emplace_back(static_cast<Unit>(pattern[i]), static_cast<Unit>(pattern[i + 2]));
                    i += 3;
                } else {
                    l.ranges.emplace_back(static_cast<Unit>(pattern[i]), static_cast<Unit>(pattern[i]));
                    ++i;
                }
            }
            return l;
        }
    }
    Element l(Element::literal, p + 1);
    l.c = e;
    return l;
}

bool takes(const Element& e, wchar_t c)
{
    switch (e.kind) {
    case Element::any:
        return true;
    case Element::digit:
        return c >= L'0' && c <= L'9';
    case Element::literal:
        return c == e.c;
    case Element::list: {
        bool listed = false;
        for (const auto& [lo, hi] : e.ranges)
            listed = listed || (static_cast<Unit>(c) >= lo && static_cast<Unit>(c) <= hi);
        return listed != e.negated;
    }
    case Element::run:
        break;
    }
    return false;
}

// Whether name[n..] can be taken by pattern[p..], every choice of every run tried (memoised).
bool plainMatch(std::wstring_view name, std::wstring_view pattern)
{
    const std::size_t N = name.size();
    const std::size_t P = pattern.size();
    std::vector<signed char> memo((N + 1) * (P + 1), -1);
    auto match = [&](auto& self, std::size_t n, std::size_t p) -> bool {
        signed char& m = memo[n * (P + 1) + p];
        if (m >= 0)
            return m;
        bool result;
        if (p == P) {
            result = n == N;
        } else {
            const Element e = elementAt(pattern, p);
            if (e.kind == Element::run)
                result = self(self, n, e.next) || (n < N && self(self, n + 1, p));
            else
                result = n < N && takes(e, name[n]) && self(self, n + 1, e.next);
        }
        m = result;
        return result;
    };
    return match(match, 0, 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > 1 + 2 * 256)
        return 0;
    std::wstring units;
    for (std::size_t i = 1; i + 1 < size; i += 2) {
        const std::uint16_t u = static_cast<std::uint16_t>(data[i] | data[i + 1] << 8);
        // Most units from a small alphabet of pattern characters, so that patterns do things.
        static constexpr wchar_t alphabet[] = L"*?#[]!-aAbZ09.";
        units.push_back(u >= 0xF000 ? alphabet[u % (sizeof alphabet / sizeof *alphabet - 1)] : static_cast<wchar_t>(u));
    }
    const std::size_t split = std::min<std::size_t>(data[0], units.size());
    const std::wstring name = units.substr(0, split);
    const std::wstring pattern = units.substr(split);

    const auto plain = [](const std::wstring& n, const std::wstring& p) {
        return p.empty() || n == p || (!n.empty() && plainMatch(n, p));
    };
    const bool expected = plain(name, pattern);
    const bool got = fxl::opc::matchPattern(name, pattern, true);
    if (got != expected) {
        std::fprintf(stderr, "matchPattern(\"%ls\", \"%ls\") = %d, expected %d\n", name.c_str(), pattern.c_str(), got,
                     expected);
        FX_FUZZ_CHECK(false);
    }
    // Without case, for texts whose case every system folds alike: both lowered, then matched.
    const bool folded = fxl::opc::matchPattern(name, pattern, false);
    if (std::all_of(units.begin(), units.end(), [](wchar_t c) { return c >= 0 && c < 0x80; })) {
        const auto lower = [](std::wstring t) {
            for (wchar_t& c : t)
                if (c >= L'A' && c <= L'Z')
                    c = static_cast<wchar_t>(c - L'A' + L'a');
            return t;
        };
        FX_FUZZ_CHECK(folded == plain(lower(name), lower(pattern)));
    }
    return 0;
}
