/*
 * Holds one process-wide atomic flag, initially true, that threads may read and set without a
 * lock.
 */
#include "fxl/opc/server/configuration_state.h"

#include <atomic>

namespace fxl::opc {
namespace {

std::atomic<bool> loaded{true};

} // namespace

bool isConfigurationLoaded() noexcept
{
    return loaded.load();
}

void setConfigurationLoaded(bool value) noexcept
{
    loaded.store(value);
}

} // namespace fxl::opc
