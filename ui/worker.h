#pragma once
// Threads that a window's own (UI) thread starts and stops. A worker may touch the window's
// controls through their messages; stopping it serves those messages while it waits, so a
// worker blocked in SendMessage to the UI thread can always finish.

#include <windows.h>

#include <functional>
#include <stop_token>
#include <thread>

namespace ui {

// Waits until `handle` is signalled. Messages sent to this thread by other threads are
// served meanwhile, and so are paint messages; posted messages stay queued.
void waitServingSentMessages(HANDLE handle);

class Worker {
public:
    Worker() = default;
    ~Worker() { stop(); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Stops a running body first, then runs `body` on a new thread.
    void start(std::function<void(std::stop_token)> body);
    // Asks the body to stop and waits for its thread to end; nothing when none runs.
    void stop();
    // True while a started body has not returned.
    bool running() const;

private:
    std::jthread thread_;
    HANDLE done_ = nullptr;
};

// Runs `fn` on a short-lived thread in a single-threaded apartment (what the common dialogs
// need) and waits for it as waitServingSentMessages does. An exception of `fn` is raised here.
void runInSingleThreadedApartment(const std::function<void()>& fn);

} // namespace ui
