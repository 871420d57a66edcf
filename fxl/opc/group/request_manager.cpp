#include "fxl/opc/group/request_manager.h"

#include <objbase.h>

#include <atomic>
#include <map>
#include <mutex>

#include "fxl/opc/com/event.h"
#include "fxl/opc/com/thread_yard.h"
#include "fxl/opc/group/group.h"

namespace fxl::opc {

// Shared with the worker, which may outlive the manager when the manager ends on the worker
// itself (a client that lets go of its server object inside a completion).
struct RequestManager::State {
    mutable std::mutex guard;
    std::map<DWORD, AsyncRequestPtr> requests;
    Event wakeEvent;
    std::atomic<bool> stopping{false};
    // A request taken and not yet let go: the worker may be inside a client's call. Under guard.
    bool busy = false;
    // The worker's last step.
    std::atomic<bool> ended{false};

    AsyncRequestPtr popRequest()
    {
        std::lock_guard lock(guard);
        busy = false;
        if (requests.empty() || stopping)
            return nullptr;
        auto first = requests.begin();
        AsyncRequestPtr request = std::move(first->second);
        requests.erase(first);
        busy = true;
        return request;
    }
};

RequestManager::RequestManager() : state_(std::make_shared<State>())
{
    worker_ = std::jthread([state = state_] { run(state); });
}

RequestManager::~RequestManager()
{
    stop();
}

void RequestManager::stop() noexcept
{
    if (!worker_.joinable())
        return;
    std::map<DWORD, AsyncRequestPtr> discarded;
    bool busy = false;
    {
        std::lock_guard lock(state_->guard);
        state_->stopping = true;
        discarded.swap(state_->requests);
        busy = state_->busy;
    }
    state_->wakeEvent.signal();
    // A worker inside a completion may be calling the very client whose call (a release of its
    // server object from inside that completion) brought us here: it ends on its own.
    if (busy || worker_.get_id() == std::this_thread::get_id())
        thread_yard::adopt(std::move(worker_), [state = state_] { return state->ended.load(); });
    else
        worker_.join();
    // The groups of the discarded requests may end here and release their sinks: no lock held.
    discarded.clear();
}

void RequestManager::run(const std::shared_ptr<State>& state)
{
    // Clients in other processes are called from the multithreaded apartment, which the worker
    // joins with its first request.
    HRESULT joined = S_FALSE;
    bool inApartment = false;
    while (!state->stopping) {
        state->wakeEvent.wait(INFINITE);
        while (AsyncRequestPtr request = state->popRequest()) {
            if (!inApartment) {
                joined = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
                inApartment = true;
            }
            request->complete();
            // The request holds its group: let go of both before the next one.
            request.reset();
        }
    }
    if (inApartment && SUCCEEDED(joined))
        ::CoUninitialize();
    state->ended = true;
}

void RequestManager::addRequest(AsyncRequestPtr request)
{
    {
        std::lock_guard lock(state_->guard);
        if (state_->stopping)
            return;
        const DWORD id = request->cancelId;
        state_->requests.emplace(id, std::move(request));
    }
    state_->wakeEvent.signal();
}

bool RequestManager::cancelRequest(DWORD cancelId, const GroupBase& group)
{
    std::lock_guard lock(state_->guard);
    const auto found = state_->requests.find(cancelId);
    if (found == state_->requests.end() || &static_cast<const GroupBase&>(found->second->group()) != &group)
        return false;
    found->second->cancelled = true;
    return true;
}

std::vector<AsyncRequestPtr> RequestManager::removeItem(OPCHANDLE itemServerHandle)
{
    std::vector<AsyncRequestPtr> dropped;
    std::lock_guard lock(state_->guard);
    for (auto it = state_->requests.begin(); it != state_->requests.end();) {
        auto& entries = it->second->entries;
        std::erase_if(entries, [&](const AsyncRequest::Entry& e) { return e.serverHandle == itemServerHandle; });
        if (entries.empty()) {
            dropped.push_back(std::move(it->second));
            it = state_->requests.erase(it);
        } else {
            ++it;
        }
    }
    return dropped;
}

std::vector<AsyncRequestPtr> RequestManager::removeGroupRequests(OPCHANDLE groupServerHandle)
{
    std::vector<AsyncRequestPtr> dropped;
    std::lock_guard lock(state_->guard);
    for (auto it = state_->requests.begin(); it != state_->requests.end();) {
        if (it->second->group().serverHandle() == groupServerHandle) {
            dropped.push_back(std::move(it->second));
            it = state_->requests.erase(it);
        } else {
            ++it;
        }
    }
    return dropped;
}

std::size_t RequestManager::queued() const
{
    std::lock_guard lock(state_->guard);
    return state_->requests.size();
}

} // namespace fxl::opc
