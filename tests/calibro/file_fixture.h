/*
 * Gives each test an empty folder and removes it afterwards, with helpers to write, read and list
 * the files in it. A test class derives from the fixture, and GoogleTest calls SetUp before and
 * TearDown after each test body. A derived class with its own SetUp has to call this one first,
 * since the helpers rely on folder_.
 */
#pragma once
// A folder of its own for each test, below the prefix's temporary folder.

#include <gtest/gtest.h>

#include <windows.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

class TempFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test programs running at the same time apart; the test name
        // separates the tests within one.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        folder_ = std::filesystem::temp_directory_path() /
                  (std::string("calibro_") + std::to_string(::GetCurrentProcessId()) + "_" + info->name());
        // A folder left by an earlier run with the same process id would otherwise bring its files
        // into this test.
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override
    {
        std::error_code ignored;
        // Resets attributes such as read-only first, because Windows can refuse to delete a file
        // that has them.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_, ignored))
            ::SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
        std::filesystem::remove_all(folder_, ignored);
    }

    std::wstring path(const wchar_t* name) const { return (folder_ / name).wstring(); }

    // A file that cannot be opened gives an empty result, the same as an empty file.
    static std::vector<std::byte> readAll(const std::wstring& file)
    {
        std::ifstream in(std::filesystem::path(file), std::ios::binary);
        std::vector<char> chars{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::vector<std::byte> bytes(chars.size());
        for (std::size_t i = 0; i < chars.size(); ++i)
            bytes[i] = static_cast<std::byte>(chars[i]);
        return bytes;
    }

    static void writeAll(const std::wstring& file, const std::vector<std::byte>& bytes)
    {
        std::ofstream out(std::filesystem::path(file), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    // Names of files and folders directly in the folder, in no particular order.
    std::vector<std::wstring> entries() const
    {
        std::vector<std::wstring> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder_))
            names.push_back(entry.path().filename().wstring());
        return names;
    }

    std::filesystem::path folder_;
};
