#pragma once
// Helpers for the COM objects of the library: task-memory storage and the boundary at
// which exceptions become HRESULTs.

#include <windows.h>
#include <objbase.h>

#include <cstddef>
#include <exception>
#include <new>

namespace fxl::opc {

// COM objects of the library live in COM task memory. `new (std::nothrow)` gives null
// when memory is short.
class TaskMemObject {
public:
    static void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return ::CoTaskMemAlloc(size); }
    static void operator delete(void* p, const std::nothrow_t&) noexcept { ::CoTaskMemFree(p); }
    static void operator delete(void* p) noexcept { ::CoTaskMemFree(p); }
};

// Runs the body of a COM method: no exception leaves it.
template <class Body>
HRESULT comBoundary(Body&& body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

} // namespace fxl::opc
