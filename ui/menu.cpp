/*
 * Builds menus by appending items and passes on ownership of the handle. item, separator and popup
 * return the menu itself for chaining. A menu handle has one owner at a time: the Menu object, its
 * parent menu or the window.
 */
#include "ui/menu.h"

namespace ui {

Menu& Menu::item(UINT command, const std::wstring& text)
{
    ::AppendMenuW(menu_, MF_STRING, command, text.c_str());
    return *this;
}

Menu& Menu::separator()
{
    ::AppendMenuW(menu_, MF_SEPARATOR, 0, nullptr);
    return *this;
}

Menu& Menu::popup(Menu&& popup, const std::wstring& title)
{
    // Destroying a menu destroys its submenus too, so the pop-up gives up its handle once
    // appended; on failure it keeps it.
    if (::AppendMenuW(menu_, MF_POPUP | MF_STRING, reinterpret_cast<UINT_PTR>(popup.get()), title.c_str()))
        popup.menu_ = nullptr;
    return *this;
}

bool Menu::attachTo(HWND window)
{
    RECT before{};
    ::GetClientRect(window, &before);
    if (!::SetMenu(window, menu_))
        return false;
    // Released at once, since the window now destroys the menu with itself.
    menu_ = nullptr;
    RECT after{};
    ::GetClientRect(window, &after);
    RECT frame{};
    ::GetWindowRect(window, &frame);
    // A client height falling from 400 to 380 gives 20, which is added to the window's outer
    // height.
    const int grow = (before.bottom - before.top) - (after.bottom - after.top);
    if (grow > 0)
        ::SetWindowPos(window, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top + grow,
                       SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    return true;
}

void enableMenuCommand(HWND window, UINT command, bool enabled)
{
    if (HMENU menu = ::GetMenu(window)) {
        ::EnableMenuItem(menu, command, MF_BYCOMMAND | (enabled ? MF_ENABLED : MF_GRAYED));
        ::DrawMenuBar(window);
    }
}

} // namespace ui
