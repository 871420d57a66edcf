#pragma once

#include <string>

namespace fxl::opc {

// A default group name: a process-wide counter (the first call gives 1) followed by
// "_Name_FXL_LIB". Concurrent callers get distinct numbers.
std::wstring uniqueName();

} // namespace fxl::opc
