/*
 * Saves device records to a temporary folder, loads them back and compares the raw bytes, covering
 * the file layout, truncated files, failures, very long paths and replacement of an existing file.
 * A save closes the record's structures, writes a temporary file beside the target and then puts
 * it in the target's place; the tests therefore also look for leftover files. A load copies what
 * the file holds over the record passed in, so callers fill that record with defaults first.
 */
#include "calibro/device_file.h"

#include "file_fixture.h"
#include "fxl/os/win32/system_message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

using calibro::DeviceRecord;
using calibro::FileError;

DeviceRecord defaults()
{
    DeviceRecord r;
    r.setDefaults();
    return r;
}

// Copies the bytes out because a value at an arbitrary offset may be misaligned for T. The caller
// must make sure that offset + sizeof(T) lies within the vector.
template <typename T>
T at(const std::vector<std::byte>& b, std::size_t offset)
{
    T v;
    std::memcpy(&v, b.data() + offset, sizeof v);
    return v;
}

// Compares the headers and any padding as well as the fields, and floats by their bits, so it is
// stricter than a comparison field by field.
bool same(const DeviceRecord& a, const DeviceRecord& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// System messages usually end in a line break, which is trimmed here so that the reason can be
// searched for inside a longer error text.
std::wstring fxlReason(std::uint32_t code)
{
    std::wstring text = fxl::os::win32::getSystemMessage(0, code);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.pop_back();
    return text;
}

using DeviceFile = TempFolder;

// The file is two structures back to back, 152 + 224 = 376 bytes, each starting with its own size.
// The second therefore begins at offset 152, and its last field checked here, at 364, lies 212
// bytes into it.
TEST_F(DeviceFile, aNewRecordSavedAtOnceGivesThe376BytesOfTheLayout)
{
    DeviceRecord r = defaults();
    const std::wstring file = path(L"new.cfg");
    calibro::saveDeviceRecord(r, file);

    const auto b = readAll(file);
    // Must be fatal: the reads below use fixed offsets into the vector.
    ASSERT_EQ(b.size(), 376u);
    EXPECT_EQ(at<std::uint32_t>(b, 0), 152u);
    EXPECT_EQ(at<std::uint32_t>(b, 4), 65615u);
    EXPECT_EQ(at<std::uint8_t>(b, 136), 3u);
    EXPECT_EQ(at<std::uint32_t>(b, 152), 224u);
    EXPECT_EQ(at<std::uint32_t>(b, 156), 65616u);
    EXPECT_EQ(at<float>(b, 192), 1.0f);
    EXPECT_EQ(at<float>(b, 364), 5.0f);
    EXPECT_EQ(ktIsStructureValid(reinterpret_cast<const KorvexHeader*>(b.data())), ktOk);
    EXPECT_EQ(ktIsStructureValid(reinterpret_cast<const KorvexHeader*>(b.data() + 152)), ktOk);
    // The record now holds what the file holds.
    EXPECT_EQ(std::memcmp(&r, b.data(), 376), 0);
    // The folder listing also shows that the temporary file is gone after a successful save.
    EXPECT_EQ(entries(), std::vector<std::wstring>{L"new.cfg"});
}

TEST_F(DeviceFile, saveThenLoadGivesBackEveryFieldAndASecondSaveReplacesTheFile)
{
    DeviceRecord r = defaults();
    r.device.masterDeviceType = 1;
    r.device.masterDeviceSerNum = ~0ull;
    r.device.deviceType = 2;
    r.device.deviceSerNum = 77;
    // Fills the name with 63 characters, the longest text that leaves room for the terminating
    // zero.
    calibro::storeText(r.device.deviceName, std::string(63, 'n'));
    r.device.deviceAddress = 246;
    r.channel.freq = 12.5f;
    calibro::storeText(r.channel.measure, "bar");
    calibro::storeText(r.channel.channelName, "Outlet");
    r.channel.reserved0 = 3.0f;
    r.channel.maxLevel = 16.0f;
    r.channel.reference = 8.0f;
    r.channel.reserved1 = 4.0f;
    r.channel.resolution = 0.5f;
    r.channel.dataAddress = 4294967295u;
    r.channel.commandReadData = 1;
    r.channel.dataType = 1;
    r.channel.multiplicator = -2.0f;
    r.channel.addicator = 100.0f;
    r.channel.liveTime = 0.25f;
    const std::wstring file = path(L"full.cfg");
    calibro::saveDeviceRecord(r, file);

    DeviceRecord back = defaults();
    calibro::loadDeviceRecord(back, file);
    // The full byte comparison works because saving also updated the headers in r, not just those
    // in the file.
    EXPECT_TRUE(same(back, r));

    r.channel.liveTime = 9.0f;
    calibro::saveDeviceRecord(r, file);
    calibro::loadDeviceRecord(back, file);
    EXPECT_EQ(back.channel.liveTime, 9.0f);
    EXPECT_EQ(entries(), std::vector<std::wstring>{L"full.cfg"});
}

TEST_F(DeviceFile, shortFilesAreReadAsFarAsTheyGo)
{
    DeviceRecord saved = defaults();
    saved.device.deviceAddress = 17;
    saved.channel.freq = 2.0f;
    saved.channel.dataType = 2;
    saved.channel.liveTime = 60.0f;
    // Closing comes before the size is changed, and the channel is then closed a second time so
    // that its header agrees with the shortened size.
    saved = calibro::closedRecord(saved);
    saved.channel.header.size = 204;
    ktCloseStructure(&saved.channel.header);
    const auto whole = calibro::fileBytes(saved);

    const std::wstring file = path(L"short.cfg");
    // The channel is cut to 204 bytes. Its liveTime starts at byte 212, so the saved 60 is not in
    // the file and the default 5 must remain.
    writeAll(file, {whole.begin(), whole.begin() + 152 + 204});
    DeviceRecord r = defaults();
    calibro::loadDeviceRecord(r, file);
    EXPECT_EQ(r.device.deviceAddress, 17);
    EXPECT_EQ(r.channel.freq, 2.0f);
    EXPECT_EQ(r.channel.dataType, 2);
    EXPECT_EQ(r.channel.multiplicator, 1.0f);
    EXPECT_EQ(r.channel.addicator, 0.0f);
    EXPECT_EQ(r.channel.liveTime, 5.0f);

    // One byte less than the first structure: nothing is taken from the file, not even the address
    // 17, and no error is raised.
    writeAll(file, {whole.begin(), whole.begin() + 151});
    DeviceRecord s = defaults();
    calibro::loadDeviceRecord(s, file);
    EXPECT_TRUE(same(s, defaults()));
}

TEST_F(DeviceFile, failuresNameTheOperationAndTheSystemsReasonAndChangeNothing)
{
    std::filesystem::create_directory(folder_ / L"folder.cfg");
    // A file that another program holds open for reading only.
    const std::wstring locked = path(L"locked.cfg");
    {
        DeviceRecord old = defaults();
        calibro::saveDeviceRecord(old, locked);
    }
    const auto oldBytes = readAll(locked);
    // Sharing for reading alone denies other openers write and delete access, so the file cannot
    // be replaced while this handle is open.
    const HANDLE holder = ::CreateFileW(locked.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);

    // The values differ from the defaults and the headers are not closed, so a failed load that
    // filled in something, or a failed save that closed the caller's record, would show up in the
    // comparison.
    DeviceRecord changed = defaults();
    changed.device.deviceAddress = 99;
    changed.channel.liveTime = 1.0f;

    enum Action { load, save };
    // The failing step decides which path the error names. In a missing folder the temporary file
    // cannot be created, so the error names that file. For a target that is a folder or is held
    // open, the temporary file is already written and putting it in place fails, so the error
    // names the target.
    const struct {
        const char* what;
        Action action;
        std::wstring file;
        FileError::Operation operation;
        std::uint32_t code; // 0: any
        bool temporaryFails; // the error names the temporary file beside `file`
    } cases[] = {
        {"load of a missing file", load, path(L"missing.cfg"), FileError::Operation::open, ERROR_FILE_NOT_FOUND, false},
        {"load of a folder", load, path(L"folder.cfg"), FileError::Operation::open, 0, false},
        {"save into a missing folder", save, path(L"no\\such.cfg"), FileError::Operation::create,
         ERROR_PATH_NOT_FOUND, true},
        {"save onto a folder", save, path(L"folder.cfg"), FileError::Operation::write, 0, false},
        {"save onto a file held open by another", save, locked, FileError::Operation::write, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceRecord r = changed;
        try {
            if (c.action == load)
                calibro::loadDeviceRecord(r, c.file);
            else
                calibro::saveDeviceRecord(r, c.file);
            ADD_FAILURE() << "no error";
        } catch (const FileError& e) {
            EXPECT_EQ(e.operation(), c.operation);
            if (c.temporaryFails) {
                EXPECT_NE(e.path(), c.file);
                EXPECT_EQ(std::filesystem::path(e.path()).parent_path(), std::filesystem::path(c.file).parent_path());
            } else {
                EXPECT_EQ(e.path(), c.file);
            }
            if (c.code != 0) {
                EXPECT_EQ(e.systemCode(), c.code);
            }
            const std::wstring reason = fxlReason(e.systemCode());
            EXPECT_FALSE(reason.empty()) << "the system has a text for " << e.systemCode();
            // Comparing the two positions ties the quoted path to the first quotation mark of the
            // text, with the reason following the colon.
            EXPECT_EQ(e.text().find(L"\"" + e.path() + L"\": "), e.text().find(L'"'));
            EXPECT_NE(e.text().find(reason), std::wstring::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("Cannot "), std::string::npos);
        }
        EXPECT_TRUE(same(r, changed));
    }
    ::CloseHandle(holder);
    EXPECT_EQ(readAll(locked), oldBytes);
    EXPECT_TRUE(std::filesystem::is_directory(folder_ / L"folder.cfg"));
    // Directory iteration promises no order, so the names are sorted before they are compared.
    auto names = entries();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::wstring>{L"folder.cfg", L"locked.cfg"})) << "no temporary file is left";
}

