/*
 * Checks the project's own window controls: an indicator that holds a number as its text, and a
 * path control that looks up a folder in the registry. The text conversions are tested alone
 * first, then through real windows that are never shown. registerControls has to succeed before an
 * indicator window can be created, as it supplies the window class.
 */
#include "korvex/korvex_controls.h"
#include "korvex/program_folder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(IndicatorText, everyValueReadsBackAsItself)
{
    // The text must carry enough digits to give the identical float, from very small values up to
    // the largest one.
    for (float value : {0.0f, 1.0f, 5.0f, 0.001f, 12.7f, -3.25f, 4294967295.0f, 1.0e-30f,
                        std::numeric_limits<float>::max()}) {
        const std::wstring text = korvex::indicatorText(value);
        EXPECT_EQ(korvex::indicatorValueOf(text), value) << ::testing::PrintToString(text);
    }
}

TEST(IndicatorText, aTypedNumberIsTakenAsFarAsItGoes)
{
    // A number too large for a float is held at the largest float, so "1e39" does not become
    // infinity.
    const struct {
        const wchar_t* text;
        float value;
    } cases[] = {
        {L"12.7", 12.7f}, {L"  -2.5e1", -25.0f}, {L"2,5", 2.0f}, {L".5", 0.5f},  {L"7 s", 7.0f},
        {L"abc", 0.0f},   {L"", 0.0f},           {L"inf", 0.0f}, {L"nan", 0.0f}, {L"1e39", std::numeric_limits<float>::max()},
        {L"-", 0.0f},
    };
    for (const auto& c : cases)
        EXPECT_EQ(korvex::indicatorValueOf(c.text), c.value) << ::testing::PrintToString(std::wstring(c.text));
}

TEST(KorvexControls, theIndicatorsValueIsItsDispatchProperty)
{
    ASSERT_TRUE(korvex::registerControls());
    HWND window = ::CreateWindowExW(0, korvex::indicatorControlClass, L"", WS_POPUP, 0, 0, 80, 20, nullptr, nullptr,
                                    ::GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(window, nullptr);
    const CKindicatorctrl1 indicator(window);
    indicator.setValue(12.7f);
    EXPECT_EQ(indicator.value(), 12.7f);
    ::SetWindowTextW(window, L"50.5");
    // The text was set past the wrapper, so the value has to come from the window itself and not
    // from a copy kept by setValue.
    EXPECT_EQ(indicator.value(), 50.5f);
    ::DestroyWindow(window);
    EXPECT_EQ(indicator.value(), 0.0f) << "a control that is gone answers nothing";
}

TEST(KorvexControls, thePathControlNamesTheRegisteredFolderElseTheProgramsOwn)
{
    ASSERT_TRUE(korvex::registerControls());
    HWND parent = ::CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                    ::GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(parent, nullptr);
    CDKorvexPath control;
    ASSERT_TRUE(control.create(parent, 1701));
    // A name of this test's own, so that no other reader of the key meets it.
    const std::wstring name = L"CalibroTestFolder" + std::to_wstring(::GetCurrentProcessId());
    // No value of this name exists yet, so the program's own folder is the answer.
    EXPECT_EQ(control.path(name), korvex::programFolder());

    HKEY key = nullptr;
    // Needs the right to write below HKEY_LOCAL_MACHINE; without it the test fails here.
    ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, korvex::pathsKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                                nullptr),
              ERROR_SUCCESS);
    // Stored without a closing backslash, which path() must add. The length passed below counts
    // the terminating zero, as REG_SZ data includes it.
    const std::wstring folder = L"C:\\Korvex\\Help";
    ::RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                     static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t)));
    EXPECT_EQ(control.path(name), folder + L"\\");
    ::RegDeleteValueW(key, name.c_str());
    ::RegCloseKey(key);
    // The control goes before the parent window it was created in.
    control.destroy();
    ::DestroyWindow(parent);
}

} // namespace
