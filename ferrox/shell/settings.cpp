/*
 * Reads and writes the flag and the path that the registry keeps between runs. Each function opens
 * the key anew through OpenKey, which closes it on return, so no handle outlives a call. Reading
 * takes the flag first and the path second, and a failure returns what was gathered so far.
 * Writing needs rights under HKEY_LOCAL_MACHINE that ordinary accounts usually lack, so false is a
 * normal result.
 */
#include "ferrox/shell/settings.h"

#include <windows.h>

#include <vector>

namespace ferrox {
namespace {

constexpr const wchar_t* alwaysLoadLastValue = L"opcAlwaysLoadLast";
constexpr const wchar_t* lastConfigurationValue = L"opcLastCfg";

class OpenKey {
public:
    explicit OpenKey(REGSAM access)
    {
        // Null is the one sign of failure; the destructor and the users of get() test for it.
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, settingsKey, 0, access, &key_) != ERROR_SUCCESS)
            key_ = nullptr;
    }
    ~OpenKey()
    {
        if (key_)
            ::RegCloseKey(key_);
    }
    // A copy would close the same handle twice.
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;
    HKEY get() const noexcept { return key_; }

private:
    HKEY key_ = nullptr;
};

} // namespace

StoredSettings readSettings()
{
    StoredSettings settings;
    OpenKey key(KEY_READ);
    if (!key.get())
        return settings;
    DWORD flag = 0;
    DWORD size = sizeof flag;
    DWORD type = 0;
    // A value shorter than four bytes is read successfully but fills only part of flag, hence the
    // size test. A longer one fails with ERROR_MORE_DATA.
    if (::RegQueryValueExW(key.get(), alwaysLoadLastValue, nullptr, &type, reinterpret_cast<BYTE*>(&flag), &size) !=
            ERROR_SUCCESS ||
        size != sizeof flag)
        return settings;
    // Set before the path is read, so a path that cannot be read still leaves the flag known.
    settings.alwaysLoadLast = flag != 0;
    if (flag == 0)
        return settings;
    // Read at its real length: a path may be longer than MAX_PATH.
    std::vector<wchar_t> path;
    LONG rc = ERROR_MORE_DATA;
    // The value may grow between the size query and the read. The read then reports
    // ERROR_MORE_DATA and the size is asked again, for four rounds at most.
    for (int attempt = 0; rc == ERROR_MORE_DATA && attempt < 4; ++attempt) {
        size = 0;
        if (::RegQueryValueExW(key.get(), lastConfigurationValue, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
            return settings;
        // The spare element keeps the buffer from being empty when the value holds no data; the
        // size offered to the read leaves it out.
        path.assign(size / sizeof(wchar_t) + 1, L'\0');
        size = static_cast<DWORD>((path.size() - 1) * sizeof(wchar_t));
        rc = ::RegQueryValueExW(key.get(), lastConfigurationValue, nullptr, &type, reinterpret_cast<BYTE*>(path.data()),
                                &size);
    }
    if (rc == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
        // With or without a stored terminating null.
        std::wstring text(path.data(), size / sizeof(wchar_t));
        // Ten bytes holding "C:\a" and its null give five characters, cut here to four.
        if (const auto end = text.find(L'\0'); end != std::wstring::npos)
            text.resize(end);
        settings.lastConfiguration = std::move(text);
    }
    return settings;
}

bool storeAlwaysLoadLast(bool on)
{
    OpenKey key(KEY_WRITE);
    const DWORD flag = on ? 1 : 0;
    return key.get() && ::RegSetValueExW(key.get(), alwaysLoadLastValue, 0, REG_DWORD,
                                         reinterpret_cast<const BYTE*>(&flag), sizeof flag) == ERROR_SUCCESS;
}

bool storeLastConfiguration(const std::wstring& path)
{
    OpenKey key(KEY_WRITE);
    // The size is in bytes and includes the terminating null: "C:\a" is stored as (4 + 1) * 2 = 10
    // bytes.
    return key.get() &&
           ::RegSetValueExW(key.get(), lastConfigurationValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                            static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

} // namespace ferrox
