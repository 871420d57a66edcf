#include "fxl/os/win32/com/variant.h"

#include <cstring>
#include <utility>

#include "fxl/os/win32/system_message.h"

namespace fxl::os::win32::com {

void clearVariant(VARIANT& target) noexcept
{
    ::VariantClear(&target);
    std::memset(static_cast<void*>(&target), 0, sizeof(VARIANT));
}

HRESULT copyVariant(VARIANT& target, const VARIANT* source) noexcept
{
    if (source == nullptr || source == &target)
        return S_OK;
    return ::VariantCopy(&target, const_cast<VARIANT*>(source));
}

void assignDate(VARIANT& target, const FILETIME& time)
{
    FXL_CALL_NAME(L"fxl::os::win32::com::Variant::operator =");
    clearVariant(target);
    SYSTEMTIME split{};
    if (!::FileTimeToSystemTime(&time, &split))
        throw ::fxl::Exception(getLastSystemMessage(), FXL_HERE);
    DOUBLE date = 0;
    if (!::SystemTimeToVariantTime(&split, &date))
        throw ::fxl::Exception(FXL_HERE);
    target.vt = VT_DATE;
    target.date = date;
}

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
        Variant copied(other);
        *this = std::move(copied);
    }
    return *this;
}

Variant& Variant::operator=(Variant&& other) noexcept
{
    if (this != &other) {
        ::VariantClear(this);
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
    assignDate(*this, time);
    return *this;
}

HRESULT Variant::copyFrom(const VARIANT* source) noexcept
{
    if (source == nullptr || source == this)
        return S_OK;
    clear();
    return ::VariantCopy(this, const_cast<VARIANT*>(source));
}

void Variant::clear() noexcept { clearVariant(*this); }

HRESULT Variant::changeType(VARTYPE type) noexcept { return ::VariantChangeType(this, this, 0, type); }

void Variant::detach(VARIANT* target) noexcept
{
    *target = *this;
    ::VariantInit(this);
}

} // namespace fxl::os::win32::com
