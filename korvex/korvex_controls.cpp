/*
 * Implements two window classes and the automation objects behind them, then the wrappers that
 * call those objects. Creating a window makes its object and stores it as a window property;
 * destroying the window takes the property away and cuts the object's link to the window. The
 * wrappers fetch the object through dispatchOf, go through Invoke with a fixed member number and
 * release their reference. An indicator keeps no number of its own: its window text is the value,
 * converted on each read and write. registerControls must succeed before a window of either class
 * can be made.
 */
#include "korvex/korvex_controls.h"

#include "korvex/program_folder.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace korvex {

namespace {

// The property holds a ControlDispatch pointer, not a pointer to the derived class, because
// readers cast the untyped handle straight back to ControlDispatch.
constexpr const wchar_t* dispatchProperty = L"KorvexControlDispatch";

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
// The programmable side of one control window; it outlives the window while references remain.
class ControlDispatch : public IDispatch {
public:
    explicit ControlDispatch(HWND hwnd) : hwnd_(hwnd) {}
    virtual ~ControlDispatch() = default;

    // Called while the window is being destroyed; from then on Invoke answers E_UNEXPECTED instead
    // of using a dead handle.
    void windowGone() noexcept { hwnd_ = nullptr; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (!out)
            return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IDispatch) {
            *out = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG n = --references_;
        if (n == 0)
            delete this;
        return n;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override
    {
        if (!count)
            return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) override
    {
        if (info)
            *info = nullptr;
        return DISP_E_BADINDEX;
    }
    // No name is resolved, so callers have to know the member numbers, 6 for the path and 12 for
    // the indicator's value.
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override
    {
        return DISP_E_UNKNOWNNAME;
    }
    // Does the checks common to both controls, then hands over to the derived class's invoke,
    // which can therefore count on a live window handle and an initialised result.
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                     EXCEPINFO*, UINT*) override
    {
        if (!params)
            return E_INVALIDARG;
        if (!hwnd_)
            return E_UNEXPECTED;
        // Initialised rather than cleared, because the caller may pass an output variant with
        // undefined content, and clearing that could free a stray pointer.
        if (result)
            ::VariantInit(result);
        // A C++ exception must not cross the COM boundary, so one thrown by the string work, for
        // example, comes back as a status.
        try {
            return invoke(id, flags, *params, result);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }

protected:
    virtual HRESULT invoke(DISPID id, WORD flags, const DISPPARAMS& params, VARIANT* result) = 0;
    HWND hwnd() const noexcept { return hwnd_; }

    // The only positional argument, converted to `type` in `out`.
    static HRESULT singleArgument(const DISPPARAMS& params, VARTYPE type, VARIANT& out)
    {
        // Named arguments count in cArgs too, so a property put with its one named value passes
        // this check.
        if (params.cArgs != 1)
            return DISP_E_BADPARAMCOUNT;
        return ::VariantChangeType(&out, &params.rgvarg[0], 0, type);
    }

private:
    // Starts at one: that first reference belongs to the window property and is given up in
    // detachDispatch, or in attachDispatch when the property cannot be set.
    std::atomic<ULONG> references_{1};
    HWND hwnd_;
};
#pragma GCC diagnostic pop

// Clears its variant at scope end, so a string held in it is freed on early returns as well.
// Copying is barred because two owners would free the same string.
class Variant {
public:
    Variant() { ::VariantInit(&v); }
    ~Variant() { ::VariantClear(&v); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
    VARIANT v;
};

std::wstring withSeparator(std::wstring path)
{
    if (!path.empty() && path.back() != L'\\' && path.back() != L'/')
        path += L'\\';
    return path;
}

// Asks for the size first and then for the data. Any failure gives an empty string, including a
// value that grew between the two calls, and the caller then falls back to the program's folder.
std::wstring registeredPath(const std::wstring& name)
{
    DWORD bytes = 0;
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, pathsKey, name.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &bytes) !=
            ERROR_SUCCESS ||
        bytes < sizeof(wchar_t))
        return std::wstring();
    std::wstring value(bytes / sizeof(wchar_t), L'\0');
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, pathsKey, name.c_str(), RRF_RT_REG_SZ, nullptr, value.data(), &bytes) !=
        ERROR_SUCCESS)
        return std::wstring();
    // The byte count includes the terminating zero: "C:\A" comes back as 10 bytes, so 5
    // characters, and the loop below cuts them to 4.
    value.resize(bytes / sizeof(wchar_t));
    while (!value.empty() && value.back() == L'\0')
        value.pop_back();
    return value;
}

