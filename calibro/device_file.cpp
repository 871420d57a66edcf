#include "calibro/device_file.h"

#include "calibro/ansi_text.h"
#include "fxl/os/win32/system_message.h"

#include <windows.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <iterator>
#include <cstddef>
#include <utility>

namespace calibro {

namespace {

std::wstring describe(FileError::Operation operation, const std::wstring& path, std::uint32_t code)
{
    const wchar_t* what = L"";
    switch (operation) {
    case FileError::Operation::create: what = L"Cannot create the file \""; break;
    case FileError::Operation::open: what = L"Cannot open the file \""; break;
    case FileError::Operation::read: what = L"Cannot read the file \""; break;
    case FileError::Operation::write: what = L"Cannot write the file \""; break;
    }
    std::wstring reason = fxl::os::win32::getSystemMessage(0, code);
    while (!reason.empty() && (reason.back() == L'\n' || reason.back() == L'\r' || reason.back() == L' '))
        reason.pop_back();
    if (reason.empty())
        reason = L"system error " + std::to_wstring(code) + L".";
    return what + path + L"\": " + reason;
}

class File {
public:
    File() = default;
    explicit File(HANDLE handle) : handle_(handle) {}
    ~File() { close(); }
    File(File&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File& operator=(File&&) = delete;

    bool valid() const noexcept { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const noexcept { return handle_; }
    // False, with the last error set, when the system reports a failure.
    bool close() noexcept
    {
        if (!valid())
            return true;
        const BOOL ok = ::CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        return ok != FALSE;
    }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

[[noreturn]] void fail(FileError::Operation operation, const std::wstring& path, DWORD code)
{
    throw FileError(operation, path, code);
}

// Reads up to `size` bytes, as many as the file holds; returns how many were read.
std::size_t readUpTo(const File& file, std::byte* buffer, std::size_t size, const std::wstring& path)
{
    std::size_t total = 0;
    while (total < size) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), buffer + total, static_cast<DWORD>(size - total), &got, nullptr))
            fail(FileError::Operation::read, path, ::GetLastError());
        if (got == 0)
            break;
        total += got;
    }
    return total;
}

// The folder part of `path` with its separator; empty for a bare name.
std::wstring folderOf(const std::wstring& path)
{
    const std::size_t end = path.find_last_of(L"\\/:");
    return end == std::wstring::npos ? std::wstring() : path.substr(0, end + 1);
}

// A new file for writing in `folder`, under a name short enough to fit wherever a file name
// fits (a folder path is at least 12 characters shorter than the longest file path); its path
// goes to `tempPath`.
File createTemporary(const std::wstring& folder, std::wstring& tempPath)
{
    static std::atomic<unsigned> counter{0};
    const unsigned seed = static_cast<unsigned>(::GetCurrentProcessId()) * 2654435761u ^ ::GetTickCount();
    for (unsigned attempt = 0;; ++attempt) {
        wchar_t name[16];
        std::swprintf(name, std::size(name), L"~%04X.tmp", (seed + counter++) & 0xFFFFu);
        tempPath = folder + name;
        File file(::CreateFileW(tempPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                nullptr));
        if (file.valid())
            return file;
        const DWORD code = ::GetLastError();
        if ((code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) || attempt >= 100)
            fail(FileError::Operation::create, tempPath, code);
    }
}

struct Replaced {
    DWORD code = ERROR_SUCCESS;
    // The old file is gone and the new data is only in the temporary file: it must stay.
    bool onlyCopyLeft = false;
};

// Puts the written file in place of `path`. An existing file is replaced with `replace`
// (ReplaceFileW), which keeps its security and attributes; a new one is moved into place.
Replaced replaceWith(const std::wstring& path, const std::wstring& tempPath, const FileReplacer& replace)
{
    const auto moveIntoPlace = [&] {
        // Without MOVEFILE_REPLACE_EXISTING: a file that appeared meanwhile is not overwritten.
        return ::MoveFileExW(tempPath.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH) ? ERROR_SUCCESS : ::GetLastError();
    };
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = ::GetLastError();
        return {code == ERROR_FILE_NOT_FOUND ? moveIntoPlace() : code};
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return {ERROR_ACCESS_DENIED};
    // Wine's ReplaceFileW moves a folder or a file that is in use aside instead of failing, and
    // does not carry the attributes over: check first, and set them again afterwards.
    const HANDLE target = ::CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, 0, nullptr);
    if (target == INVALID_HANDLE_VALUE)
        return {::GetLastError()};
    ::CloseHandle(target);
    if (const DWORD code = replace(path, tempPath); code != ERROR_SUCCESS) {
        if (code == ERROR_FILE_NOT_FOUND)
            return {moveIntoPlace()};
        if (code != ERROR_UNABLE_TO_MOVE_REPLACEMENT)
            return {code};
        // Without a backup name this means that the old file is gone already.
        if (const DWORD moved = moveIntoPlace(); moved != ERROR_SUCCESS)
            return {moved, true};
    }
    constexpr DWORD kept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                           FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    const DWORD now = ::GetFileAttributesW(path.c_str());
    if (now != INVALID_FILE_ATTRIBUTES && (now & kept) != (attributes & kept))
        ::SetFileAttributesW(path.c_str(), (now & ~kept) | (attributes & kept));
    return {};
}

} // namespace

