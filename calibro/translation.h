#pragma once
// The window's texts: Russian in the string table, shown in the user's language when the
// dictionary has a translation.

#include <windows.h>

#include <string>
#include <string_view>

namespace calibro {

inline constexpr const wchar_t* sourceLanguage = L"ru-RU";

class Translator {
public:
    // Translates from Russian into the user's default locale, in the context of this program.
    Translator();

    // String `id` of the string table, translated; empty when the table has no such string.
    std::wstring text(UINT id) const;
    // Two strings joined by one space.
    std::wstring text(UINT first, UINT second) const;
    std::wstring translate(const std::wstring& source) const;

    const std::wstring& context() const noexcept { return context_; }

private:
    std::wstring context_;
};

// `translation` with the leading and trailing white space of `source` around it.
std::wstring keepSpacing(std::wstring_view source, std::wstring_view translation);

// The running program's file name without its folder and its ".exe".
std::wstring programName();

} // namespace calibro
