#pragma once
// A group's items by server handle, in handle order, kept in one array: the update scan walks
// every item of every due group, and a tree's nodes spread over memory cost a cache miss each.
// Handles come from a counter that only grows, so adding is an append. Used under the group's
// lock; an add or a removal moves later entries.

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "idl/opcda.h"

namespace fxl::opc {

class GroupItem;

class ItemTable {
public:
    using value_type = std::pair<OPCHANDLE, std::unique_ptr<GroupItem>>;
    using iterator = std::vector<value_type>::iterator;
    using const_iterator = std::vector<value_type>::const_iterator;

    iterator begin() noexcept { return entries_.begin(); }
    iterator end() noexcept { return entries_.end(); }
    const_iterator begin() const noexcept { return entries_.begin(); }
    const_iterator end() const noexcept { return entries_.end(); }
    bool empty() const noexcept { return entries_.empty(); }
    std::size_t size() const noexcept { return entries_.size(); }

    iterator find(OPCHANDLE handle)
    {
        const auto at = lowerBound(handle);
        return at != entries_.end() && at->first == handle ? at : entries_.end();
    }
    const_iterator find(OPCHANDLE handle) const { return const_cast<ItemTable&>(*this).find(handle); }

    // Nothing when the handle is taken. `item` is taken by reference, as std::map's emplace does:
    // a caller may name the handle through the same pointer it moves in.
    std::pair<iterator, bool> emplace(OPCHANDLE handle, std::unique_ptr<GroupItem>&& item)
    {
        if (entries_.empty() || entries_.back().first < handle) {
            entries_.emplace_back(handle, std::move(item));
            return {entries_.end() - 1, true};
        }
        const auto at = lowerBound(handle);
        if (at != entries_.end() && at->first == handle)
            return {at, false};
        return {entries_.emplace(at, handle, std::move(item)), true};
    }

    iterator erase(const_iterator at) { return entries_.erase(at); }

private:
    iterator lowerBound(OPCHANDLE handle)
    {
        return std::lower_bound(entries_.begin(), entries_.end(), handle,
                                [](const value_type& e, OPCHANDLE h) { return e.first < h; });
    }

    std::vector<value_type> entries_;
};

} // namespace fxl::opc