FileError::FileError(Operation operation, std::wstring path, std::uint32_t systemCode)
    : FileError(operation, path, systemCode, describe(operation, path, systemCode))
{
}

FileError::FileError(Operation operation, std::wstring path, std::uint32_t systemCode, std::wstring text)
    : std::runtime_error(toAnsi(text, std::numeric_limits<std::size_t>::max(), CP_UTF8)), operation_(operation), path_(std::move(path)), systemCode_(systemCode),
      text_(std::move(text))
{
}

void loadDeviceRecord(DeviceRecord& record, const std::wstring& path)
{
    File file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid())
        fail(FileError::Operation::open, path, ::GetLastError());
    std::array<std::byte, fileSize> bytes{};
    const std::size_t n = readUpTo(file, bytes.data(), bytes.size(), path);
    takeFileBytes(record, std::span<const std::byte>(bytes.data(), n));
}

std::uint32_t systemReplaceFile(const std::wstring& replaced, const std::wstring& replacement)
{
    return ::ReplaceFileW(replaced.c_str(), replacement.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                          nullptr)
               ? ERROR_SUCCESS
               : ::GetLastError();
}

void saveDeviceRecord(DeviceRecord& record, const std::wstring& path)
{
    saveDeviceRecord(record, path, systemReplaceFile);
}

void saveDeviceRecord(DeviceRecord& record, const std::wstring& path, const FileReplacer& replace)
{
    const DeviceRecord closed = closedRecord(record);
    const auto bytes = fileBytes(closed);

    std::wstring tempPath;
    File file = createTemporary(folderOf(path), tempPath);
    // The error names the file that failed: the temporary one until it replaces the target.
    const auto failed = [&](const std::wstring& which, DWORD code) {
        file.close();
        ::DeleteFileW(tempPath.c_str());
        fail(FileError::Operation::write, which, code);
    };
    DWORD written = 0;
    if (!::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr))
        failed(tempPath, ::GetLastError());
    if (written != bytes.size())
        failed(tempPath, ERROR_HANDLE_DISK_FULL);
    if (!::FlushFileBuffers(file.get()) || !file.close())
        failed(tempPath, ::GetLastError());
    if (const Replaced replaced = replaceWith(path, tempPath, replace); replaced.code != ERROR_SUCCESS) {
        if (replaced.onlyCopyLeft)
            fail(FileError::Operation::write, tempPath, replaced.code);
        failed(path, replaced.code);
    }
    record = closed;
}

} // namespace calibro
