/*
 * Hands out a fixed list through the COM enumerator methods. ListEnumerator holds the shared list,
 * the position and the reference count; Enumerator adds Next and leaves the copying of an element
 * to StringCopy or InterfaceCopy. The list enters through create, does not change afterwards and
 * is shared with clones, so only the position needs a lock. What Next gives out belongs to the
 * caller, who frees the strings and releases the interfaces.
 */
#pragma once
// COM enumerators (IEnumString, IEnumUnknown, IEnumConnectionPoints, and the
// base of IEnumOPCItemAttributes) over a copied list. Clones share the list and start at the
// position of their original.

#include <windows.h>
#include <ocidl.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fxl/com_ptr.h"
#include "fxl/opc/com/com_object.h"
#include "fxl/os/win32/com/allocator.h"

// COM interfaces have no virtual destructor: objects end through their own Release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace fxl::opc {

struct StringCopy {
    using Item = std::wstring;
    using Element = LPOLESTR;
    // An empty string goes out as a null pointer.
    static bool copy(const Item& item, Element& out) noexcept
    {
        // True with a null element: Next takes false as out of memory, so an empty string must not
        // look like a failed allocation.
        if (item.empty()) {
            out = nullptr;
            return true;
        }
        out = os::win32::com::allocString(item);
        return out != nullptr;
    }
    static void free(Element& e) noexcept
    {
        ::CoTaskMemFree(e);
        e = nullptr;
    }
};

template <class Interface>
struct InterfaceCopy {
    using Item = ComPtr<Interface>;
    using Element = Interface*;
    static bool copy(const Item& item, Element& out) noexcept
    {
        // Takes a reference for the caller, apart from the one the list keeps; a null entry goes
        // out as null. This cannot fail, so Next has no interface batch to roll back.
        out = item.raw();
        if (out)
            out->AddRef();
        return true;
    }
    static void free(Element& e) noexcept
    {
        if (e)
            e->Release();
        e = nullptr;
    }
};

// What every enumerator over a shared list has: reference count, position, Skip, Reset, Clone.
// `Derived` supplies Next and a constructor (list, position) that this class may call.
template <class Derived, class IEnum, class ItemType>
class ListEnumerator : public IEnum, public TaskMemObject {
public:
    using Item = ItemType;
    using List = std::shared_ptr<const std::vector<Item>>;

    // A new enumerator over `items`, queried for riid into *ppv.
    static HRESULT create(std::vector<Item> items, REFIID riid, void** ppv) noexcept
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        return comBoundary([&] {
            auto list = std::make_shared<const std::vector<Item>>(std::move(items));
            auto* e = new (std::nothrow) Derived(std::move(list), 0);
            if (!e)
                return E_OUTOFMEMORY;
            // The count starts at 0, so this reference keeps the object alive through the query.
            // On success the count goes 1, 2 and back to 1, which is the caller's; when riid is
            // not supported, Release takes it from 1 to 0 and deletes the object.
            e->AddRef();
            const HRESULT hr = e->QueryInterface(riid, ppv);
            e->Release();
            return hr;
        });
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_INVALIDARG;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == __uuidof(IEnum)) {
            *ppv = static_cast<IEnum*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refCount_; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG n = --refCount_;
        // Deletes as Derived because the destructor of this class is not virtual. The result comes
        // from the local n, since no member may be read after this.
        if (n == 0)
            delete static_cast<Derived*>(this);
        return n;
    }

    HRESULT STDMETHODCALLTYPE Skip(ULONG celt) override
    {
        std::lock_guard lock(positionLock_);
        // position_ does not pass the end, so this cannot wrap below 0. With 5 items at position
        // 3, Skip(4) finds 2 left, moves to 5 and gives S_FALSE; Skip(2) moves there too but gives
        // S_OK.
        const std::size_t left = items_->size() - position_;
        const std::size_t step = std::min<std::size_t>(celt, left);
        position_ += step;
        return step == celt ? S_OK : S_FALSE;
    }

    HRESULT STDMETHODCALLTYPE Reset() override
    {
        std::lock_guard lock(positionLock_);
        position_ = 0;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Clone(IEnum** ppEnum) override
    {
        if (!ppEnum)
            return E_INVALIDARG;
        *ppEnum = nullptr;
        std::size_t position;
        {
            std::lock_guard lock(positionLock_);
            position = position_;
        }
        auto* e = new (std::nothrow) Derived(items_, position);
        if (!e)
            return E_OUTOFMEMORY;
        e->AddRef();
        *ppEnum = e;
        return S_OK;
    }

    std::size_t size() const noexcept { return items_->size(); }

protected:
    // position must not exceed the size of the list, because Skip subtracts it from that size.
    ListEnumerator(List items, std::size_t position) : items_(std::move(items)), position_(position) {}
    ~ListEnumerator() = default;

    // Next's part: under positionLock_, hand out what is left from position_ on.
    const List items_;
    std::mutex positionLock_;
    std::size_t position_;

private:
    std::atomic<ULONG> refCount_{0};
};

// IEnumString and the like: Next copies each element into the caller's array.
template <class IEnum, class Copy>
class Enumerator final : public ListEnumerator<Enumerator<IEnum, Copy>, IEnum, typename Copy::Item> {
    using Base = ListEnumerator<Enumerator<IEnum, Copy>, IEnum, typename Copy::Item>;
    // Base creates and deletes the object, while the constructor and destructor are private:
    // create, Clone and Release are the ways in and out.
    friend Base;

public:
    using Element = typename Copy::Element;

    HRESULT STDMETHODCALLTYPE Next(ULONG celt, Element* rgelt, ULONG* pceltFetched) override
    {
        if (pceltFetched)
            *pceltFetched = 0;
        // Without pceltFetched the caller could not tell how many elements arrived, except when
        // asking for one, where the result says it.
        if (!rgelt || (celt != 1 && !pceltFetched))
            return E_POINTER;
        std::lock_guard lock(this->positionLock_);
        const auto& items = *this->items_;
        std::size_t& position = this->position_;
        if (position >= items.size())
            return S_FALSE;
        ULONG fetched = 0;
        while (fetched < celt && position < items.size()) {
            if (!Copy::copy(items[position], rgelt[fetched])) {
                // A batch is all or nothing. Starting at position 1, if the third copy fails, two
                // elements are freed, position goes from 3 back to 1 and *pceltFetched stays 0, so
                // the same call can be repeated.
                for (ULONG i = 0; i < fetched; ++i)
                    Copy::free(rgelt[i]);
                position -= fetched;
                return E_OUTOFMEMORY;
            }
            ++fetched;
            ++position;
        }
        if (pceltFetched)
            *pceltFetched = fetched;
        return fetched == celt ? S_OK : S_FALSE;
    }

private:
    Enumerator(typename Base::List items, std::size_t position) : Base(std::move(items), position) {}
    ~Enumerator() = default;
};

using EnumString = Enumerator<IEnumString, StringCopy>;
using EnumUnknown = Enumerator<IEnumUnknown, InterfaceCopy<IUnknown>>;
using EnumConnectionPoints = Enumerator<IEnumConnectionPoints, InterfaceCopy<IConnectionPoint>>;

} // namespace fxl::opc

#pragma GCC diagnostic pop
