/*
 * Turns dictionary text into a map keyed by context and source text, and looks translations up in
 * it. Parsing goes line by line and remembers the last section heading, so the place of an entry
 * decides its context. Contexts are lower-cased both when stored and when looked up, so the two
 * sides agree.
 */
#include "korvex/dictionary_text.h"

namespace korvex {

namespace {

std::wstring lowerAscii(std::wstring_view s)
{
    std::wstring out(s);
    for (wchar_t& c : out)
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    return out;
}

// Takes an escape as a pair, so an escaped backslash followed by n gives a backslash and an n, not
// a line break. An unknown escape, or a backslash at the very end, stays as written.
std::wstring unescape(std::wstring_view s)
{
    std::wstring out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != L'\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        switch (s[++i]) {
        case L't': out += L'\t'; break;
        case L'n': out += L'\n'; break;
        case L'\\': out += L'\\'; break;
        default: out += L'\\'; out += s[i]; break;
        }
    }
    return out;
}

std::wstring_view trimmed(std::wstring_view s)
{
    const auto space = [](wchar_t c) { return c == L' ' || c == L'\t'; };
    while (!s.empty() && space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && space(s.back()))
        s.remove_suffix(1);
    return s;
}

} // namespace

DictionaryText DictionaryText::parse(std::wstring_view text)
{
    DictionaryText dictionary;
    // Left in place, a byte order mark would hide a # or [ that opens the first line.
    if (!text.empty() && text.front() == L'\xFEFF')
        text.remove_prefix(1);
    std::wstring context;
    while (!text.empty()) {
        const std::size_t end = text.find(L'\n');
        std::wstring_view line = text.substr(0, end);
        text = end == std::wstring_view::npos ? std::wstring_view{} : text.substr(end + 1);
        if (!line.empty() && line.back() == L'\r')
            line.remove_suffix(1);
        const std::wstring_view bare = trimmed(line);
        if (bare.empty() || bare.front() == L'#')
            continue;
        // A lone [ fails the test of its last character, so there are two brackets to cut off; []
        // goes back to the empty context.
        if (bare.front() == L'[' && bare.back() == L']') {
            context = lowerAscii(trimmed(bare.substr(1, bare.size() - 2)));
            continue;
        }
        // Searches the untrimmed line, since trimming would drop the tab of an entry with an empty
        // translation.
        const std::size_t tab = line.find(L'\t');
        if (tab == std::wstring_view::npos || tab == 0)
            continue;
        // A repeated source in the same context replaces the earlier translation.
        dictionary.entries_[{context, unescape(line.substr(0, tab))}] = unescape(line.substr(tab + 1));
    }
    return dictionary;
}

std::optional<std::wstring> DictionaryText::find(std::wstring_view source, std::wstring_view context) const
{
    for (const std::wstring& c : {lowerAscii(context), std::wstring()}) {
        const auto it = entries_.find(std::pair<std::wstring, std::wstring>(c, source));
        if (it != entries_.end())
            return it->second;
    }
    return std::nullopt;
}

} // namespace korvex