class PathDispatch final : public ControlDispatch {
public:
    using ControlDispatch::ControlDispatch;

protected:
    HRESULT invoke(DISPID id, WORD flags, const DISPPARAMS& params, VARIANT* result) override
    {
        if (id != pathMethod)
            return DISP_E_MEMBERNOTFOUND;
        if (!(flags & DISPATCH_METHOD))
            return DISP_E_MEMBERNOTFOUND;
        Variant name;
        if (const HRESULT hr = singleArgument(params, VT_BSTR, name.v); FAILED(hr))
            return hr;
        // A null BSTR stands for an empty string in COM. An empty name reads the default value of
        // the registry key.
        std::wstring path = registeredPath(name.v.bstrVal ? name.v.bstrVal : L"");
        if (path.empty())
            path = programFolder();
        if (!result)
            return S_OK;
        // Adds the separator to registry paths that lack one; programFolder already ends in one
        // and passes unchanged.
        path = withSeparator(std::move(path));
        result->vt = VT_BSTR;
        result->bstrVal = ::SysAllocStringLen(path.data(), static_cast<UINT>(path.size()));
        return result->bstrVal ? S_OK : E_OUTOFMEMORY;
    }
};

std::wstring windowText(HWND hwnd)
{
    // The extra character is room for the terminating zero. The second call returns the count
    // without it, and resizing to that count drops it again.
    std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(hwnd)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(::GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()))));
    return text;
}

class IndicatorDispatch final : public ControlDispatch {
public:
    using ControlDispatch::ControlDispatch;

protected:
    HRESULT invoke(DISPID id, WORD flags, const DISPPARAMS& params, VARIANT* result) override
    {
        if (id != indicatorValue)
            return DISP_E_MEMBERNOTFOUND;
        // Reading is tested before writing, so a call that combines the method and property-get
        // flags, as some script hosts send, counts as a read.
        if (flags & DISPATCH_PROPERTYGET) {
            if (params.cArgs != 0)
                return DISP_E_BADPARAMCOUNT;
            if (!result)
                return E_POINTER;
            result->vt = VT_R4;
            result->fltVal = indicatorValueOf(windowText(hwnd()));
            return S_OK;
        }
        if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
            Variant value;
            if (const HRESULT hr = singleArgument(params, VT_R4, value.v); FAILED(hr))
                return hr;
            ::SetWindowTextW(hwnd(), indicatorText(value.v.fltVal).c_str());
            return S_OK;
        }
        return DISP_E_MEMBERNOTFOUND;
    }
};

// Takes over the caller's reference. If the property cannot be set, the release destroys the
// object, and the window lives on without one; dispatchOf then gives null.
void attachDispatch(HWND hwnd, ControlDispatch* dispatch)
{
    if (!::SetPropW(hwnd, dispatchProperty, dispatch))
        dispatch->Release();
}

// The link is cut before the release because outside callers may still hold references, which keep
// the object alive after the window has gone.
void detachDispatch(HWND hwnd)
{
    if (auto* dispatch = static_cast<ControlDispatch*>(::RemovePropW(hwnd, dispatchProperty))) {
        dispatch->windowGone();
        dispatch->Release();
    }
}

LRESULT CALLBACK pathProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NCCREATE)
        attachDispatch(hwnd, new PathDispatch(hwnd));
    else if (message == WM_NCDESTROY)
        detachDispatch(hwnd);
    return ::DefWindowProcW(hwnd, message, wParam, lParam);
}

// The system edit control's own procedure. It is set before the indicator class is registered, so
// no indicator window can run without it.
WNDPROC editProc = nullptr;

// Adds the object's lifetime to the edit control's behaviour. Both messages still go on to the
// edit procedure, which has its own state to set up and free.
LRESULT CALLBACK indicatorProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NCCREATE)
        attachDispatch(hwnd, new IndicatorDispatch(hwnd));
    else if (message == WM_NCDESTROY)
        detachDispatch(hwnd);
    return ::CallWindowProcW(editProc, hwnd, message, wParam, lParam);
}

bool registered(const wchar_t* className, HINSTANCE instance)
{
    WNDCLASSEXW info{};
    info.cbSize = sizeof info;
    return ::GetClassInfoExW(instance, className, &info) != FALSE;
}

bool isSpace(wchar_t c)
{
    return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n';
}

} // namespace

// Can be called again: a class that is already registered is skipped, so a call after a partial
// failure registers just what is missing.
bool registerControls()
{
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    if (!registered(pathControlClass, instance)) {
        WNDCLASSEXW path{};
        path.cbSize = sizeof path;
        path.lpfnWndProc = &pathProc;
        path.hInstance = instance;
        path.lpszClassName = pathControlClass;
        if (!::RegisterClassExW(&path))
            return false;
    }
    if (!registered(indicatorControlClass, instance)) {
        // Starts from a copy of the system edit class, which keeps its extra window bytes; the
        // edit procedure relies on them.
        WNDCLASSEXW indicator{};
        indicator.cbSize = sizeof indicator;
        if (!::GetClassInfoExW(nullptr, L"EDIT", &indicator))
            return false;
        editProc = indicator.lpfnWndProc;
        indicator.cbSize = sizeof indicator;
        indicator.lpfnWndProc = &indicatorProc;
        indicator.hInstance = instance;
        indicator.lpszClassName = indicatorControlClass;
        // Without this flag the class belongs to this module alone and does not become visible to
        // the whole process.
        indicator.style &= ~static_cast<UINT>(CS_GLOBALCLASS);
        if (!::RegisterClassExW(&indicator))
            return false;
    }
    return true;
}

