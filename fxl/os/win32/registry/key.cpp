/*
 * Splits a registry path into parent and name, and opens, creates and writes the key through one
 * cached handle. reinit only names the key; the registry is first touched by open, which the other
 * operations go through. Writing runs create, then openForWrite, then the value itself, and
 * openForWriting_ tells whether the cached handle can be kept.
 */
#include "fxl/os/win32/registry/key.h"

#include "fxl/exception.h"
#include "fxl/os/win32/system_message.h"

namespace fxl::os::win32::registry {

namespace {

struct RootKey {
    const wchar_t* name;
    HKEY handle;
};

const RootKey rootKeys[] = {
    {L"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
    {L"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
    {L"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
    {L"HKEY_USERS", HKEY_USERS},
    {L"HKEY_PERFORMANCE_DATA", HKEY_PERFORMANCE_DATA},
    {L"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
    {L"HKEY_DYN_DATA", HKEY_DYN_DATA},
    {L"HKEY_PERFORMANCE_TEXT", HKEY_PERFORMANCE_TEXT},
    {L"HKEY_PERFORMANCE_NLSTEXT", HKEY_PERFORMANCE_NLSTEXT},
};

std::wstring systemText(LSTATUS code)
{
    return getSystemMessage(0, static_cast<std::uint32_t>(code));
}

} // namespace

// The comparison is exact, so case matters and short forms such as HKLM give null.
HKEY rootHandle(std::wstring_view rootName) noexcept
{
    for (const RootKey& r : rootKeys)
        if (rootName == r.name)
            return r.handle;
    return nullptr;
}

Key::Key(const std::wstring& rootName, const std::wstring& path)
{
    reinit(rootName, path);
}

Key::~Key()
{
    close();
}

void Key::close() noexcept
{
    if (handle_) {
        ::RegCloseKey(handle_);
        handle_ = nullptr;
    }
    openForWriting_ = false;
}

void Key::reinit(const std::wstring& rootName, const std::wstring& path)
{
    FXL_CALL_NAME(L"fxl::os::win32::registry::Key::reinit");
    close();
    rootName_ = rootName;
    // Root and root name are replaced before the path is checked, so after an exception they are
    // the new ones while name and parent path are empty.
    root_ = rootHandle(rootName);
    if (path.empty() || path.front() == L'\\' || path.back() == L'\\') {
        name_.clear();
        parentPath_.clear();
        throw Exception(L"Incorrect registry path.", FXL_HERE);
    }
    // Software\Vendor\App gives the name App and the parent Software\Vendor; a path without a
    // backslash is all name, and path() joins the two again.
    const auto slash = path.rfind(L'\\');
    if (slash == std::wstring::npos) {
        name_ = path;
        parentPath_.clear();
    } else {
        name_ = path.substr(slash + 1);
        parentPath_ = path.substr(0, slash);
    }
}

std::wstring Key::path() const
{
    return parentPath_.empty() ? name_ : parentPath_ + L"\\" + name_;
}

void Key::open(REGSAM access)
{
    FXL_CALL_NAME(L"fxl::os::win32::registry::Key::open");
    if (handle_ && openForWriting_)
        return;
    close();
    HKEY h = nullptr;
    const LSTATUS rc = ::RegOpenKeyExW(root_, path().c_str(), 0, access, &h);
    if (rc != ERROR_SUCCESS)
        throw Exception(L"Can`t open registry key -  " + systemText(rc), FXL_HERE);
    handle_ = h;
    // The whole mask is compared because KEY_READ and KEY_WRITE share a bit, and a test for
    // nonzero would take a read handle for a writable one.
    openForWriting_ = (access & KEY_WRITE) == KEY_WRITE;
}

bool Key::isExist()
{
    try {
        // On success the key stays open, so a later openForWrite has to close and reopen it.
        openForRead();
        return true;
    } catch (const Exception&) {
        return false;
    }
}

void Key::create()
{
    FXL_CALL_NAME(L"fxl::os::win32::registry::Key::create");
    if (isExist())
        return;
    HKEY h = nullptr;
    // This handle serves only to bring the key into being and is closed below; handle_ is left
    // alone.
    const LSTATUS rc = ::RegCreateKeyExW(root_, path().c_str(), 0, nullptr, 0, KEY_CREATE_SUB_KEY,
                                         nullptr, &h, nullptr);
    if (rc != ERROR_SUCCESS)
        throw Exception(L"Can`t create registry key \"" + name_ + L"\" -  " + systemText(rc),
                        FXL_HERE);
    ::RegCloseKey(h);
}

void Key::setStringValue(const std::wstring& valueName, const std::wstring& text)
{
    FXL_CALL_NAME(L"fxl::os::win32::registry::Key::setStringValue");
    create();
    openForWrite();
    // The size is in bytes and includes the terminator, as REG_SZ wants: two characters give 6.
    const auto bytes = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
    const LSTATUS rc = ::RegSetValueExW(handle_, valueName.empty() ? nullptr : valueName.c_str(), 0, REG_SZ,
                                        reinterpret_cast<const BYTE*>(text.c_str()), bytes);
    if (rc != ERROR_SUCCESS)
        throw Exception(L"Write registry value error " + systemText(rc), FXL_HERE);
}

} // namespace fxl::os::win32::registry
