#pragma once
// A list-view control in report view, by its window handle.

#include <windows.h>
#include <commctrl.h>

#include <string>

namespace ui {

class ListView {
public:
    ListView() = default;
    explicit ListView(HWND hwnd) noexcept : hwnd_(hwnd) {}

    HWND hwnd() const noexcept { return hwnd_; }
    void setExtendedStyle(DWORD style) const;
    void setSmallImageList(HIMAGELIST images) const;
    void addColumn(int column, const std::wstring& title, int width, int format = LVCFMT_LEFT) const;
    void setColumnWidth(int column, int width) const;

    // Inserts a row at `row` with the text of column 0; the index it got, or -1.
    int insertRow(int row, const std::wstring& text, int image) const;
    void setText(int row, int column, const std::wstring& text) const;
    std::wstring text(int row, int column) const;
    void clear() const;
    void deleteRow(int row) const;
    int rowCount() const;

private:
    HWND hwnd_ = nullptr;
};

} // namespace ui