// Paths as long as the system allows: the whole path at MAX_PATH - 1 characters, through a long
// file name or through a folder as deep as a folder path may be. Saving twice replaces the file.
TEST_F(DeviceFile, savesAndReplacesFilesWhosePathIsAtTheLimit)
{
    // MAX_PATH is 260 and counts the terminator, leaving 259 characters.
    constexpr std::size_t limit = MAX_PATH - 1;
    const std::wstring base = folder_.wstring() + L"\\";
    // Keeps the unsigned subtractions below from wrapping: a base shorter than 228 characters
    // leaves at least 20 for the folder name, whose full path then has 247.
    ASSERT_LT(base.size() + 20, std::size_t(MAX_PATH - 12));
    // The longest folder path: MAX_PATH - 12 with its terminator.
    const std::wstring deep = base + std::wstring(MAX_PATH - 13 - base.size(), L'd');
    ASSERT_TRUE(::CreateDirectoryW(deep.c_str(), nullptr)) << ::GetLastError();
    // The first two paths come to exactly 259 characters; the second is 247 for the folder, a
    // separator, seven letters and the extension. The third tests the length of the name instead:
    // with a base of 40 its path has 290 characters, past the limit. NTFS allows 255 characters in
    // a name, so a temporary name made by adding more than five to this one would not fit.
    const struct {
        const char* what;
        std::wstring file;
    } cases[] = {
        {"a long file name", base + std::wstring(limit - base.size() - 4, L'n') + L".cfg"},
        {"a long folder", deep + L"\\" + std::wstring(limit - deep.size() - 5, L'f') + L".cfg"},
        {"a file name of 250 characters", base + std::wstring(246, L'x') + L".cfg"},
    };
    // The deep folder is listed too, since the recursive search below visits folders as well as
    // files.
    std::vector<std::filesystem::path> saved{deep};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_LE(c.file.size(), std::max(limit, base.size() + 250));
        DeviceRecord r = defaults();
        r.device.deviceAddress = 42;
        try {
            calibro::saveDeviceRecord(r, c.file);
            r.channel.liveTime = 7.0f;
            // The file exists by now, so this save has to replace it; the changed liveTime shows
            // which of the two saves is read back.
            calibro::saveDeviceRecord(r, c.file);
            DeviceRecord back = defaults();
            calibro::loadDeviceRecord(back, c.file);
            EXPECT_TRUE(same(back, r));
        } catch (const FileError& e) {
            ADD_FAILURE() << e.what();
        }
        saved.emplace_back(c.file);
    }
    std::vector<std::filesystem::path> left;
    // The search is recursive because the temporary file for the second case is created inside the
    // deep folder.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_))
        if (std::find(saved.begin(), saved.end(), entry.path()) == saved.end())
            left.push_back(entry.path());
    EXPECT_TRUE(left.empty()) << "temporary files left: " << left.size();
}

