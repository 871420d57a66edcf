#include "ferrox/config/koc_file.h"

#include <windows.h>

#include <algorithm>

namespace ferrox::config {
namespace {

constexpr std::size_t bufferSize = 64 * 1024;

} // namespace

ReplacingFile::ReplacingFile(std::wstring path)
    : path_(std::move(path)), newPath_(path_ + L".saving"), handle_(INVALID_HANDLE_VALUE)
{
}

ReplacingFile::~ReplacingFile()
{
    discard();
}

void ReplacingFile::discard() noexcept
{
    if (handle_ != INVALID_HANDLE_VALUE) {
        ::CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        ::DeleteFileW(newPath_.c_str());
    }
}

bool ReplacingFile::fail(std::uint32_t error)
{
    if (error_ == 0)
        error_ = error != 0 ? error : ERROR_WRITE_FAULT;
    discard();
    return false;
}

bool ReplacingFile::begin()
{
    if (error_ != 0)
        return false;
    buffer_.reserve(bufferSize);
    handle_ = ::CreateFileW(newPath_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE)
        return fail(::GetLastError());
    return true;
}

bool ReplacingFile::writeBytes(const std::uint8_t* data, std::size_t size, std::uint32_t& error)
{
    while (size != 0) {
        const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 20));
        DWORD written = 0;
        if (!::WriteFile(handle_, data, ask, &written, nullptr) || written == 0) {
            error = ::GetLastError();
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

bool ReplacingFile::flush()
{
    if (buffer_.empty())
        return true;
    std::uint32_t error = 0;
    if (!writeBytes(buffer_.data(), buffer_.size(), error))
        return fail(error);
    buffer_.clear();
    return true;
}

bool ReplacingFile::write(std::wstring_view text)
{
    if (handle_ == INVALID_HANDLE_VALUE)
        return false;
    koc::appendUtf16le(buffer_, text);
    return buffer_.size() < bufferSize || flush();
}

bool ReplacingFile::commit()
{
    if (handle_ == INVALID_HANDLE_VALUE || !flush())
        return false;
    if (!::FlushFileBuffers(handle_))
        return fail(::GetLastError());
    const BOOL closed = ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    if (!closed || !::MoveFileExW(newPath_.c_str(), path_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = ::GetLastError();
        ::DeleteFileW(newPath_.c_str());
        return fail(error);
    }
    return true;
}

KocInputFile::KocInputFile(const std::wstring& path)
    : handle_(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr))
{
    if (handle_ == INVALID_HANDLE_VALUE)
        error_ = ::GetLastError();
}

KocInputFile::~KocInputFile()
{
    if (handle_ != INVALID_HANDLE_VALUE)
        ::CloseHandle(handle_);
}

bool KocInputFile::isOpen() const noexcept
{
    return handle_ != INVALID_HANDLE_VALUE;
}

std::size_t KocInputFile::read(std::span<std::uint8_t> into)
{
    if (handle_ == INVALID_HANDLE_VALUE || error_ != 0 || into.empty())
        return 0;
    DWORD got = 0;
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(into.size(), 1u << 20));
    if (!::ReadFile(handle_, into.data(), ask, &got, nullptr)) {
        error_ = ::GetLastError();
        return 0;
    }
    return got;
}

} // namespace ferrox::config
