#pragma once
// The values a simulated tag may hold, by its type: Byte 0..126, Long 0..32767, Float and Double
// finite and within 0..32767.

#include <windows.h>
#include <oaidl.h>

#include <cmath>

namespace fxtest {

inline bool inSimulatedRange(const VARIANT& v)
{
    switch (v.vt) {
    case VT_I1:
        return v.cVal >= 0 && v.cVal <= 126;
    case VT_I4:
        return v.lVal >= 0 && v.lVal <= 32767;
    case VT_R4:
        return std::isfinite(v.fltVal) && v.fltVal >= 0 && v.fltVal <= 32767;
    case VT_R8:
        return std::isfinite(v.dblVal) && v.dblVal >= 0 && v.dblVal <= 32767;
    default:
        return false;
    }
}

} // namespace fxtest
