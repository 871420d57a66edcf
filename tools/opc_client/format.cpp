/*
 * Turns what an OPC server hands back into text for people and JSON for scripts, and reads type
 * names the other way round. Values enter through valueText() or valueJson(), which both walk
 * arrays with forEachElement(), call themselves for each element and leave ordinary numbers to
 * invariantText(). Strings inside JSON are escaped by jsonString() and encoded by utf8(). Nothing
 * is kept between calls: the one table is constant and serves typeName() and parseType() alike.
 * naturalLess() stands apart and gives a listing its order.
 */
#include "tools/opc_client/format.h"

#include <oleauto.h>

#include <cmath>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <utility>

#include "idl/opc_constants.h"

namespace opcclient {

namespace {

struct TypeNameEntry {
    VARTYPE type;
    const wchar_t* name;
};

// Base types only, without flags: typeName() masks the flags off before it looks here, and
// parseType() compares its upper-cased input with these spellings. An entry added here is known in
// both directions at once.
constexpr TypeNameEntry typeNames[] = {
    {VT_EMPTY, L"VT_EMPTY"}, {VT_NULL, L"VT_NULL"},   {VT_I2, L"VT_I2"},       {VT_I4, L"VT_I4"},
    {VT_R4, L"VT_R4"},       {VT_R8, L"VT_R8"},       {VT_CY, L"VT_CY"},       {VT_DATE, L"VT_DATE"},
    {VT_BSTR, L"VT_BSTR"},   {VT_ERROR, L"VT_ERROR"}, {VT_BOOL, L"VT_BOOL"},   {VT_VARIANT, L"VT_VARIANT"},
    {VT_DECIMAL, L"VT_DECIMAL"}, {VT_I1, L"VT_I1"},   {VT_UI1, L"VT_UI1"},     {VT_UI2, L"VT_UI2"},
    {VT_UI4, L"VT_UI4"},     {VT_I8, L"VT_I8"},       {VT_UI8, L"VT_UI8"},     {VT_INT, L"VT_INT"},
    {VT_UINT, L"VT_UINT"},
};

const wchar_t* baseName(VARTYPE type)
{
    for (const TypeNameEntry& e : typeNames)
        if (e.type == type)
            return e.name;
    return nullptr;
}

// Text of a value in the invariant locale, so that scripts read the same on every machine.
std::optional<std::wstring> invariantText(const VARIANT& value)
{
    VARIANT text;
    ::VariantInit(&text);
    std::optional<std::wstring> r;
    // The conversion makes a new BSTR in `text` and leaves the input alone, which is why the const
    // can be cast away. VARIANT_ALPHABOOL gives "True" and "False" instead of -1 and 0. A type
    // with no conversion to text, such as VT_NULL, leaves the result unset.
    if (SUCCEEDED(::VariantChangeTypeEx(&text, const_cast<VARIANT*>(&value), LOCALE_INVARIANT, VARIANT_ALPHABOOL,
                                        VT_BSTR)))
        r = text.bstrVal ? std::wstring(text.bstrVal, ::SysStringLen(text.bstrVal)) : std::wstring();
    ::VariantClear(&text);
    return r;
}

// Calls `each` with every element of a one-dimensional safe array as a VARIANT; false when
// the array has another shape or an element cannot be had.
template <class F>
bool forEachElement(const VARIANT& value, F each)
{
    // A by-reference array holds a pointer to the array pointer, so either of the two levels may
    // be null.
    SAFEARRAY* array = (value.vt & VT_BYREF) ? (value.pparray ? *value.pparray : nullptr) : value.parray;
    if (!array || ::SafeArrayGetDim(array) != 1)
        return false;
    const VARTYPE element = value.vt & VT_TYPEMASK;
    if (element == VT_DECIMAL || element == VT_RECORD)
        return false; // these do not fit the value union
    // The elements are copied by the array's own type and size: a VARIANT that names another
    // type than its array holds would be written past.
    VARTYPE held = VT_EMPTY;
    if (FAILED(::SafeArrayGetVartype(array, &held)) || held != element)
        return false;
    const UINT size = ::SafeArrayGetElemsize(array);
    // SafeArrayGetElement() writes as many bytes as the array's element size, into either a whole
    // VARIANT or the 8 bytes at llVal. A larger element would overrun the local `v`.
    if (element == VT_VARIANT ? size != sizeof(VARIANT) : size == 0 || size > sizeof(LONGLONG))
        return false;
    // Both bounds are inclusive and need not start at 0: an array from 1 to 3 gives three calls.
    // In an empty one the upper bound lies one below the lower, so `each` is not called and the
    // result is still true.
    LONG low = 0, high = -1;
    if (FAILED(::SafeArrayGetLBound(array, 1, &low)) || FAILED(::SafeArrayGetUBound(array, 1, &high)))
        return false;
    for (LONG i = low; i <= high; ++i) {
        VARIANT v;
        ::VariantInit(&v);
        if (element == VT_VARIANT) {
            if (FAILED(::SafeArrayGetElement(array, &i, &v)))
                return false;
        } else {
            // The element lands in the VARIANT's value union, which every scalar type fits.
            if (FAILED(::SafeArrayGetElement(array, &i, &v.llVal)))
                return false;
            // Set only after the copy succeeded: until then `v` is VT_EMPTY and owns nothing,
            // afterwards VariantClear() frees a copied string or releases an interface.
            v.vt = element;
        }
        each(v);
        ::VariantClear(&v);
    }
    return true;
}

} // namespace

std::wstring typeName(VARTYPE type)
{
    // Flags come first, in a fixed order, then the base type: 0x6005 gives
    // "VT_ARRAY|VT_BYREF|VT_R8", and 0x200D, whose base 13 is not in the table, gives
    // "VT_ARRAY|13".
    std::wstring prefix;
    if (type & VT_ARRAY)
        prefix += L"VT_ARRAY|";
    if (type & VT_BYREF)
        prefix += L"VT_BYREF|";
    if (type & VT_VECTOR)
        prefix += L"VT_VECTOR|";
    const VARTYPE base = type & VT_TYPEMASK;
    if (const wchar_t* name = baseName(base))
        return prefix + name;
    return prefix + std::to_wstring(base);
}

std::optional<VARTYPE> parseType(const std::wstring& text)
{
    if (text.empty())
        return std::nullopt;
    if (std::iswdigit(text[0])) {
        wchar_t* end = nullptr;
        // Base 0 lets the prefix choose the radix: "0x2004" is an array of VT_R4, "010" is octal
        // and means 8. Trailing characters are refused, and so is a number that does not fit the
        // 16 bits of a VARTYPE.
        const unsigned long n = std::wcstoul(text.c_str(), &end, 0);
        if (*end || n > 0xFFFF)
            return std::nullopt;
        return static_cast<VARTYPE>(n);
    }
    std::wstring upper;
    for (wchar_t c : text)
        upper += static_cast<wchar_t>(std::towupper(c));
    // rfind() from position 0 tests for the prefix alone, so "r4" becomes "VT_R4" and "vt_r4" is
    // not prefixed twice. Flagged names such as "VT_ARRAY|VT_I4" match no entry; those types can
    // be given as numbers.
    if (upper.rfind(L"VT_", 0) != 0)
        upper = L"VT_" + upper;
    for (const TypeNameEntry& e : typeNames)
        if (upper == e.name)
            return e.type;
    return std::nullopt;
}

std::wstring qualityText(WORD quality)
{
    // The low byte holds three fields: two bits of quality, four of substatus, two of limit. 0x19
    // reads as bad, comm failure and limit low, and gives "bad: comm failure, limit low". The
    // vendor's high byte falls outside the masks.
    std::wstring text;
    switch (quality & OPC_QUALITY_MASK) {
    case OPC_QUALITY_GOOD: text = L"good"; break;
    case OPC_QUALITY_UNCERTAIN: text = L"uncertain"; break;
    case OPC_QUALITY_BAD: text = L"bad"; break;
    default: text = L"quality 0x80"; break; // not defined by OPC
    }
    const wchar_t* status = nullptr;
    switch (quality & OPC_STATUS_MASK) {
    case OPC_QUALITY_CONFIG_ERROR: status = L"config error"; break;
    case OPC_QUALITY_NOT_CONNECTED: status = L"not connected"; break;
    case OPC_QUALITY_DEVICE_FAILURE: status = L"device failure"; break;
    case OPC_QUALITY_SENSOR_FAILURE: status = L"sensor failure"; break;
    case OPC_QUALITY_LAST_KNOWN: status = L"last known value"; break;
    case OPC_QUALITY_COMM_FAILURE: status = L"comm failure"; break;
    case OPC_QUALITY_OUT_OF_SERVICE: status = L"out of service"; break;
    case OPC_QUALITY_WAITING_FOR_INITIAL_DATA: status = L"waiting for initial data"; break;
    case OPC_QUALITY_LAST_USABLE: status = L"last usable value"; break;
    case OPC_QUALITY_SENSOR_CAL: status = L"sensor not accurate"; break;
    case OPC_QUALITY_EGU_EXCEEDED: status = L"engineering units exceeded"; break;
    case OPC_QUALITY_SUB_NORMAL: status = L"sub-normal"; break;
    case OPC_QUALITY_LOCAL_OVERRIDE: status = L"local override"; break;
    default:
        // Plain good, uncertain and bad also land in this default. Their substatus bits are zero
        // and they stay without a status text, while 0xC4 becomes "good: substatus unknown".
        if (quality & 0x3C)
            status = L"substatus unknown";
        break;
    }
    const wchar_t* limit = nullptr;
    switch (quality & OPC_LIMIT_MASK) {
    case OPC_LIMIT_LOW: limit = L"limit low"; break;
    case OPC_LIMIT_HIGH: limit = L"limit high"; break;
    case OPC_LIMIT_CONST: limit = L"limit constant"; break;
    default: break;
    }
    if (status || limit) {
        text += L": ";
        if (status)
            text += status;
        if (status && limit)
            text += L", ";
        if (limit)
            text += limit;
    }
    return text;
}

std::wstring accessText(DWORD rights)
{
    const bool read = rights & OPC_READABLE;
    const bool write = rights & OPC_WRITEABLE;
    return read && write ? L"read/write" : read ? L"read" : write ? L"write" : L"none";
}

std::wstring isoLocalTime(const FILETIME& utc)
{
    if (utc.dwLowDateTime == 0 && utc.dwHighDateTime == 0)
        return L"";
    SYSTEMTIME st{}, local{};
    FILETIME localTime{};
    // A FILETIME outside the range of these conversions fails here and is shown as a marker, so
    // callers get a string in either case.
    if (!::FileTimeToSystemTime(&utc, &st) || !::SystemTimeToTzSpecificLocalTime(nullptr, &st, &local) ||
        !::SystemTimeToFileTime(&local, &localTime))
        return L"(invalid)";
    auto ticks = [](const FILETIME& f) {
        return static_cast<long long>((static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime);
    };
    const long long minutes = (ticks(localTime) - ticks(utc)) / 600000000LL;
    const long long offset = minutes < 0 ? -minutes : minutes;
    wchar_t text[48];
    std::swprintf(text, 48, L"%04u-%02u-%02uT%02u:%02u:%02u.%03u%lc%02lld:%02lld", local.wYear, local.wMonth, local.wDay,
                  local.wHour, local.wMinute, local.wSecond, local.wMilliseconds, minutes < 0 ? L'-' : L'+',
                  offset / 60, offset % 60);
    return text;
}

std::wstring isoLocalTime(DATE utc)
{
    SYSTEMTIME st{};
    FILETIME f{};
    // Going through FILETIME lets both overloads share one format. A DATE of 0 is a day in 1899
    // and no zero FILETIME, so it is shown as a date and not left blank.
    if (!::VariantTimeToSystemTime(utc, &st) || !::SystemTimeToFileTime(&st, &f))
        return L"(invalid)";
    return isoLocalTime(f);
}

std::optional<std::wstring> valueText(const VARIANT& value)
{
    // Dates are taken out first, because the general conversion would give them another form than
    // the ISO one used for time stamps.
    if ((value.vt & VT_TYPEMASK) == VT_DATE && !(value.vt & (VT_ARRAY | VT_BYREF)))
        return isoLocalTime(value.date);
    if (value.vt & VT_ARRAY) {
        std::wstring text = L"[";
        // One element without a text form makes the whole array count as having none, so the "?"
        // put in its place below does not reach the caller.
        bool whole = true;
        const bool shaped = forEachElement(value, [&](const VARIANT& v) {
            auto t = valueText(v);
            whole = whole && t.has_value();
            if (text.size() > 1)
                text += L", ";
            text += t.value_or(L"?");
        });
        if (!shaped || !whole)
            return std::nullopt;
        return text + L"]";
    }
    return invariantText(value);
}

std::string valueJson(const VARIANT& value)
{
    const VARTYPE base = value.vt & VT_TYPEMASK;
    if (value.vt & VT_ARRAY) {
        std::string json = "[";
        const bool shaped = forEachElement(value, [&](const VARIANT& v) {
            if (json.size() > 1)
                json += ',';
            json += valueJson(v);
        });
        // A partly built list is dropped when the walk stops early, so the caller gets null and no
        // truncated array.
        return shaped ? json + "]" : "null";
    }
    if (value.vt & VT_BYREF) {
        VARIANT copy;
        ::VariantInit(&copy);
        std::string json = "null";
        // VariantCopyInd() follows the reference and gives a plain value to format. When it fails,
        // the null set above stands.
        if (SUCCEEDED(::VariantCopyInd(&copy, const_cast<VARIANT*>(&value))))
            json = valueJson(copy);
        ::VariantClear(&copy);
        return json;
    }
    switch (base) {
    case VT_EMPTY:
    case VT_NULL:
        return "null";
    case VT_BOOL:
        return value.boolVal ? "true" : "false";
    case VT_DATE:
        return jsonString(isoLocalTime(value.date));
    case VT_BSTR:
        return jsonString(value.bstrVal ? std::wstring(value.bstrVal, ::SysStringLen(value.bstrVal)) : std::wstring());
    case VT_ERROR:
        // The code goes out as a signed decimal: 0x80020004 becomes -2147352572.
        return std::to_string(static_cast<long>(value.scode));
    case VT_R4:
    case VT_R8: {
        const double d = base == VT_R4 ? value.fltVal : value.dblVal;
        // JSON has no literal for these three, so they go out as strings. Finite numbers leave the
        // switch and are written unquoted below.
        if (!std::isfinite(d))
            return jsonString(std::isnan(d) ? L"NaN" : d > 0 ? L"Infinity" : L"-Infinity");
        break;
    }
    case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4: case VT_I8: case VT_UI8:
    case VT_INT: case VT_UINT: case VT_CY: case VT_DECIMAL:
        break;
    default: {
        auto text = invariantText(value);
        return text ? jsonString(*text) : "null";
    }
    }
    auto text = invariantText(value);
    return text ? utf8(*text) : "null";
}

std::string utf8(const std::wstring& text)
{
    if (text.empty())
        return std::string();
    // The first call only measures, the second fills a buffer of exactly that size. The length is
    // passed explicitly, so embedded zeros survive and no terminator is counted.
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                        nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string jsonString(const std::wstring& text)
{
    std::wstring escaped = L"\"";
    for (wchar_t c : text) {
        switch (c) {
        case L'"': escaped += L"\\\""; break;
        case L'\\': escaped += L"\\\\"; break;
        case L'\n': escaped += L"\\n"; break;
        case L'\r': escaped += L"\\r"; break;
        case L'\t': escaped += L"\\t"; break;
        default:
            if (c < 0x20) {
                wchar_t code[8];
                std::swprintf(code, 8, L"\\u%04x", static_cast<unsigned>(c));
                escaped += code;
            } else {
                escaped += c;
            }
        }
    }
    return utf8(escaped + L"\"");
}

std::wstring hresultText(HRESULT code)
{
    wchar_t text[16];
    std::swprintf(text, 16, L"0x%08lX", static_cast<unsigned long>(code));
    return text;
}

bool naturalLess(const std::wstring& a, const std::wstring& b)
{
    const auto digit = [](wchar_t c) { return c >= L'0' && c <= L'9'; };
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            std::size_t endA = i, endB = j;
            while (endA < a.size() && digit(a[endA]))
                ++endA;
            while (endB < b.size() && digit(b[endB]))
                ++endB;
            // Leading zeros aside, the longer run is the larger number.
            std::size_t startA = i, startB = j;
            // The last digit is kept even when it is a zero, so that "000" still compares as the
            // number 0.
            while (startA + 1 < endA && a[startA] == L'0')
                ++startA;
            while (startB + 1 < endB && b[startB] == L'0')
                ++startB;
            // Comparing lengths and then digits avoids converting to an integer, so runs of any
            // length work. "S2" and "S10" have runs of 1 and 2 digits, which decides for "S2".
            if (endA - startA != endB - startB)
                return endA - startA < endB - startB;
            const int order = a.compare(startA, endA - startA, b, startB, endB - startB);
            if (order != 0)
                return order < 0;
            // The same value: fewer leading zeros first, so that the order stays strict.
            if (endA - i != endB - j)
                return endA - i < endB - j;
            i = endA;
            j = endB;
            continue;
        }
        if (a[i] != b[j])
            return a[i] < b[j];
        ++i;
        ++j;
    }
    // One name has run out here. A name that is the beginning of the other comes first, and equal
    // names give false, as a sort requires.
    return a.size() - i < b.size() - j;
}

} // namespace opcclient
