#include "fxl/opc/com/live_objects.h"

#include <objbase.h>

#include <algorithm>

namespace fxl::opc {

void LiveObjects::enter(IUnknown* identity, std::atomic<LONG>& count)
{
    std::lock_guard guard(lock_);
    objects_.push_back({identity, &count});
}

void LiveObjects::leave(IUnknown* identity) noexcept
{
    std::lock_guard guard(lock_);
    std::erase_if(objects_, [&](const Entry& e) { return e.identity == identity; });
}

long LiveObjects::size() const noexcept
{
    std::lock_guard guard(lock_);
    return static_cast<long>(objects_.size());
}

std::size_t LiveObjects::disconnectAll() noexcept
{
    std::vector<IUnknown*> held;
    try {
        std::lock_guard guard(lock_);
        held.reserve(objects_.size());
        for (const Entry& e : objects_) {
            // A reference only while one is left: an object on its way to 0 is not brought back.
            LONG n = e.count->load();
            while (n > 0 && !e.count->compare_exchange_weak(n, n + 1)) {
            }
            if (n > 0)
                held.push_back(e.identity);
        }
    } catch (...) {
        // Short of memory: what was taken is still let go below.
    }
    for (IUnknown* object : held)
        ::CoDisconnectObject(object, 0);
    // The last reference may go here: the destructor leaves the list, without our lock.
    for (IUnknown* object : held)
        object->Release();
    return held.size();
}

} // namespace fxl::opc
