#include "calibro/device_file.h"

#include "calibro/ansi_text.h"
#include "fxl/os/win32/system_message.h"

#include <windows.h>

#include <array>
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

// A new file beside `path`, for writing; its name goes to `tempPath`.
File createSibling(const std::wstring& path, std::wstring& tempPath)
{
    for (unsigned attempt = 0;; ++attempt) {
        tempPath = path + L"." + std::to_wstring(::GetCurrentProcessId()) + L"." + std::to_wstring(attempt) + L".tmp";
        File file(::CreateFileW(tempPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                nullptr));
        if (file.valid())
            return file;
        const DWORD code = ::GetLastError();
        if ((code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) || attempt >= 100)
            fail(FileError::Operation::create, path, code);
    }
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

void saveDeviceRecord(DeviceRecord& record, const std::wstring& path)
{
    const DeviceRecord closed = closedRecord(record);
    const auto bytes = fileBytes(closed);

    std::wstring tempPath;
    File file = createSibling(path, tempPath);
    const auto writeFailed = [&](DWORD code) {
        file.close();
        ::DeleteFileW(tempPath.c_str());
        fail(FileError::Operation::write, path, code);
    };
    DWORD written = 0;
    if (!::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr))
        writeFailed(::GetLastError());
    if (written != bytes.size())
        writeFailed(ERROR_HANDLE_DISK_FULL);
    if (!::FlushFileBuffers(file.get()) || !file.close())
        writeFailed(::GetLastError());
    if (!::MoveFileExW(tempPath.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        writeFailed(::GetLastError());
    record = closed;
}

} // namespace calibro
