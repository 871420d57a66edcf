#pragma once
// COM task memory for results handed to clients.

#include <windows.h>
#include <objbase.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <type_traits>

#include "fxl/exception.h"

namespace fxl::os::win32::com {

struct TaskMemFree {
    void operator()(void* p) const noexcept { ::CoTaskMemFree(p); }
};

// Owns a task-memory block until it is handed to the client with release().
template <class T>
using TaskMem = std::unique_ptr<T, TaskMemFree>;

// Sets `count` elements to zero bytes. A count of 0 (or no array) is a caller fault.
template <class T>
void zeroMemory(T* array, std::size_t count)
{
    static_assert(std::is_trivially_copyable_v<T>);
    FXL_CALL_NAME(L"fxl::os::win32::com::zeroMemory");
    if (count == 0 || array == nullptr)
        throw ::fxl::Exception(L"Invalid argument", FXL_HERE);
    std::memset(static_cast<void*>(array), 0, count * sizeof(T));
}

// A zero-filled array of `count` elements in task memory; null when memory is short.
template <class T>
T* allocArray(std::size_t count) noexcept
{
    static_assert(std::is_trivially_copyable_v<T>);
    if (count == 0 || count > SIZE_MAX / sizeof(T))
        return nullptr;
    void* p = ::CoTaskMemAlloc(count * sizeof(T));
    if (p)
        std::memset(p, 0, count * sizeof(T));
    return static_cast<T*>(p);
}

// A terminated copy of `text` in task memory; null when memory is short.
wchar_t* allocString(std::wstring_view text) noexcept;

} // namespace fxl::os::win32::com
