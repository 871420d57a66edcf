#pragma once
// The maker's translation library (our stand-in).
//
// kdSetLanguageDst loads the dictionary from the folder of the running program: the file
// "<source>.<destination>.kdict" (for example "ru-RU.en-US.kdict"), else the one named after the
// destination's language alone ("ru-RU.en.kdict"). The files are UTF-8 text in the format of
// korvex/dictionary_text.h. No file, or the same language on both sides, translates nothing.

#include <cstdint>

inline constexpr std::int32_t kdOk = 0;
inline constexpr std::int32_t kdNotFound = 1;       // no translation of the text
inline constexpr std::int32_t kdMoreData = 2;       // a translation exists; its length is in `size`
inline constexpr std::int32_t kdInvalidArgument = 3;
inline constexpr std::int32_t kdNoResult = 4;       // kdGetResultTranslate before a translation

extern "C" {
std::int32_t kdSetLanguageSrc(const wchar_t* locale);
std::int32_t kdSetLanguageDst(const wchar_t* locale);
// Looks `text` up in `context` (a program's file name, such as "calibro.exe"), ignoring its
// leading and trailing white space. With a found translation and `buffer` of `*size` characters
// that can hold it and its terminating zero, copies it there and gives kdOk. Otherwise, when a
// translation exists, sets `*size` to the characters it needs and gives kdMoreData; the
// translation is then kept for kdGetResultTranslate.
std::int32_t kdTranslate(const wchar_t* text, const wchar_t* context, wchar_t* buffer, std::uint32_t* size);
// Copies the translation kept by the last kdTranslate into `buffer` of `size` characters.
std::int32_t kdGetResultTranslate(wchar_t* buffer, std::uint32_t size);
}
