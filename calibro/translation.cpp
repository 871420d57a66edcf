/*
 * Loads texts from the string table and has the dictionary translate them into the user's
 * language. The Translator's constructor sets the source and target languages, which translate
 * then relies on, and names the running program as the context. Where the dictionary gives no
 * result, the source text is shown unchanged.
 */
#include "calibro/translation.h"

#include "korvex/korvex_dictionary.h"
#include "korvex/program_folder.h"
#include "ui/strings.h"

#include <cwctype>
#include <vector>

namespace calibro {

namespace {

bool isSpace(wchar_t c)
{
    return std::iswspace(static_cast<wint_t>(c)) != 0;
}

} // namespace

std::wstring programName()
{
    std::wstring name = korvex::programPath();
    // Without a separator find_last_of gives npos, and npos + 1 is 0, so nothing is erased.
    name.erase(0, name.find_last_of(L"\\/") + 1);
    if (name.size() >= 4 && ::CompareStringOrdinal(name.c_str() + name.size() - 4, 4, L".exe", 4, TRUE) == CSTR_EQUAL)
        name.resize(name.size() - 4);
    return name;
}

Translator::Translator() : context_(programName() + L".exe")
{
    kdSetLanguageSrc(sourceLanguage);
    wchar_t locale[LOCALE_NAME_MAX_LENGTH] = {};
    if (::GetUserDefaultLocaleName(locale, LOCALE_NAME_MAX_LENGTH) > 0)
        kdSetLanguageDst(locale);
}

std::wstring Translator::text(UINT id) const
{
    const auto source = ui::loadString(id);
    return source ? translate(*source) : std::wstring();
}

std::wstring Translator::text(UINT first, UINT second) const
{
    return text(first) + L" " + text(second);
}

std::wstring Translator::translate(const std::wstring& source) const
{
    std::uint32_t size = 0;
    // The call without a buffer asks for the size; kdGetResultTranslate then fetches the result of
    // this same call, so nothing may be translated between the two.
    if (kdTranslate(source.c_str(), context_.c_str(), nullptr, &size) != kdMoreData || size == 0)
        return source;
    std::vector<wchar_t> buffer(size, L'\0');
    if (kdGetResultTranslate(buffer.data(), size) != kdOk)
        return source;
    buffer.back() = L'\0';
    return keepSpacing(source, buffer.data());
}

std::wstring keepSpacing(std::wstring_view source, std::wstring_view translation)
{
    std::size_t lead = 0;
    while (lead < source.size() && isSpace(source[lead]))
        ++lead;
    // Stopping at lead keeps a text of white space alone from being added twice.
    std::size_t trail = source.size();
    while (trail > lead && isSpace(source[trail - 1]))
        --trail;
    return std::wstring(source.substr(0, lead)) + std::wstring(translation) + std::wstring(source.substr(trail));
}

} // namespace calibro
