#pragma once
// The file functions of the maker's file library (our stand-in).

#include <cstdint>

extern "C" {
// 1 when `path` names an existing file (not a folder), else 0.
std::int32_t kfFileExistsW(const wchar_t* path);
}
