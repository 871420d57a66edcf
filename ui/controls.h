#pragma once
// Thin wrappers of a dialog's child controls; they hold the window handle only and own nothing.

#include <windows.h>

#include <string>
#include <string_view>

namespace ui {

class Control {
public:
    Control() = default;
    explicit Control(HWND hwnd) : hwnd_(hwnd) {}
    Control(HWND dialog, int id) : hwnd_(::GetDlgItem(dialog, id)) {}

    HWND hwnd() const noexcept { return hwnd_; }
    explicit operator bool() const noexcept { return hwnd_ != nullptr; }

    std::wstring text() const;
    void setText(const std::wstring& text) const;
    void show(bool visible) const;
    void enable(bool enabled) const;

protected:
    HWND hwnd_ = nullptr;
};

class Edit : public Control {
public:
    using Control::Control;
    // The most characters the user may type (0: the system's limit).
    void limitText(int characters) const;
};

// A combo box whose entries keep the positions they were inserted at.
class ComboBox : public Control {
public:
    using Control::Control;
    void clear() const;
    // Inserts at `position` (-1: at the end); returns the position, or -1.
    int insert(int position, const std::wstring& text) const;
    int count() const;
    // The selected position, -1 when none.
    int selection() const;
    // -1 clears the selection; a position outside the list selects nothing.
    void select(int position) const;
    // The list, when dropped, shows up to `rows` entries at once (fewer when it has fewer).
    void showRows(int rows) const;
};

// Every drop-down list of the dialog shows eight entries at once, whatever its template says.
void showDropDownRows(HWND dialog, int rows = 8);

} // namespace ui
