#pragma once
// .koc files on disk: a save that replaces the old file only once the new one is complete, and
// a reader of a file's bytes for the line reader.

#include "ferrox/config/koc_line.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ferrox::config {

// Writes a new file beside `path` and puts it in place of the old one on commit; until then
// (and whenever a step fails) the old file stays as it was. An uncommitted new file is removed.
class ReplacingFile {
public:
    explicit ReplacingFile(std::wstring path);
    virtual ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    // Creates the new file.
    bool begin();
    // Appends the text as UTF-16LE code units.
    bool write(std::wstring_view text);
    // Writes what is buffered, flushes and closes the new file, then replaces the old one.
    bool commit();

    const std::wstring& path() const noexcept { return path_; }
    // The system error code of the first failure; 0 while none happened.
    std::uint32_t error() const noexcept { return error_; }

protected:
    // One write of the new file's bytes; false (with the error in `error`) when it fails.
    virtual bool writeBytes(const std::uint8_t* data, std::size_t size, std::uint32_t& error);

private:
    bool fail(std::uint32_t error);
    bool flush();
    void discard() noexcept;

    std::wstring path_;
    std::wstring newPath_;
    void* handle_;
    std::vector<std::uint8_t> buffer_;
    std::uint32_t error_ = 0;
};

// A file opened for reading, as the byte source of a line reader.
class KocInputFile {
public:
    explicit KocInputFile(const std::wstring& path);
    ~KocInputFile();
    KocInputFile(const KocInputFile&) = delete;
    KocInputFile& operator=(const KocInputFile&) = delete;

    bool isOpen() const noexcept;
    // The system error of the open, or of the first failed read.
    std::uint32_t error() const noexcept { return error_; }
    // Reads into `into`; 0 at the end and after a failed read.
    std::size_t read(std::span<std::uint8_t> into);

private:
    void* handle_;
    std::uint32_t error_ = 0;
};

} // namespace ferrox::config
