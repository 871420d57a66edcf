#pragma once
// Keeps every interface that server objects and groups serve registered with RPC for the life of
// the process. Wine unregisters an interface when the last stub of it in the process goes (a
// client's release), and waits there, inside RpcServerUnregisterIf, for the calls through that
// interface to complete while it holds what marshaling an interface pointer needs: a call that
// hands one out then never completes, and neither does the release. Even without such a call
// the wait can miss the end of the call just answered and last for ever: a client releases the
// class factory as soon as its CreateInstance returns. So the factory's IClassFactory, one server
// object and one group, with their enumerators and connection points, each interface of them
// marshaled once table-strong, stay for the life of the process; they are neither counted nor
// cut off at the orderly end (LiveObjects::keep), which ends only their threads.

namespace fxl::opc::interface_keeper {

// Once, in the multithreaded apartment, after the class object is registered; later calls do
// nothing. False when the objects could not be made (the process serves without them).
bool start() noexcept;

} // namespace fxl::opc::interface_keeper
