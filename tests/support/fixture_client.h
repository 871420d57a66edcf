#pragma once
// Starting, driving and ending the fixture server from a test or a benchmark.

#include <windows.h>

#include <chrono>

#include "fxl/com_ptr.h"
#include "idl/opcda.h"
#include "tests/support/fixture_control.h"

namespace fxtest::fixture {

// Writes the class id's LocalServer32 for this build's fixture server; true on success.
bool registerServer();
// A new server object; COM starts the fixture server when none runs. Empty on failure.
fxl::ComPtr<IOPCServer> connect();
// Asks a running fixture server to end and waits; kills what is left of it.
void endServers();

// The control block of the running fixture server.
class Control {
public:
    // Opens what the running server created; valid() is false when none runs.
    Control();
    ~Control();
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    bool valid() const noexcept { return block_ != nullptr; }
    // The leaf `index` takes `value`; true once the server has stored it.
    bool store(int index, LONG value, std::chrono::milliseconds limit = std::chrono::seconds(10));
    void setChurn(LONG leavesPerTick) noexcept;
    DWORD serverPid() const noexcept;

    // The server's own accounting, as it last read it (within 100 ms).
    struct Figures {
        double cpuSeconds = 0;
        double workingSetMb = 0;
        long threads = 0;
    };
    Figures serverFigures() const noexcept;

private:
    HANDLE mapping_ = nullptr;
    Block* block_ = nullptr;
    HANDLE store_ = nullptr;
    HANDLE stored_ = nullptr;
};

} // namespace fxtest::fixture
