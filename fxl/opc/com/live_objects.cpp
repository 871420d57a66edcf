#include "fxl/opc/com/live_objects.h"

#include <objbase.h>

#include <algorithm>

namespace fxl::opc {

void LiveObjects::enter(IUnknown* identity, std::atomic<LONG>& count)
{
    std::lock_guard guard(lock_);
    objects_.push_back({identity, &count, false});
}

void LiveObjects::leave(IUnknown* identity) noexcept
{
    std::lock_guard guard(lock_);
    std::erase_if(objects_, [&](const Entry& e) { return e.identity == identity; });
}

void LiveObjects::keep(IUnknown* identity) noexcept
{
    std::lock_guard guard(lock_);
    for (Entry& e : objects_)
        if (e.identity == identity)
            e.kept = true;
}

std::vector<IUnknown*> LiveObjects::kept() const
{
    std::vector<IUnknown*> list;
    std::lock_guard guard(lock_);
    for (const Entry& e : objects_)
        if (e.kept)
            list.push_back(e.identity);
    return list;
}

long LiveObjects::size() const noexcept
{
    std::lock_guard guard(lock_);
    return static_cast<long>(std::count_if(objects_.begin(), objects_.end(), [](const Entry& e) { return !e.kept; }));
}

std::size_t LiveObjects::disconnectAll() noexcept
{
    std::vector<IUnknown*> held;
    try {
        std::lock_guard guard(lock_);
        held.reserve(objects_.size());
        for (const Entry& e : objects_) {
            if (e.kept)
                continue;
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
