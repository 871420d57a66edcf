/*
 * Registers, activates, drives and ends the fixture server from the client's side. registerServer
 * has to come before connect, because COM finds the executable through the LocalServer32 entry it
 * writes. Control opens the mapping and events that a running server has created, so it is
 * constructed after the server is up. Requests and figures pass through the shared block, while
 * the events only signal that a request or an answer is there.
 */
#include "tests/support/fixture_client.h"

#include <objbase.h>

#include <string>

#include "tests/support/process.h"

namespace fxtest::fixture {

namespace {

const std::wstring& serverExe()
{
    static const std::wstring path = windowsPath(FX_FIXTURE_SERVER_EXE);
    return path;
}

} // namespace

bool registerServer()
{
    const std::wstring key = std::wstring(L"CLSID\\") + clsidText + L"\\LocalServer32";
    HKEY h = nullptr;
    if (::RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr) !=
        ERROR_SUCCESS)
        return false;
    const std::wstring& path = serverExe();
    const LSTATUS s = ::RegSetValueExW(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                                       static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(h);
    return s == ERROR_SUCCESS;
}

fxl::ComPtr<IOPCServer> connect()
{
    fxl::ComPtr<IOPCServer> server;
    if (FAILED(::CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCServer, server.putVoid())))
        server.reset();
    return server;
}

void endServers()
{
    // The quit event is manual-reset, so one signal reaches every server that waits on it. When it
    // cannot be opened, the loop below still waits for each process and kills it after 10 s.
    if (HANDLE quit = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, quitEvent)) {
        ::SetEvent(quit);
        ::CloseHandle(quit);
    }
    for (DWORD pid : processesNamed(L"fx_fixture_server.exe", serverExe())) {
        HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
        if (!process)
            continue;
        if (::WaitForSingleObject(process, 10000) != WAIT_OBJECT_0) {
            ::TerminateProcess(process, 1);
            ::WaitForSingleObject(process, 5000);
        }
        ::CloseHandle(process);
    }
}

Control::Control()
{
    mapping_ = ::OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, mappingName);
    if (mapping_)
        block_ = static_cast<Block*>(::MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(Block)));
    store_ = ::OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, storeEvent);
    stored_ = ::OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, storedEvent);
    // The server creates the mapping before the events, so a client may find the block without
    // them. Clearing block_ makes that case invalid as well, since the methods test block_ alone.
    if (!store_ || !stored_) {
        if (block_)
            ::UnmapViewOfFile(block_);
        block_ = nullptr;
    }
}

Control::~Control()
{
    if (block_)
        ::UnmapViewOfFile(block_);
    for (HANDLE h : {mapping_, store_, stored_})
        if (h)
            ::CloseHandle(h);
}

bool Control::store(int index, LONG value, std::chrono::milliseconds limit)
{
    if (!block_)
        return false;
    // The block has room for one request, so calls must not overlap. The fields are written before
    // the signal, and done is cleared first so that a signal left from an earlier request does not
    // count as success by itself.
    block_->index = index;
    block_->value = value;
    block_->done = 0;
    ::SetEvent(store_);
    return ::WaitForSingleObject(stored_, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0 && block_->done;
}

void Control::setChurn(LONG leavesPerTick) noexcept
{
    if (block_)
        block_->churnPerTick = leavesPerTick;
}

DWORD Control::serverPid() const noexcept
{
    return block_ ? block_->serverPid : 0;
}

Control::Figures Control::serverFigures() const noexcept
{
    Figures f;
    if (!block_)
        return f;
    // The ticks are 100 ns long: 25,000,000 of them are 2.5 s.
    f.cpuSeconds = static_cast<double>(block_->cpuTicks) / 1e7;
    f.workingSetMb = static_cast<double>(block_->workingSetBytes) / (1024.0 * 1024.0);
    f.threads = block_->threads;
    return f;
}

} // namespace fxtest::fixture
