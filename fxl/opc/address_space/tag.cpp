#include "fxl/opc/address_space/tag.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "fxl/opc/address_space/clock.h"
#include "fxl/opc/address_space/properties.h"
#include "fxl/os/win32/com/variant.h"
#include "idl/opc_error.h"

namespace fxl::opc::address_space {

namespace {

constexpr std::uint64_t ticksPerSecond = 10'000'000;

using Exclusive = std::unique_lock<os::win32::SrwLock>;
using Shared = std::shared_lock<os::win32::SrwLock>;

} // namespace

TagPtr Tag::create(bool isBranch, std::wstring_view delimiter)
{
    return std::make_shared<Tag>(Key{}, isBranch, delimiter);
}

Tag::Tag(Key, bool isBranch, std::wstring_view delimiter)
    : delimiter_(delimiter.empty() ? std::wstring_view(L".") : delimiter),
      timeStamp_(now()),
      isBranch_(isBranch)
{
    ::VariantInit(&value_);
}

Tag::~Tag() { ::VariantClear(&value_); }

// --- identity and structure ---------------------------------------------------------------------

void Tag::setID(std::wstring_view id)
{
    id_.assign(id);
    const std::size_t p = id_.rfind(delimiter_);
    shortId_ = p == std::wstring::npos ? id_ : id_.substr(p + delimiter_.size());
}

TagPtr Tag::getParent() const
{
    Shared guard(structureLock_);
    if (formerParent_)
        return formerParent_;
    return parent_.lock();
}

void Tag::forgetParent(const TagPtr& parent)
{
    Exclusive guard(structureLock_);
    formerParent_ = parent;
}

TagPtr Tag::addBranch(std::wstring_view id)
{
    FXL_CALL_NAME(L"fxl::opc::address_space::Tag::addBranch");
    return addTag(id, true);
}

TagPtr Tag::addLeaf(std::wstring_view id)
{
    FXL_CALL_NAME(L"fxl::opc::address_space::Tag::addLeaf");
    return addTag(id, false);
}

TagPtr Tag::addTag(std::wstring_view id, bool isBranch)
{
    FXL_CALL_NAME(L"fxl::opc::address_space::Tag::addTag");
    TagPtr child = create(isBranch, delimiter_);
    child->setID(id);
    child->parent_ = weak_from_this();
    Exclusive guard(structureLock_);
    if (!children_.emplace(child->id_, child).second)
        throw IsExistTag(FXL_HERE);
    return child;
}

TagPtr Tag::findChild(std::wstring_view id) const
{
    Shared guard(structureLock_);
    const auto it = children_.find(id);
    return it == children_.end() ? nullptr : it->second;
}

TagPtr Tag::getTag(std::wstring_view id) const
{
    FXL_CALL_NAME(L"fxl::opc::address_space::Tag::getTag");
    TagPtr child = findChild(id);
    if (!child)
        throw NotExistTag(FXL_HERE);
    return child;
}

TagPtr Tag::getBranch(std::wstring_view id) const
{
    FXL_CALL_NAME(L"fxl::opc::address_space::Tag::getBranch");
    TagPtr child = getTag(id);
    if (!child->isBranch_)
        throw IsNotBranch(FXL_HERE);
    return child;
}

TagPtr Tag::getLeaf(std::wstring_view id) const
{
    FXL_CALL_NAME(L"fxl::opc::address_space::Tag::getLeaf");
    TagPtr child = getTag(id);
    if (child->isBranch_)
        throw IsNotLeaf(FXL_HERE);
    return child;
}

bool Tag::isExist(std::wstring_view id) const
{
    Shared guard(structureLock_);
    return children_.find(id) != children_.end();
}

TagPtr Tag::removeChild(std::wstring_view id)
{
    TagPtr child;
    {
        Exclusive guard(structureLock_);
        const auto it = children_.find(id);
        if (it == children_.end())
            return nullptr;
        child = std::move(it->second);
        children_.erase(it);
    }
    child->forgetParent(shared_from_this());
    return child;
}

std::size_t Tag::childCount() const
{
    Shared guard(structureLock_);
    return children_.size();
}

template <class Fn>
void Tag::forEachChild(bool branches, Fn&& fn) const
{
    Shared guard(structureLock_);
    for (const auto& [id, child] : children_)
        if (child->isBranch_ == branches)
            fn(child);
}

void Tag::browseBranches(std::vector<std::wstring>& list) const
{
    forEachChild(true, [&](const TagPtr& child) { list.push_back(child->shortId_); });
}

void Tag::browseLeaves(std::vector<std::wstring>& list, std::uint32_t accessFilter) const
{
    forEachChild(false, [&](const TagPtr& child) {
        if ((child->getAccessRights() & accessFilter) == accessFilter)
            list.push_back(child->shortId_);
    });
}

void Tag::browseBranches(std::vector<TagBrowseInfo>& list) const
{
    forEachChild(true, [&](const TagPtr& child) { list.push_back({child->shortId_, child->id_, false, child}); });
}

void Tag::browseLeaves(std::vector<TagBrowseInfo>& list) const
{
    forEachChild(false, [&](const TagPtr& child) { list.push_back({child->shortId_, child->id_, true, child}); });
}

// --- value unit ---------------------------------------------------------------------------------

bool Tag::isStaleLocked(std::uint64_t nowTicks) const noexcept
{
    const std::uint32_t timeout = staleTimeout_.load(std::memory_order_relaxed);
    if (timeout == 0)
        return false;
    const std::uint64_t stamp = toTicks(timeStamp_);
    // A time stamp ahead of the clock (set by a client, or the clock stepped back) is not stale.
    return nowTicks >= stamp && nowTicks - stamp >= timeout * ticksPerSecond;
}

bool Tag::applyStaleLocked(std::uint64_t nowTicks) noexcept
{
    if (!isStaleLocked(nowTicks))
        return false;
    quality_ = qualityUncertain;
    timeStamp_ = fromTicks(nowTicks);
    return true;
}

HRESULT Tag::read(VARIANT* value, std::uint16_t* quality, FILETIME* timeStamp)
{
    if (value)
        ::VariantClear(value);
    HRESULT hr = S_OK;
    auto take = [&] {
        if (value)
            hr = ::VariantCopy(value, &value_);
        if (quality)
            *quality = quality_;
        if (timeStamp)
            *timeStamp = timeStamp_;
    };
    if (staleTimeout_.load(std::memory_order_relaxed) == 0) {
        Shared guard(valueLock_);
        take();
    } else {
        const std::uint64_t t = toTicks(now());
        Shared guard(valueLock_);
        if (!isStaleLocked(t)) {
            take();
        } else {
            guard.unlock();
            Exclusive exclusive(valueLock_);
            applyStaleLocked(t);
            take();
        }
    }
    if (FAILED(hr) && value)
        ::VariantInit(value);
    return hr;
}

HRESULT Tag::getValue(VARIANT* out) { return read(out, nullptr, nullptr); }

bool Tag::checkStale()
{
    if (staleTimeout_.load(std::memory_order_relaxed) == 0)
        return false;
    const std::uint64_t t = toTicks(now());
    {
        Shared guard(valueLock_);
        if (!isStaleLocked(t))
            return false;
    }
    Exclusive guard(valueLock_);
    return applyStaleLocked(t);
}

HRESULT Tag::store(const VARIANT& value, std::optional<std::uint16_t> quality, std::optional<FILETIME> timeStamp)
{
    const bool replace = &value != &value_;
    VARIANT fresh;
    ::VariantInit(&fresh);
    if (replace) {
        const HRESULT hr = ::VariantCopy(&fresh, const_cast<VARIANT*>(&value));
        if (FAILED(hr)) {
            ::VariantClear(&fresh);
            return hr;
        }
    }
    {
        Exclusive guard(valueLock_);
        if (replace)
            std::swap(fresh, value_);
        quality_ = quality.value_or(qualityGood);
        timeStamp_ = timeStamp ? *timeStamp : now();
    }
    ::VariantClear(&fresh);
    return S_OK;
}

HRESULT Tag::setValue(const VARIANT& value) { return store(value, std::nullopt, std::nullopt); }

HRESULT Tag::writeValue(const VARIANT& value) { return store(value, std::nullopt, std::nullopt); }

HRESULT Tag::writeValue(const VARIANT& value, std::optional<std::uint16_t> quality,
                        std::optional<FILETIME> timeStamp)
{
    return store(value, quality, timeStamp);
}

HRESULT Tag::changeDataType(VARTYPE type)
{
    VARIANT converted;
    ::VariantInit(&converted);
    HRESULT hr;
    {
        Exclusive guard(valueLock_);
        hr = ::VariantChangeType(&converted, &value_, 0, type);
        if (SUCCEEDED(hr))
            std::swap(converted, value_);
    }
    ::VariantClear(&converted);
    return hr;
}

std::uint16_t Tag::getQuality()
{
    std::uint16_t q = 0;
    read(nullptr, &q, nullptr);
    return q;
}

void Tag::setQuality(std::uint16_t quality)
{
    Exclusive guard(valueLock_);
    quality_ = quality;
}

FILETIME Tag::getTimeStamp()
{
    FILETIME t{};
    read(nullptr, nullptr, &t);
    return t;
}

void Tag::setTimeStamp(const FILETIME& time)
{
    Exclusive guard(valueLock_);
    timeStamp_ = time;
}

VARTYPE Tag::getCanonicalDataType() const
{
    Shared guard(valueLock_);
    return value_.vt;
}

// --- properties ---------------------------------------------------------------------------------

void Tag::getAvailableProperties(std::vector<DWORD>& list) const
{
    list.assign({propertyCanonicalDataType, propertyValue, propertyQuality, propertyTimeStamp,
                 propertyAccessRights, propertyScanRate});
}

HRESULT Tag::getProperty(DWORD id, VARIANT* out)
{
    os::win32::com::Variant property;
    switch (id) {
    case propertyCanonicalDataType:
        property = static_cast<std::int16_t>(getCanonicalDataType());
        break;
    case propertyValue: {
        const HRESULT hr = getValue(&property);
        if (FAILED(hr))
            return hr;
        break;
    }
    case propertyQuality:
        property = static_cast<std::int16_t>(getQuality());
        break;
    case propertyTimeStamp:
        try {
            property = getTimeStamp();
        } catch (const ::fxl::Exception&) {
            // A time stamp beyond what a VT_DATE can hold (a client may write any FILETIME).
            return E_FAIL;
        }
        break;
    case propertyAccessRights:
        property = static_cast<std::int32_t>(getAccessRights());
        break;
    case propertyScanRate:
        property = static_cast<float>(getScanRate());
        break;
    default:
        return OPC_E_INVALID_PID;
    }
    return ::VariantCopy(out, &property);
}

} // namespace fxl::opc::address_space