// ReplaceFileW without a backup name can remove the old file and then fail to move the new one
// (ERROR_UNABLE_TO_MOVE_REPLACEMENT): the new file is then moved into place, and when even that
// fails it stays where it is, named by the error, since it is the only copy left.
TEST_F(DeviceFile, aReplacementThatRemovedTheOldFileNeverLosesTheNewOne)
{
    const std::wstring file = (folder_ / L"device.cfg").wstring();
    DeviceRecord old = defaults();
    old.device.deviceAddress = 1;
    calibro::saveDeviceRecord(old, file);
    const auto removesThen = [](bool blockTarget) {
        return [blockTarget](const std::wstring& replaced, const std::wstring&) -> std::uint32_t {
            ::DeleteFileW(replaced.c_str());
            if (blockTarget)
                ::CreateDirectoryW(replaced.c_str(), nullptr);
            return ERROR_UNABLE_TO_MOVE_REPLACEMENT;
        };
    };

    DeviceRecord r = defaults();
    r.device.deviceAddress = 2;
    // The target's name is free after the deletion, so the later move succeeds and the caller sees
    // no error.
    ASSERT_NO_THROW(calibro::saveDeviceRecord(r, file, removesThen(false)));
    DeviceRecord back = defaults();
    calibro::loadDeviceRecord(back, file);
    EXPECT_TRUE(same(back, r));
    EXPECT_EQ(entries(), std::vector<std::wstring>{L"device.cfg"});

    r.device.deviceAddress = 3;
    try {
        calibro::saveDeviceRecord(r, file, removesThen(true));
        ADD_FAILURE() << "a save whose file went nowhere succeeded";
    } catch (const FileError& e) {
        EXPECT_NE(e.path(), file);
        ASSERT_EQ(std::filesystem::path(e.path()).parent_path(), folder_);
        DeviceRecord kept = defaults();
        // Loading from the path in the error proves that the surviving file is complete and holds
        // address 3, not merely that some file exists.
        calibro::loadDeviceRecord(kept, e.path());
        EXPECT_EQ(kept.device.deviceAddress, 3) << "the only copy of the new data is gone";
        ::DeleteFileW(e.path().c_str());
    }
    ::RemoveDirectoryW(file.c_str());
}

