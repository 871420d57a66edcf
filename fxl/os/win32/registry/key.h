#pragma once
// One registry key named by a root key and a path below it. Every operation that fails
// raises fxl::Exception with the system's text for the error.

#include <windows.h>

#include <string>
#include <string_view>

namespace fxl::os::win32::registry {

// The predefined handle of a root key name ("HKEY_CLASSES_ROOT", ...); 0 for other names.
HKEY rootHandle(std::wstring_view rootName) noexcept;

inline constexpr const wchar_t* classesRoot = L"HKEY_CLASSES_ROOT";
inline constexpr const wchar_t* currentUser = L"HKEY_CURRENT_USER";
inline constexpr const wchar_t* localMachine = L"HKEY_LOCAL_MACHINE";

class Key {
public:
    Key(const std::wstring& rootName, const std::wstring& path);
    ~Key();
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    // Closes the key and names another. A path that is empty or starts or ends with a
    // backslash raises "Incorrect registry path."
    void reinit(const std::wstring& rootName, const std::wstring& path);

    // Opens the key; a key already open for writing stays as it is.
    void open(REGSAM access);
    void openForRead() { open(KEY_READ); }
    void openForWrite() { open(KEY_WRITE); }
    bool isExist();
    // Creates the key (and the missing keys above it) unless it exists.
    void create();
    // Creates the key when needed and writes a REG_SZ value.
    void setStringValue(const std::wstring& valueName, const std::wstring& text);
    void setDefaultValue(const std::wstring& text) { setStringValue(std::wstring(), text); }

    const std::wstring& name() const noexcept { return name_; }
    const std::wstring& parentPath() const noexcept { return parentPath_; }
    const std::wstring& rootName() const noexcept { return rootName_; }
    HKEY root() const noexcept { return root_; }
    bool isOpen() const noexcept { return handle_ != nullptr; }
    std::wstring path() const;

private:
    void close() noexcept;

    std::wstring name_;
    std::wstring parentPath_;
    std::wstring rootName_ = currentUser;
    HKEY root_ = HKEY_CURRENT_USER;
    bool openForWriting_ = false;
    HKEY handle_ = nullptr;
};

} // namespace fxl::os::win32::registry
