/*
 * Looks up message texts, first in the message table of the program's own executable and then in
 * the system's, so a program can supply its own wording for a code. An empty result from the first
 * lookup is what leads to the second.
 */
#include "fxl/os/win32/system_message.h"

#include <windows.h>

namespace fxl::os::win32 {

namespace {

struct LocalBuffer {
    wchar_t* p = nullptr;
    ~LocalBuffer() { if (p) ::LocalFree(p); }
};

std::wstring format(DWORD source, HMODULE module, DWORD language, DWORD code)
{
    LocalBuffer buffer;
    // With ALLOCATE_BUFFER the system stores a pointer through this argument, hence the cast;
    // LocalBuffer frees that block on every return.
    const DWORD n = ::FormatMessageW(source | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                     module, code, language, reinterpret_cast<LPWSTR>(&buffer.p), 0, nullptr);
    if (n == 0 || !buffer.p)
        return {};
    return std::wstring(buffer.p, n);
}

} // namespace

std::wstring getSystemMessage(std::uint32_t language, std::uint32_t code)
{
    const DWORD lang = language & 0xFFFFu;
    std::wstring text = format(FORMAT_MESSAGE_FROM_HMODULE, ::GetModuleHandleW(nullptr), lang, code);
    if (text.empty())
        text = format(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, lang, code);
    return text;
}

std::wstring getLastSystemMessage()
{
    return getSystemMessage(0, ::GetLastError());
}

} // namespace fxl::os::win32
