#include "ferrox/shell/instance_guard.h"

namespace ferrox {

CInstanceGuard::CInstanceGuard() : activationMessage_(::RegisterWindowMessageW(instanceName)) {}

CInstanceGuard::~CInstanceGuard()
{
    if (mutex_ != INVALID_HANDLE_VALUE && mutex_ != nullptr)
        ::CloseHandle(mutex_);
}

bool CInstanceGuard::acquire()
{
    // Default security: an open DACL would let any account take or hold the name.
    HANDLE mutex = ::CreateMutexW(nullptr, FALSE, instanceName);
    const DWORD error = ::GetLastError();
    if (mutex)
        mutex_ = mutex;
    // A mutex of another account that we may not open is another instance as well.
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_ACCESS_DENIED)
        return true;
    foundWindow_ = activateRunningWindow(activationMessage_);
    return false;
}

HWND CInstanceGuard::activateRunningWindow(UINT message)
{
    struct Search {
        UINT message;
        HWND found;
    } search{message, nullptr};
    ::EnumWindows(
        [](HWND hwnd, LPARAM param) -> BOOL {
            auto* s = reinterpret_cast<Search*>(param);
            DWORD_PTR reply = 0;
            if (!::SendMessageTimeoutW(hwnd, s->message, 0, 0, SMTO_BLOCK, 200, &reply) || reply != s->message)
                return TRUE;
            ::SetForegroundWindow(hwnd);
            ::ShowWindow(hwnd, SW_SHOW);
            if (::IsIconic(hwnd))
                ::ShowWindow(hwnd, SW_RESTORE);
            s->found = hwnd;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

} // namespace ferrox
