#pragma once
// The operator's two settings under HKEY_LOCAL_MACHINE\SOFTWARE\KORVEX\Meridan. The key is
// opened, never created: where it is missing or closed to us, nothing is read or written.

#include <optional>
#include <string>

namespace ferrox {

inline constexpr const wchar_t* settingsKey = L"SOFTWARE\\KORVEX\\Meridan";

struct StoredSettings {
    // Nothing when the key or the value cannot be read.
    std::optional<bool> alwaysLoadLast;
    std::optional<std::wstring> lastConfiguration;
};

// opcLastCfg is read only when opcAlwaysLoadLast is non-zero.
StoredSettings readSettings();
// True when written.
bool storeAlwaysLoadLast(bool on);
bool storeLastConfiguration(const std::wstring& path);

} // namespace ferrox
