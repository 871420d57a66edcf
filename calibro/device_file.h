#pragma once
// The .cfg file: one DeviceRecord, 376 bytes.

#include "calibro/device_record.h"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace calibro {

// A file that could not be created, opened, read or written, with the system's reason.
class FileError : public std::runtime_error {
public:
    enum class Operation { create, open, read, write };

    FileError(Operation operation, std::wstring path, std::uint32_t systemCode);

    Operation operation() const noexcept { return operation_; }
    const std::wstring& path() const noexcept { return path_; }
    std::uint32_t systemCode() const noexcept { return systemCode_; }
    // For the user: what failed, on which file, and why.
    const std::wstring& text() const noexcept { return text_; }

private:
    FileError(Operation operation, std::wstring path, std::uint32_t systemCode, std::wstring text);

    Operation operation_;
    std::wstring path_;
    std::uint32_t systemCode_;
    std::wstring text_;
};

// Fills `record` from the file at `path`; a structure that is not valid leaves its part as it
// was (the caller sets the defaults first). On FileError `record` is unchanged.
void loadDeviceRecord(DeviceRecord& record, const std::wstring& path);

// Completes both headers and writes the file at `path`. The file is replaced only once the
// whole record is written, keeping its security and attributes; on FileError both `record` and
// any earlier file are unchanged, and the error names the file that failed (a temporary file in
// the same folder until it takes the place of `path`).
void saveDeviceRecord(DeviceRecord& record, const std::wstring& path);

// How an existing file is replaced: ReplaceFileW without a backup (`replaced`, `replacement`);
// 0 or the system's error code. The system's unless a test gives another.
using FileReplacer = std::function<std::uint32_t(const std::wstring& replaced, const std::wstring& replacement)>;
std::uint32_t systemReplaceFile(const std::wstring& replaced, const std::wstring& replacement);
// The same; a replacement that failed after the old file was removed (1176) is moved into
// place, and if that fails too the new data stays in the temporary file that the error names.
void saveDeviceRecord(DeviceRecord& record, const std::wstring& path, const FileReplacer& replace);

} // namespace calibro
