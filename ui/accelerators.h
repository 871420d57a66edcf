#pragma once
// An accelerator table built in code, for Dialog::setAccelerators.

#include <windows.h>

#include <initializer_list>
#include <utility>

namespace ui {

class Accelerators {
public:
    Accelerators() = default;
    // Each entry: virtual-key flags (FVIRTKEY | FCONTROL ...), key, command.
    explicit Accelerators(std::initializer_list<ACCEL> entries);
    Accelerators(Accelerators&& other) noexcept : table_(std::exchange(other.table_, nullptr)) {}
    Accelerators& operator=(Accelerators&& other) noexcept
    {
        std::swap(table_, other.table_);
        return *this;
    }
    Accelerators(const Accelerators&) = delete;
    Accelerators& operator=(const Accelerators&) = delete;
    ~Accelerators()
    {
        if (table_)
            ::DestroyAcceleratorTable(table_);
    }

    HACCEL get() const noexcept { return table_; }

private:
    HACCEL table_ = nullptr;
};

} // namespace ui