// The added reference keeps the object valid even if the window is destroyed during the call; the
// caller must release it.
IDispatch* dispatchOf(HWND control)
{
    auto* dispatch = control ? static_cast<ControlDispatch*>(::GetPropW(control, dispatchProperty)) : nullptr;
    if (dispatch)
        dispatch->AddRef();
    return dispatch;
}

// The float overload gives the fewest digits that read back as the same float, so 0.1f becomes
// "0.1" and not a long double expansion. The output does not depend on the locale.
std::wstring indicatorText(float value)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::wstring(buffer, result.ptr);
}

// Skips leading white space, then reads a sign and the longest number that follows: " -2.5 mm"
// gives -2.5, while "abc" and "--5" give 0.
float indicatorValueOf(const std::wstring& text)
{
    std::string ascii;
    std::size_t i = 0;
    while (i < text.size() && isSpace(text[i]))
        ++i;
    // Stops at the first character outside ASCII, so the narrowing cast cannot turn it into a
    // digit.
    for (; i < text.size() && text[i] < 0x80; ++i)
        ascii += static_cast<char>(text[i]);
    std::string_view s = ascii;
    bool negative = false;
    // The sign is taken off by hand because from_chars does not accept a leading plus.
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // Decimal digits and a point only: no "inf", "nan" or hexadecimal forms.
    if (s.empty() || !((s[0] >= '0' && s[0] <= '9') || s[0] == '.'))
        return 0.0f;
    // Read as a double so that a number too large for a float can be told apart and capped: "1e39"
    // gives the largest float, "1e999" gives 0.
    double value = 0.0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (error == std::errc::invalid_argument)
        return 0.0f;
    // Beyond a double's range counts as no number; beyond a float's, the largest float.
    float result = 0.0f;
    if (error != std::errc::result_out_of_range)
        result = std::fabs(value) > std::numeric_limits<float>::max() ? std::numeric_limits<float>::max()
                                                                      : static_cast<float>(value);
    return negative ? -result : result;
}

} // namespace korvex

bool CDKorvexPath::create(HWND parent, int id)
{
    // Drops the window of an earlier call, so the wrapper owns one window at a time.
    destroy();
    if (!korvex::registerControls())
        return false;
    hwnd_ = ::CreateWindowExW(0, korvex::pathControlClass, L"", WS_CHILD, 0, 0, 0, 0, parent,
                              reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), ::GetModuleHandleW(nullptr), nullptr);
    return hwnd_ != nullptr;
}

void CDKorvexPath::destroy()
{
    if (hwnd_)
        ::DestroyWindow(hwnd_);
    hwnd_ = nullptr;
}

// Goes through Invoke as an outside caller would. With no window or no attached object, dispatchOf
// gives null and the path is empty.
std::wstring CDKorvexPath::path(const std::wstring& name) const
{
    IDispatch* dispatch = korvex::dispatchOf(hwnd_);
    if (!dispatch)
        return std::wstring();
    korvex::Variant argument;
    argument.v.vt = VT_BSTR;
    // The argument variant owns this string and frees it when the method returns.
    argument.v.bstrVal = ::SysAllocStringLen(name.data(), static_cast<UINT>(name.size()));
    DISPPARAMS params{&argument.v, nullptr, 1, 0};
    korvex::Variant result;
    const HRESULT hr = dispatch->Invoke(korvex::pathMethod, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params,
                                        &result.v, nullptr, nullptr);
    // The result holds its own string, so the object can be released before the result is read.
    dispatch->Release();
    if (FAILED(hr) || result.v.vt != VT_BSTR || !result.v.bstrVal)
        return std::wstring();
    return std::wstring(result.v.bstrVal, ::SysStringLen(result.v.bstrVal));
}

float CKindicatorctrl1::value() const
{
    IDispatch* dispatch = korvex::dispatchOf(hwnd_);
    if (!dispatch)
        return 0.0f;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    korvex::Variant result;
    const HRESULT hr = dispatch->Invoke(korvex::indicatorValue, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET,
                                        &none, &result.v, nullptr, nullptr);
    dispatch->Release();
    if (FAILED(hr) || ::VariantChangeType(&result.v, &result.v, 0, VT_R4) != S_OK)
        return 0.0f;
    return result.v.fltVal;
}

void CKindicatorctrl1::setValue(float value) const
{
    IDispatch* dispatch = korvex::dispatchOf(hwnd_);
    if (!dispatch)
        return;
    korvex::Variant argument;
    argument.v.vt = VT_R4;
    argument.v.fltVal = value;
    // Automation expects the new value of a property put to be a named argument with this
    // identifier.
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params{&argument.v, &named, 1, 1};
    dispatch->Invoke(korvex::indicatorValue, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &params, nullptr,
                     nullptr, nullptr);
    dispatch->Release();
}
