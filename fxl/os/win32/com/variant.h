#pragma once
// An owning VARIANT. Every assignment clears the held value first.

#include <windows.h>
#include <oleauto.h>

#include <cstdint>

#include "fxl/exception.h"

namespace fxl::os::win32::com {

class Variant : public tagVARIANT {
public:
    Variant() noexcept { ::VariantInit(this); }
    // Copies `source`; raises fxl::Exception when the copy fails (out of memory).
    explicit Variant(const VARIANT& source);
    Variant(const Variant& other);
    Variant(Variant&& other) noexcept;
    ~Variant() { ::VariantClear(this); }

    Variant& operator=(const Variant& other);
    Variant& operator=(Variant&& other) noexcept;

    Variant& operator=(std::int16_t value) noexcept;
    Variant& operator=(std::int32_t value) noexcept;
    Variant& operator=(float value) noexcept;
    // VT_DATE. Raises fxl::Exception with the system's text when the time cannot be split,
    // and with the default description when it has no VT_DATE form.
    Variant& operator=(const FILETIME& time);

    // VariantCopy of `source`; nothing (and S_OK) when there is no source or it is this one.
    HRESULT copyFrom(const VARIANT* source) noexcept;
    // VariantClear, then every byte zero.
    void clear() noexcept;

    // Hands the value to `target` (which must hold nothing that needs freeing) and leaves
    // this one empty.
    void detach(VARIANT* target) noexcept;

    VARTYPE type() const noexcept { return vt; }
};

} // namespace fxl::os::win32::com
