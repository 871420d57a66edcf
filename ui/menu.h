#pragma once
// Menus built in code: a menu bar of pop-ups, owned until a window takes it.

#include <windows.h>

#include <string>
#include <utility>

namespace ui {

class Menu {
public:
    static Menu bar() { return Menu(::CreateMenu()); }
    static Menu popup() { return Menu(::CreatePopupMenu()); }

    Menu(Menu&& other) noexcept : menu_(std::exchange(other.menu_, nullptr)) {}
    Menu& operator=(Menu&& other) noexcept
    {
        Menu(std::move(other)).swap(*this);
        return *this;
    }
    Menu(const Menu&) = delete;
    Menu& operator=(const Menu&) = delete;
    ~Menu()
    {
        if (menu_)
            ::DestroyMenu(menu_);
    }
    void swap(Menu& other) noexcept { std::swap(menu_, other.menu_); }

    HMENU get() const noexcept { return menu_; }
    explicit operator bool() const noexcept { return menu_ != nullptr; }

    Menu& item(UINT command, const std::wstring& text);
    Menu& separator();
    // `popup` becomes part of this menu.
    Menu& popup(Menu&& popup, const std::wstring& title);

    // Makes this the menu bar of `window`, which then owns it, and grows the window so that its
    // client area keeps its size. False (the menu stays here) when the system refuses.
    bool attachTo(HWND window);

private:
    explicit Menu(HMENU menu) : menu_(menu) {}
    HMENU menu_ = nullptr;
};

// Greys or enables a command of `window`'s menu bar.
void enableMenuCommand(HWND window, UINT command, bool enabled);

} // namespace ui
