#include "fxl/opc/group/request_manager.h"

#include <map>
#include <mutex>
#include <utility>

#include "fxl/opc/group/callback_pool.h"
#include "fxl/opc/group/group.h"

namespace fxl::opc {

// Shared with the job, which may outlive the manager when the manager ends inside a completion
// (a client that lets go of its server object there).
struct RequestManager::State {
    mutable std::mutex guard;
    std::map<DWORD, AsyncRequestPtr> requests;
    std::shared_ptr<CallbackPool> pool = CallbackPool::acquire();
    bool stopping = false;
    // A job is posted or runs. Under guard.
    bool draining = false;

    AsyncRequestPtr popRequest()
    {
        std::lock_guard lock(guard);
        if (requests.empty() || stopping) {
            draining = false;
            return nullptr;
        }
        auto first = requests.begin();
        AsyncRequestPtr request = std::move(first->second);
        requests.erase(first);
        return request;
    }
};

RequestManager::RequestManager() : state_(std::make_shared<State>()) {}

RequestManager::~RequestManager()
{
    stop();
}

void RequestManager::stop() noexcept
{
    std::map<DWORD, AsyncRequestPtr> discarded;
    {
        std::lock_guard lock(state_->guard);
        state_->stopping = true;
        discarded.swap(state_->requests);
    }
    // The groups of the discarded requests may end here and release their sinks: no lock held.
    discarded.clear();
}

void RequestManager::drain(const std::shared_ptr<State>& state)
{
    while (AsyncRequestPtr request = state->popRequest()) {
        request->complete();
        // The request holds its group: let go of both before the next one.
        request.reset();
    }
}

void RequestManager::addRequest(AsyncRequestPtr request)
{
    bool post = false;
    {
        std::lock_guard lock(state_->guard);
        if (state_->stopping)
            return;
        const DWORD id = request->cancelId;
        state_->requests.emplace(id, std::move(request));
        post = !std::exchange(state_->draining, true);
    }
    if (!post)
        return;
    try {
        state_->pool->post([state = state_] { drain(state); });
    } catch (const std::exception&) {
        // No thread to be had: the next request tries again.
        std::lock_guard lock(state_->guard);
        state_->draining = false;
    }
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
