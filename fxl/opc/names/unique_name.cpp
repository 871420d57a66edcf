/*
 * Numbers names from one atomic counter, so callers need no lock.
 */
#include "fxl/opc/names/unique_name.h"

#include <atomic>
#include <cstdint>

namespace fxl::opc {

std::wstring uniqueName()
{
    static std::atomic<std::uint32_t> counter{0};
    return std::to_wstring(++counter) + L"_Name_FXL_LIB";
}

} // namespace fxl::opc
