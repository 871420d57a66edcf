/*
 * Keeps one process-wide language pair, the dictionary loaded for it and the last translation that
 * did not fit its caller's buffer. Setting either language reloads the dictionary, and translating
 * searches it. Callers can pass a buffer at once, or learn the size first and fetch the kept text
 * with a second call. The exported functions take the same lock before they touch the shared
 * state.
 */
#include "korvex/korvex_dictionary.h"

#include "korvex/dictionary_text.h"
#include "korvex/program_folder.h"

#include <windows.h>

#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>

namespace {

struct State {
    std::mutex lock;
    std::wstring source;
    std::wstring destination;
    std::optional<korvex::DictionaryText> dictionary;
    // Filled by kdTranslate when it answers kdMoreData, and dropped when a language is set.
    std::optional<std::wstring> result;
};

State& state()
{
    static State s;
    return s;
}

// Gives no value for a file that cannot be opened or is not valid UTF-8, but an empty text for an
// empty file. The caller tries its next file name just in the first case.
std::optional<std::wstring> readUtf8(const std::wstring& path)
{
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    if (!in)
        return std::nullopt;
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (bytes.empty())
        return std::wstring();
    const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()),
                                        nullptr, 0);
    if (n <= 0)
        return std::nullopt;
    std::wstring text(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(), n);
    return text;
}

// Locale names are letters, digits, '-' and '_' only: nothing that reaches outside the folder.
bool plainLocaleName(const std::wstring& name)
{
    if (name.empty() || name.size() > LOCALE_NAME_MAX_LENGTH)
        return false;
    for (wchar_t c : name)
        if (!((c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'-' ||
              c == L'_'))
            return false;
    return true;
}

// Drops the old dictionary and kept result first, so a failed load leaves nothing of the previous
// languages. While one side is still unset its empty name fails the check, and nothing is loaded.
void loadDictionary(State& s)
{
    s.dictionary.reset();
    s.result.reset();
    if (!plainLocaleName(s.source) || !plainLocaleName(s.destination) ||
        ::CompareStringOrdinal(s.source.c_str(), -1, s.destination.c_str(), -1, TRUE) == CSTR_EQUAL)
        return;
    const std::wstring folder = korvex::programFolder();
    // "en-US" gives "en"; a name without a separator is kept whole, and the loop then tries the
    // same file twice.
    const std::wstring language = s.destination.substr(0, s.destination.find_first_of(L"-_"));
    for (const std::wstring& name : {s.destination, language}) {
        if (auto text = readUtf8(folder + s.source + L"." + name + L".kdict")) {
            s.dictionary = korvex::DictionaryText::parse(*text);
            return;
        }
    }
}

std::wstring_view trimmed(std::wstring_view s)
{
    const auto space = [](wchar_t c) { return std::iswspace(static_cast<wint_t>(c)) != 0; };
    while (!s.empty() && space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && space(s.back()))
        s.remove_suffix(1);
    return s;
}

// The size counts the terminating zero: a text of 5 characters needs 6. If it does not fit, the
// buffer stays untouched.
std::int32_t copyOut(const std::wstring& text, wchar_t* buffer, std::uint32_t size)
{
    if (text.size() + 1 > size)
        return kdMoreData;
    std::wmemcpy(buffer, text.c_str(), text.size() + 1);
    return kdOk;
}

// Serves both sides through a member pointer. kdOk means that the name was stored, not that a
// dictionary was found.
std::int32_t setLanguage(std::wstring State::*side, const wchar_t* locale)
{
    if (!locale)
        return kdInvalidArgument;
    State& s = state();
    std::lock_guard guard(s.lock);
    s.*side = locale;
    loadDictionary(s);
    return kdOk;
}

} // namespace

extern "C" std::int32_t kdSetLanguageSrc(const wchar_t* locale)
{
    return setLanguage(&State::source, locale);
}

extern "C" std::int32_t kdSetLanguageDst(const wchar_t* locale)
{
    return setLanguage(&State::destination, locale);
}

extern "C" std::int32_t kdTranslate(const wchar_t* text, const wchar_t* context, wchar_t* buffer, std::uint32_t* size)
{
    if (!text || !size)
        return kdInvalidArgument;
    State& s = state();
    std::lock_guard guard(s.lock);
    if (!s.dictionary)
        return kdNotFound;
    auto found = s.dictionary->find(trimmed(text), context ? context : L"");
    if (!found)
        return kdNotFound;
    // A null buffer skips the copy, which lets a caller ask for the size alone.
    if (buffer && copyOut(*found, buffer, *size) == kdOk)
        return kdOk;
    *size = static_cast<std::uint32_t>(found->size() + 1);
    // Moved after its size has been taken, since a moved-from string no longer has a dependable
    // length.
    s.result = std::move(found);
    return kdMoreData;
}

extern "C" std::int32_t kdGetResultTranslate(wchar_t* buffer, std::uint32_t size)
{
    if (!buffer)
        return kdInvalidArgument;
    State& s = state();
    std::lock_guard guard(s.lock);
    if (!s.result)
        return kdNoResult;
    // The kept text is not cleared, so a caller whose buffer was too small can try again.
    return copyOut(*s.result, buffer, size);
}
