#pragma once
// The queue of asynchronous requests of one server object, processed one at a time in the order
// of their cancel ids by a job on the callback pool, which makes their completion calls; one such
// job per manager at a time.
//
// Lock order: a group's lock, then the queue's lock. The job holds the queue's lock only to take
// the next request; it processes it without.

#include <windows.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "fxl/opc/group/async_request.h"

namespace fxl::opc {

class GroupBase;

class RequestManager {
public:
    RequestManager();
    // Calls stop().
    ~RequestManager();
    RequestManager(const RequestManager&) = delete;
    RequestManager& operator=(const RequestManager&) = delete;

    // Discards what is queued (no callback); a completion under way ends on its own, and what
    // is added later is dropped. Once is enough; it never waits, since the caller may serve the
    // client that a completion is calling.
    void stop() noexcept;

    void addRequest(AsyncRequestPtr request);
    // Marks the queued request of `group` with this cancel id; false when there is none.
    bool cancelRequest(DWORD cancelId, const GroupBase& group);
    // Drops the entries of this item from the queued requests, and the requests left without
    // entries. What is dropped is given back, for the caller to let go after its own locks.
    std::vector<AsyncRequestPtr> removeItem(OPCHANDLE itemServerHandle);
    // Drops every queued request of the group with this server handle, given back as above.
    std::vector<AsyncRequestPtr> removeGroupRequests(OPCHANDLE groupServerHandle);
    std::size_t queued() const;

private:
    struct State;
    static void drain(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
};

} // namespace fxl::opc
