// Not a test: starts this build's Calibro with a description on show, for a screenshot, and
// leaves it running. Usage: calibro_show.exe READY_FILE [menu]  ("menu" opens the File menu).
#include "tests/calibro_window/calibro_driver.h"

#include "resources/calibro_resource.h"
#include "tests/support/process.h"

#include <fstream>
#include <memory>
#include <string>
#include <thread>

int wmain(int argc, wchar_t** argv)
{
    if (argc < 2)
        return 2;
    const std::wstring exe = std::filesystem::path(fxtest::windowsPath(FX_CALIBRO_EXE)).wstring();
    auto* app = new calibro_test::Calibro(exe); // left running on purpose
    if (!app->window())
        return 1;
    app->command(ID_FILE_CREATE);
    if (!calibro_test::waitFor([&] { return app->visible(IDC_DEVICE_NAME); }))
        return 1;
    app->setText(IDC_DEVICE_NAME, L"PT-7 inlet");
    app->setText(IDC_CHANNEL_NAME, L"Boiler 2 pressure");
    app->setText(IDC_MEASURE, L"kPa");
    app->setText(IDC_MASTER_SER_NUM, L"100234");
    app->setText(IDC_DEVICE_SER_NUM, L"5170042");
    app->select(IDC_DEVICE_ADDRESS, 16);
    // The pointer rests on the device name, so that its hint shows.
    RECT name{};
    ::GetWindowRect(::GetDlgItem(app->window(), IDC_DEVICE_NAME), &name);
    ::SetCursorPos((name.left + name.right) / 2 - 2, (name.top + name.bottom) / 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::SetCursorPos((name.left + name.right) / 2, (name.top + name.bottom) / 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    if (argc > 2 && std::wstring(argv[2]) == L"menu") {
        ::PostMessageW(app->window(), WM_SYSCOMMAND, SC_KEYMENU, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::PostMessageW(app->window(), WM_KEYDOWN, VK_DOWN, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }
    std::ofstream(std::filesystem::path(argv[1])) << "ready\n";
    return 0;
}
