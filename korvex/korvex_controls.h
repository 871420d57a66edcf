#pragma once
// The maker's two controls (our stand-ins): window classes whose programmable side is an
// IDispatch without a type library, reached from the control's window.
//
// - The path control (class korvex::pathControlClass) answers method 6 with one string, the
//   name of a product folder, by that folder's path ending in a backslash: the string value of
//   that name under HKEY_LOCAL_MACHINE\SOFTWARE\KORVEX\Paths when it is set, else the folder
//   of the running program.
// - The indicator control (class korvex::indicatorControlClass) is a numeric input: an edit
//   whose property 12 is its value as a single-precision float (VT_R4).

#include <windows.h>
#include <oaidl.h>

#include <string>

namespace korvex {

inline constexpr const wchar_t* pathControlClass = L"KorvexPath";
inline constexpr const wchar_t* indicatorControlClass = L"KorvexIndicator";
inline constexpr const wchar_t* pathsKey = L"SOFTWARE\\KORVEX\\Paths";
inline constexpr DISPID pathMethod = 6;
inline constexpr DISPID indicatorValue = 12;

// Registers both window classes for the process; call before a window that holds them is made.
bool registerControls();

// The control's IDispatch (a reference of the caller's), or null for another window.
IDispatch* dispatchOf(HWND control);

// The number an indicator shows for `value`: the shortest text that reads back as it.
std::wstring indicatorText(float value);
// The value of an indicator's text: a decimal number with a point, as far as one goes; else 0.
float indicatorValueOf(const std::wstring& text);

} // namespace korvex

// The program's wrappers of the two controls.

// The path control, made as a hidden child while a path is asked for.
class CDKorvexPath {
public:
    CDKorvexPath() = default;
    ~CDKorvexPath() { destroy(); }
    CDKorvexPath(const CDKorvexPath&) = delete;
    CDKorvexPath& operator=(const CDKorvexPath&) = delete;

    bool create(HWND parent, int id);
    void destroy();
    // Method 6: the path of the product folder `name`; empty when the control cannot answer.
    std::wstring path(const std::wstring& name) const;

private:
    HWND hwnd_ = nullptr;
};

// An indicator control placed on a form.
class CKindicatorctrl1 {
public:
    CKindicatorctrl1() = default;
    explicit CKindicatorctrl1(HWND hwnd) : hwnd_(hwnd) {}

    HWND hwnd() const noexcept { return hwnd_; }
    // Property 12; 0 when the control cannot answer.
    float value() const;
    void setValue(float value) const;

private:
    HWND hwnd_ = nullptr;
};
