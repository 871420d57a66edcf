#pragma once
// A counting holder of one COM reference.

#include <unknwn.h>

#include <utility>

#include "fxl/exception.h"

namespace fxl {

template <class T>
class ComPtr {
public:
    // Raised by member access and get() on an empty holder.
    FXL_EXCEPTION(NullPtr);

    ComPtr() noexcept = default;
    ComPtr(std::nullptr_t) noexcept {}
    // Adds a reference of its own.
    explicit ComPtr(T* p) noexcept : p_(p) { if (p_) p_->AddRef(); }
    ComPtr(const ComPtr& other) noexcept : ComPtr(other.p_) {}
    ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ~ComPtr() { reset(); }

    ComPtr& operator=(const ComPtr& other) noexcept
    {
        ComPtr(other).swap(*this);
        return *this;
    }
    ComPtr& operator=(ComPtr&& other) noexcept
    {
        ComPtr(std::move(other)).swap(*this);
        return *this;
    }

    // Takes over a reference that the caller already holds.
    static ComPtr attach(T* p) noexcept
    {
        ComPtr r;
        r.p_ = p;
        return r;
    }
    // Hands the reference to the caller.
    T* detach() noexcept { return std::exchange(p_, nullptr); }

    void reset() noexcept
    {
        if (T* p = std::exchange(p_, nullptr))
            p->Release();
    }
    void swap(ComPtr& other) noexcept { std::swap(p_, other.p_); }

    // For an out parameter: releases what is held and gives the slot.
    T** put() noexcept
    {
        reset();
        return &p_;
    }
    void** putVoid() noexcept { return reinterpret_cast<void**>(put()); }

    T* get() const
    {
        if (!p_)
            throw NullPtr(FXL_AT(L"fxl::ComPtr::get"));
        return p_;
    }
    T* operator->() const
    {
        if (!p_)
            throw NullPtr(FXL_AT(L"fxl::ComPtr::operator->"));
        return p_;
    }
    T* raw() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    // QueryInterface of any object for T; empty when it does not answer.
    template <class U>
    static ComPtr queryFrom(U* object) noexcept
    {
        ComPtr r;
        if (object && FAILED(object->QueryInterface(__uuidof(T), r.putVoid())))
            r.p_ = nullptr;
        return r;
    }

private:
    T* p_ = nullptr;
};

} // namespace fxl
