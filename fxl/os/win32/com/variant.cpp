/*
 * Implements the owning VARIANT on top of the system's VariantCopy and VariantClear. Copies are
 * deep and can fail; moves take the bytes as they are and reset the source, so that one owner
 * remains to free the contents. The assignments of plain values clear first and then set the type
 * tag together with its matching member.
 */
#include "fxl/os/win32/com/variant.h"

#include <cstring>
#include <utility>

#include "fxl/os/win32/system_message.h"

namespace fxl::os::win32::com {

Variant::Variant(const VARIANT& source)
{
    ::VariantInit(this);
    const HRESULT hr = ::VariantCopy(this, const_cast<VARIANT*>(&source));
    if (FAILED(hr))
        throw ::fxl::Exception(L"VARIANT copy failed", FXL_AT(L"fxl::os::win32::com::Variant::Variant"));
}

Variant::Variant(const Variant& other) : Variant(static_cast<const VARIANT&>(other)) {}

Variant::Variant(Variant&& other) noexcept : tagVARIANT(other)
{
    ::VariantInit(&other);
}

Variant& Variant::operator=(const Variant& other)
{
    if (this != &other) {
        // The copy is made aside first: if it throws, the value held here is still untouched.
        Variant copied(other);
        *this = std::move(copied);
    }
    return *this;
}

Variant& Variant::operator=(Variant&& other) noexcept
{
    if (this != &other) {
        ::VariantClear(this);
        // Assigns the base part only, a plain byte copy; the source has to be reset afterwards, or
        // both destructors would free the same string or array.
        static_cast<tagVARIANT&>(*this) = other;
        ::VariantInit(&other);
    }
    return *this;
}

Variant& Variant::operator=(std::int16_t value) noexcept
{
    clear();
    vt = VT_I2;
    iVal = value;
    return *this;
}

Variant& Variant::operator=(std::int32_t value) noexcept
{
    clear();
    vt = VT_I4;
    lVal = value;
    return *this;
}

Variant& Variant::operator=(float value) noexcept
{
    clear();
    vt = VT_R4;
    fltVal = value;
    return *this;
}

Variant& Variant::operator=(const FILETIME& time)
{
    FXL_CALL_NAME(L"fxl::os::win32::com::Variant::operator =");
    clear();
    SYSTEMTIME split{};
    if (!::FileTimeToSystemTime(&time, &split))
        throw ::fxl::Exception(getLastSystemMessage(), FXL_HERE);
    DOUBLE days = 0;
    if (!::SystemTimeToVariantTime(&split, &days))
        throw ::fxl::Exception(FXL_HERE);
    // The tag is set only after both conversions worked, so an exception leaves an empty variant,
    // the old value being gone already.
    vt = VT_DATE;
    date = days;
    return *this;
}

HRESULT Variant::copyFrom(const VARIANT* source) noexcept
{
    if (source == nullptr || source == this)
        return S_OK;
    clear();
    return ::VariantCopy(this, const_cast<VARIANT*>(source));
}

void Variant::clear() noexcept
{
    ::VariantClear(this);
    std::memset(static_cast<void*>(static_cast<tagVARIANT*>(this)), 0, sizeof(VARIANT));
}

void Variant::detach(VARIANT* target) noexcept
{
    *target = *this;
    ::VariantInit(this);
}

} // namespace fxl::os::win32::com
