/*
 * Saves text through a temporary file that takes the target's place in one move, and reads files
 * in blocks. A save runs begin, then write as often as needed, then commit; text collects in
 * buffer_ as bytes and goes out through writeBytes whenever flush runs. A system call that fails
 * during a save ends in fail, which keeps the first error and removes the temporary file, so later
 * writes and commits return false. A valid handle_ marks a save in progress.
 */
#include "ferrox/config/koc_file.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <iterator>

namespace ferrox::config {
namespace {

constexpr std::size_t bufferSize = 64 * 1024;

// The folder part of `path` with its separator; empty for a bare name.
std::wstring folderOf(const std::wstring& path)
{
    const std::size_t end = path.find_last_of(L"\\/:");
    return end == std::wstring::npos ? std::wstring() : path.substr(0, end + 1);
}

} // namespace

ReplacingFile::ReplacingFile(std::wstring path) : path_(std::move(path)), handle_(INVALID_HANDLE_VALUE) {}

ReplacingFile::~ReplacingFile()
{
    discard();
}

void ReplacingFile::discard() noexcept
{
    // A valid handle means that this object created newPath_. When begin gives up on a name that
    // is taken, the handle is invalid, so the file of that name is not deleted.
    if (handle_ != INVALID_HANDLE_VALUE) {
        ::CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        ::DeleteFileW(newPath_.c_str());
    }
}

bool ReplacingFile::fail(std::uint32_t error)
{
    // The first error wins. A zero code, possible when WriteFile succeeds with no bytes written,
    // becomes ERROR_WRITE_FAULT, so error() is nonzero after a failure that comes through here.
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
    // A short name in the target's folder: it fits wherever the target's folder does (a folder
    // path is at least 12 characters shorter than the longest file path), so a save near the
    // path limit works, and a name that is taken (left by a crash, or anyone's) stays as it is.
    const std::wstring folder = folderOf(path_);
    unsigned number = static_cast<unsigned>(::GetCurrentProcessId()) * 40503u ^ ::GetTickCount();
    for (unsigned attempt = 0;; ++attempt, ++number) {
        wchar_t name[16];
        std::swprintf(name, std::size(name), L"~K%03X.tmp", number & 0xFFFu);
        newPath_ = folder + name;
        // CREATE_NEW tests for the name and creates the file in one step, so `number` only has to
        // spread the names: FFF is followed by 000, and at most 101 names are tried.
        handle_ = ::CreateFileW(newPath_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                nullptr);
        if (handle_ != INVALID_HANDLE_VALUE)
            return true;
        const DWORD error = ::GetLastError();
        if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) || attempt >= 100)
            return fail(error);
    }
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
    // The buffer can grow past bufferSize by the last text, since it is flushed after the append.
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
        // Read before DeleteFileW can change it. The delete is needed here because handle_ is
        // already invalid, so discard, called by fail, does nothing.
        const DWORD error = ::GetLastError();
        ::DeleteFileW(newPath_.c_str());
        return fail(error);
    }
    return true;
}

// Only reading is shared, so a commit that replaces the same path fails while this object holds
// the file open.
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