// Replacing the file keeps what the user or an administrator set on it.
TEST_F(DeviceFile, replacingKeepsTheFilesAttributes)
{
    const std::wstring file = path(L"kept.cfg");
    DeviceRecord r = defaults();
    calibro::saveDeviceRecord(r, file);
    const DWORD attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE;
    ASSERT_TRUE(::SetFileAttributesW(file.c_str(), attributes));
    // Confirms that the file system kept the attribute, so that the same check after the save says
    // something about the save.
    ASSERT_EQ(::GetFileAttributesW(file.c_str()) & FILE_ATTRIBUTE_HIDDEN, DWORD(FILE_ATTRIBUTE_HIDDEN));

    r.device.deviceAddress = 5;
    // Moving a new file over the old one would leave it with the new file's attributes, and
    // reopening a hidden file with CREATE_ALWAYS without naming that attribute is denied. The save
    // has to avoid both effects.
    calibro::saveDeviceRecord(r, file);
    EXPECT_EQ(::GetFileAttributesW(file.c_str()) & FILE_ATTRIBUTE_HIDDEN, DWORD(FILE_ATTRIBUTE_HIDDEN));
    DeviceRecord back = defaults();
    calibro::loadDeviceRecord(back, file);
    // Shows that the contents were really replaced, since an untouched old file would also still
    // be hidden.
    EXPECT_EQ(back.device.deviceAddress, 5);
}

} // namespace
