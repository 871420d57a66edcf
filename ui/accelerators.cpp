/*
 * Turns a list of entries into a system accelerator table; an empty list leaves the handle null.
 */
#include "ui/accelerators.h"

#include <vector>

namespace ui {

Accelerators::Accelerators(std::initializer_list<ACCEL> entries)
{
    std::vector<ACCEL> table(entries);
    if (!table.empty())
        table_ = ::CreateAcceleratorTableW(table.data(), static_cast<int>(table.size()));
}

} // namespace ui
