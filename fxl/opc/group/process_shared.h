#pragma once
// The one object of a kind that the whole process shares while something holds it: the update
// thread and the pools of the group machinery.

#include <functional>
#include <memory>
#include <mutex>

namespace fxl::opc {

// The T held now, else a new one from `make`.
template <class T>
std::shared_ptr<T> processShared(const std::function<std::shared_ptr<T>()>& make)
{
    static std::mutex lock;
    static std::weak_ptr<T> current;
    std::lock_guard guard(lock);
    if (auto held = current.lock())
        return held;
    auto made = make();
    current = made;
    return made;
}

} // namespace fxl::opc
