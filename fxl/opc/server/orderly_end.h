#pragma once
// The end of serving once no new server object can be made (the class object is revoked):
// every server object and group is cut off from the clients that hold them, and what they and
// thread_yard still run is waited for, up to `limit`; the threads of the objects that
// interface_keeper keeps end too. True when nothing of them is left; the
// process may then end and its static objects go.

#include <chrono>

namespace fxl::opc {

bool endServing(std::chrono::milliseconds limit) noexcept;

} // namespace fxl::opc
