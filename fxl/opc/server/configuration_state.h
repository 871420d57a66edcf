#pragma once
// Whether the process's configuration is in place. Until it is, GetStatus answers
// OPC_STATUS_NOCONFIG: clients are served from the start, but may not find every item yet.

namespace fxl::opc {

// True unless the program says otherwise (a server whose address space is there from the start).
bool isConfigurationLoaded() noexcept;
void setConfigurationLoaded(bool loaded) noexcept;

} // namespace fxl::opc
