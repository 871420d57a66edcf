#pragma once
// The dictionary file format of the translation library, as decoded text (no Win32).
//
//   # a comment; blank lines are ignored
//   source text<TAB>translation          an entry for every context
//   [calibro.exe]                        entries below belong to that context
//   source text<TAB>translation
//
// In both columns "\t", "\n" and "\\" stand for a tab, a line break and a backslash.
// Contexts compare without regard to ASCII case; source texts compare exactly.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korvex {

class DictionaryText {
public:
    // Lines that are neither comments, sections nor entries are skipped.
    static DictionaryText parse(std::wstring_view text);

    // The translation of `source` in `context`, else the one for every context.
    std::optional<std::wstring> find(std::wstring_view source, std::wstring_view context) const;
    bool empty() const noexcept { return entries_.empty(); }

private:
    // (lower-case context, source) -> translation; the empty context is every context.
    std::map<std::pair<std::wstring, std::wstring>, std::wstring, std::less<>> entries_;
};

} // namespace korvex
