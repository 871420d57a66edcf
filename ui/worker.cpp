/*
 * Runs work on a second thread while the calling thread can still answer messages sent to it.
 * Worker::stop() and runInSingleThreadedApartment() share one order: wait in
 * waitServingSentMessages() for the event the thread sets when its work is over, then join, then
 * close the event.
 */
#include "ui/worker.h"

#include <objbase.h>

#include <exception>

namespace ui {

void waitServingSentMessages(HANDLE handle)
{
    for (;;) {
        const DWORD r = ::MsgWaitForMultipleObjects(1, &handle, FALSE, INFINITE, QS_SENDMESSAGE | QS_PAINT);
        // With one handle, WAIT_OBJECT_0 + 1 means messages; any other result, failure included,
        // ends the wait.
        if (r != WAIT_OBJECT_0 + 1)
            return;
        MSG msg;
        // Serves every message sent from another thread.
        ::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
        while (::PeekMessageW(&msg, nullptr, WM_PAINT, WM_PAINT, PM_REMOVE))
            ::DispatchMessageW(&msg);
    }
}

void Worker::start(std::function<void(std::stop_token)> body)
{
    stop();
    done_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE done = done_;
    thread_ = std::jthread([done, body = std::move(body)](std::stop_token token) {
        // An exception leaving the thread function would terminate the program; swallowed here, it
        // still lets the event be set.
        try {
            body(token);
        } catch (...) {
        }
        ::SetEvent(done);
    });
}

void Worker::stop()
{
    if (!thread_.joinable())
        return;
    thread_.request_stop();
    // Must come before join(), which serves no messages while it blocks.
    waitServingSentMessages(done_);
    thread_.join();
    ::CloseHandle(done_);
    done_ = nullptr;
}

bool Worker::running() const
{
    return done_ && ::WaitForSingleObject(done_, 0) == WAIT_TIMEOUT;
}

void runInSingleThreadedApartment(const std::function<void()>& fn)
{
    HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::exception_ptr failure;
    std::thread thread([&] {
        const HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        try {
            fn();
        } catch (...) {
            failure = std::current_exception();
        }
        // Only a successful CoInitializeEx may be balanced; fn has run either way.
        if (SUCCEEDED(init))
            ::CoUninitialize();
        ::SetEvent(done);
    });
    waitServingSentMessages(done);
    thread.join();
    ::CloseHandle(done);
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace ui
