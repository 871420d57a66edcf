/*
 * Implements one node of the item tree: its links, its value with quality and time stamp, and its
 * properties. structureLock_ guards the links, device writer, units and description, while
 * valueLock_ orders the writers of the value unit. Each change of that unit runs between
 * beginStoreLocked and endStoreLocked, which move sequence_ so that read() can copy the unit
 * without a lock and notice interference. If that fails, or the value owns memory, read() takes
 * the lock. getProperty() builds on the same getters.
 */
#include "fxl/opc/address_space/tag.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <immintrin.h>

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

// Tags must be owned by a shared_ptr, because addTag and removeChild ask for weak_from_this and
// shared_from_this.
TagPtr Tag::create(bool isBranch, std::wstring_view delimiter)
{
    return std::make_shared<Tag>(Key{}, isBranch, delimiter);
}

// An empty delimiter becomes ".", since the rfind in setID would match an empty one at the end of
// the id and leave an empty short id.
Tag::Tag(Key, bool isBranch, std::wstring_view delimiter)
    : delimiter_(delimiter.empty() ? std::wstring_view(L".") : delimiter),
      timeStamp_(toTicks(now())),
      isBranch_(isBranch)
{
    ::VariantInit(&value_);
}

Tag::~Tag() { ::VariantClear(&value_); }

// --- identity and structure ---------------------------------------------------------------------

void Tag::setID(std::wstring_view id)
{
    // With ".", "A.B.C" is cut after position 3 and gives the short id "C". No lock is taken:
    // addTag calls this before the child is visible to other threads.
    id_.assign(id);
    const std::size_t p = id_.rfind(delimiter_);
    shortId_ = p == std::wstring::npos ? id_ : id_.substr(p + delimiter_.size());
}

// A linked child holds its parent weakly, so the two do not keep each other alive. Once removed,
// it answers with the strong formerParent_ instead. The result is null for the root.
TagPtr Tag::getParent() const
{
    Shared guard(structureLock_);
    if (formerParent_)
        return formerParent_;
    return parent_.lock();
}

void Tag::keepFormerParent(const TagPtr& parent)
{
    Exclusive guard(structureLock_);
    formerParent_ = parent;
    removed_.store(true, std::memory_order_release);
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

// The child gets its id and parent before it enters children_, where other threads can find it.
// The map is keyed by full id and holds branches and leaves together, so a branch and a leaf under
// one parent cannot share an id.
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
    // Done after this tag's lock is released, so the method never holds two structure locks at
    // once. The child may now hold its parent strongly: the parent has just dropped it, so no
    // cycle forms.
    child->keepFormerParent(shared_from_this());
    return child;
}

std::size_t Tag::childCount() const
{
    Shared guard(structureLock_);
    return children_.size();
}

// fn runs with structureLock_ shared, so it must not add or remove children of this tag: that
// needs the same lock exclusively and would block forever.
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
        // Every requested bit must be set: rights 3 pass a filter of 2, rights 1 do not.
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

namespace {

// The VARIANT of a leaf is read and written as three 64-bit words with atomic accesses, so that
// a reader without the lock never races with a store.
using Word = std::uint64_t __attribute__((may_alias));
// The three-word copies below rely on the 24-byte VARIANT of 64-bit builds; a 16-byte one stops
// the build here.
static_assert(sizeof(VARIANT) == 3 * sizeof(std::uint64_t) && alignof(VARIANT) == alignof(std::uint64_t));

// Each word is atomic, but the three together are not. A caller that needs more than one word must
// check sequence_ as trySnapshot does, or hold valueLock_.
VARIANT loadVariant(const VARIANT& v) noexcept
{
    const Word* p = reinterpret_cast<const Word*>(&v);
    const std::uint64_t words[3] = {__atomic_load_n(p, __ATOMIC_RELAXED), __atomic_load_n(p + 1, __ATOMIC_RELAXED),
                                    __atomic_load_n(p + 2, __ATOMIC_RELAXED)};
    VARIANT out;
    std::memcpy(static_cast<void*>(&out), words, sizeof out);
    return out;
}

// Moves raw bytes, so ownership of a string or array goes with them. The caller saves the old
// value first to free it later, and must not clear the source.
void storeVariant(VARIANT& v, const VARIANT& value) noexcept
{
    std::uint64_t words[3];
    std::memcpy(words, &value, sizeof words);
    Word* p = reinterpret_cast<Word*>(&v);
    for (int i = 0; i < 3; ++i)
        __atomic_store_n(p + i, words[i], __ATOMIC_RELAXED);
}

// Values whose bytes are the whole value: a copy of the bytes is a copy of the value.
bool isSelfContained(VARTYPE vt) noexcept
{
    // Strings, arrays and interface pointers fall to the default: a writer may free what they
    // point at, so copying their bytes without the lock is not enough. An array of VT_I4 carries
    // VT_ARRAY in its type and so matches none of the cases.
    switch (vt) {
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_CY:
    case VT_DATE: case VT_ERROR: case VT_BOOL: case VT_DECIMAL: case VT_I1: case VT_UI1:
    case VT_UI2: case VT_UI4: case VT_I8: case VT_UI8: case VT_INT: case VT_UINT:
        return true;
    default:
        return false;
    }
}

// The timeout is in seconds: 5 gives 50000000 ticks, so a stamp of 100000000 is stale from
// 150000000 on, but not at 149999999. Zero switches staleness off. The order test also stops the
// unsigned subtraction from wrapping.
bool staleAt(std::uint64_t stamp, std::uint64_t nowTicks, std::uint32_t timeout) noexcept
{
    // A time stamp ahead of the clock (set by a client, or the clock stepped back) is not stale.
    return timeout != 0 && nowTicks >= stamp && nowTicks - stamp >= timeout * ticksPerSecond;
}

} // namespace

struct Tag::Snapshot {
    VARIANT value;
    std::uint64_t timeStamp;
    std::uint16_t quality;
};

// Optimistic read: an odd sequence_ means a store is under way, and a changed one means the fields
// may be mixed. Sixteen failed rounds give false, so a busy writer cannot hold a reader here;
// read() then takes the lock.
bool Tag::trySnapshot(Snapshot& snapshot) const noexcept
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::uint32_t before = sequence_.load(std::memory_order_acquire);
        if (before & 1) {
            _mm_pause();
            continue;
        }
        snapshot.value = loadVariant(value_);
        snapshot.timeStamp = timeStamp_.load(std::memory_order_relaxed);
        snapshot.quality = quality_.load(std::memory_order_relaxed);
        // Keeps the field reads above from moving past the second look at sequence_, which would
        // let a mixed copy pass.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (sequence_.load(std::memory_order_relaxed) == before)
            return true;
    }
    return false;
}

// Needs valueLock_ held exclusively, which is why a plain load and store suffice. From 6 the
// counter goes to 7 here and to 8 in endStoreLocked; a reader that began at 6 sees the change and
// retries. The fence keeps the new fields from becoming visible ahead of the odd value.
void Tag::beginStoreLocked() noexcept
{
    sequence_.store(sequence_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
}

void Tag::endStoreLocked() noexcept
{
    sequence_.store(sequence_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// Tests again because another thread may have stored or marked the tag since the caller looked.
// The value stays; moving the stamp to now means the next marking comes only after another full
// timeout.
bool Tag::applyStaleLocked(std::uint64_t nowTicks) noexcept
{
    if (!staleAt(timeStamp_.load(std::memory_order_relaxed), nowTicks,
                 staleTimeout_.load(std::memory_order_relaxed)))
        return false;
    beginStoreLocked();
    quality_.store(OPC_QUALITY_UNCERTAIN, std::memory_order_relaxed);
    timeStamp_.store(nowTicks, std::memory_order_relaxed);
    endStoreLocked();
    return true;
}

// Needs valueLock_ held, at least shared. Null outputs are skipped. If the copy fails, value is
// left as VT_EMPTY, but quality and time stamp are still filled in.
HRESULT Tag::copyLocked(VARIANT* value, std::uint16_t* quality, FILETIME* timeStamp) const noexcept
{
    HRESULT hr = S_OK;
    if (value) {
        hr = ::VariantCopy(value, const_cast<VARIANT*>(&value_));
        if (FAILED(hr))
            ::VariantInit(value);
    }
    if (quality)
        *quality = quality_.load(std::memory_order_relaxed);
    if (timeStamp)
        *timeStamp = fromTicks(timeStamp_.load(std::memory_order_relaxed));
    return hr;
}

// Tries three steps, cheapest first: a lock-free snapshot, a copy under the shared lock, and the
// exclusive lock when the tag has gone stale and must be marked. value must be null or an
// initialised VARIANT, as it is cleared first.
HRESULT Tag::read(VARIANT* value, std::uint16_t* quality, FILETIME* timeStamp)
{
    if (value)
        ::VariantClear(value);
    const std::uint32_t timeout = staleTimeout_.load(std::memory_order_relaxed);
    const std::uint64_t t = timeout ? toTicks(now()) : 0;

    Snapshot snapshot;
    if (trySnapshot(snapshot) && !staleAt(snapshot.timeStamp, t, timeout)) {
        const VARIANT& v = snapshot.value;
        if (!value || isSelfContained(v.vt)) {
            if (value)
                *value = v;
            if (quality)
                *quality = snapshot.quality;
            if (timeStamp)
                *timeStamp = fromTicks(snapshot.timeStamp);
            return S_OK;
        }
    }
    {
        Shared guard(valueLock_);
        if (!staleAt(timeStamp_.load(std::memory_order_relaxed), t, timeout))
            return copyLocked(value, quality, timeStamp);
    }
    // An SRW lock cannot be upgraded, so the shared one is dropped first; applyStaleLocked repeats
    // the test for what happened in between.
    Exclusive guard(valueLock_);
    applyStaleLocked(t);
    return copyLocked(value, quality, timeStamp);
}

HRESULT Tag::getValue(VARIANT* out) { return read(out, nullptr, nullptr); }

bool Tag::checkStale()
{
    const std::uint32_t timeout = staleTimeout_.load(std::memory_order_relaxed);
    if (timeout == 0)
        return false;
    const std::uint64_t t = toTicks(now());
    if (!staleAt(timeStamp_.load(std::memory_order_relaxed), t, timeout))
        return false;
    Exclusive guard(valueLock_);
    return applyStaleLocked(t);
}

// Copying happens before the lock and freeing after it, so other threads do not wait for either. A
// failed copy returns before anything in the tag has changed.
HRESULT Tag::store(const VARIANT& value, std::optional<std::uint16_t> quality, std::optional<FILETIME> timeStamp)
{
    // markQuality passes value_ itself; the address test then leaves the value alone, and only
    // quality and stamp are updated.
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
    VARIANT old;
    ::VariantInit(&old);
    {
        Exclusive guard(valueLock_);
        // Taken inside the lock, so that time stamps follow the order of the stores.
        const std::uint64_t stamp = timeStamp ? toTicks(*timeStamp) : toTicks(now());
        beginStoreLocked();
        if (replace) {
            old = value_;
            storeVariant(value_, fresh);
        }
        quality_.store(quality.value_or(std::uint16_t{OPC_QUALITY_GOOD}), std::memory_order_relaxed);
        timeStamp_.store(stamp, std::memory_order_relaxed);
        endStoreLocked();
    }
    ::VariantClear(&old);
    return S_OK;
}

HRESULT Tag::setValue(const VARIANT& value) { return store(value, std::nullopt, std::nullopt); }

void Tag::markQuality(std::uint16_t quality) { store(value_, quality, std::nullopt); }

HRESULT Tag::writeValue(const VARIANT& value) { return store(value, std::nullopt, std::nullopt); }

HRESULT Tag::writeValue(const VARIANT& value, std::optional<std::uint16_t> quality,
                        std::optional<FILETIME> timeStamp)
{
    return store(value, quality, timeStamp);
}

HRESULT Tag::clientWrite(const VARIANT& value, std::optional<std::uint16_t> quality,
                         std::optional<FILETIME> timeStamp)
{
    std::shared_ptr<DeviceWriter> writer;
    {
        std::shared_lock guard(structureLock_);
        // A copy of the pointer lets the lock go before the device is waited for, and keeps the
        // writer alive if setDeviceWriter replaces it meanwhile.
        writer = deviceWriter_;
    }
    if (!writer)
        return store(value, quality, timeStamp);
    // DeviceWriter::write carries a value only, so a quality or stamp from the client has no way
    // to the device.
    if (quality || timeStamp)
        return OPC_E_NOTSUPPORTED;
    // The device goes first: when it refuses, this call leaves the tag's value, quality and stamp
    // as they were.
    const HRESULT hr = writer->write(value);
    if (FAILED(hr))
        return hr;
    return store(value, std::nullopt, std::nullopt);
}

void Tag::setDeviceWriter(std::shared_ptr<DeviceWriter> writer)
{
    std::unique_lock guard(structureLock_);
    deviceWriter_ = std::move(writer);
}

bool Tag::writesToDevice() const
{
    std::shared_lock guard(structureLock_);
    return deviceWriter_ != nullptr;
}

HRESULT Tag::changeDataType(VARTYPE type)
{
    VARIANT converted;
    ::VariantInit(&converted);
    VARIANT old;
    ::VariantInit(&old);
    HRESULT hr;
    {
        // Held across conversion and exchange, so that no store can slip in between and be
        // overwritten by a converted older value. Quality and stamp stay as they are, and a failed
        // conversion changes nothing.
        Exclusive guard(valueLock_);
        hr = ::VariantChangeType(&converted, &value_, 0, type);
        if (SUCCEEDED(hr)) {
            beginStoreLocked();
            old = value_;
            storeVariant(value_, converted);
            endStoreLocked();
        }
    }
    if (FAILED(hr))
        ::VariantClear(&converted);
    ::VariantClear(&old);
    return hr;
}

// A single load, which may belong to another store than a value fetched separately; read() gives
// all three from one moment.
std::uint16_t Tag::getQuality() const { return quality_.load(std::memory_order_relaxed); }

void Tag::setQuality(std::uint16_t quality)
{
    Exclusive guard(valueLock_);
    beginStoreLocked();
    quality_.store(quality, std::memory_order_relaxed);
    endStoreLocked();
}

FILETIME Tag::getTimeStamp() const { return fromTicks(timeStamp_.load(std::memory_order_relaxed)); }

void Tag::setTimeStamp(const FILETIME& time)
{
    Exclusive guard(valueLock_);
    beginStoreLocked();
    timeStamp_.store(toTicks(time), std::memory_order_relaxed);
    endStoreLocked();
}

VARTYPE Tag::getCanonicalDataType() const
{
    // vt lies in the first word, so it cannot be torn and needs neither the lock nor a sequence
    // check.
    return loadVariant(value_).vt;
}

// --- properties ---------------------------------------------------------------------------------

void Tag::setEngineeringUnits(EngineeringUnits units)
{
    // Built outside the lock and not edited afterwards; a change swaps the pointer, so a reader's
    // copy stays whole.
    auto held = std::make_shared<const EngineeringUnits>(std::move(units));
    std::unique_lock guard(structureLock_);
    units_ = std::move(held);
}

std::shared_ptr<const EngineeringUnits> Tag::getEngineeringUnits() const
{
    std::shared_lock guard(structureLock_);
    return units_;
}

void Tag::setDescription(std::wstring description)
{
    auto held = std::make_shared<const std::wstring>(std::move(description));
    std::unique_lock guard(structureLock_);
    description_ = std::move(held);
}

std::shared_ptr<const std::wstring> Tag::getDescription() const
{
    std::shared_lock guard(structureLock_);
    return description_;
}

void Tag::getAvailableProperties(std::vector<DWORD>& list) const
{
    list.assign({OPC_PROPERTY_DATATYPE, OPC_PROPERTY_VALUE, OPC_PROPERTY_QUALITY, OPC_PROPERTY_TIMESTAMP,
                 OPC_PROPERTY_ACCESS_RIGHTS, OPC_PROPERTY_SCAN_RATE});
    // One copy serves both tests on units, so the unit and range entries describe the same set.
    const auto units = getEngineeringUnits();
    if (units)
        list.push_back(OPC_PROPERTY_EU_UNITS);
    if (getDescription())
        list.push_back(OPC_PROPERTY_DESCRIPTION);
    if (units && units->ranged)
        list.insert(list.end(), {OPC_PROPERTY_HIGH_EU, OPC_PROPERTY_LOW_EU});
}

bool Tag::isAvailableProperty(DWORD id) const
{
    std::vector<DWORD> available;
    getAvailableProperties(available);
    return std::find(available.begin(), available.end(), id) != available.end();
}

// Follows the availability rules of getAvailableProperties: units, range and description give
// OPC_E_INVALID_PID unless set. out must be initialised, since VariantCopy clears it; the error
// returns before that leave it untouched.
HRESULT Tag::getProperty(DWORD id, VARIANT* out)
{
    os::win32::com::Variant property;
    std::shared_ptr<const EngineeringUnits> units;
    if (id == OPC_PROPERTY_EU_UNITS || id == OPC_PROPERTY_HIGH_EU || id == OPC_PROPERTY_LOW_EU) {
        units = getEngineeringUnits();
        if (!units || (id != OPC_PROPERTY_EU_UNITS && !units->ranged))
            return OPC_E_INVALID_PID;
    }
    std::shared_ptr<const std::wstring> description;
    if (id == OPC_PROPERTY_DESCRIPTION && !(description = getDescription()))
        return OPC_E_INVALID_PID;
    switch (id) {
    case OPC_PROPERTY_DESCRIPTION:
        property.bstrVal = ::SysAllocStringLen(description->data(), static_cast<UINT>(description->size()));
        if (!property.bstrVal)
            return E_OUTOFMEMORY;
        property.vt = VT_BSTR;
        break;
    case OPC_PROPERTY_EU_UNITS:
        property.bstrVal = ::SysAllocStringLen(units->units.data(), static_cast<UINT>(units->units.size()));
        if (!property.bstrVal)
            return E_OUTOFMEMORY;
        property.vt = VT_BSTR;
        break;
    case OPC_PROPERTY_HIGH_EU:
    case OPC_PROPERTY_LOW_EU:
        property.vt = VT_R8;
        property.dblVal = id == OPC_PROPERTY_HIGH_EU ? units->high : units->low;
        break;
    case OPC_PROPERTY_DATATYPE:
        property = static_cast<std::int16_t>(getCanonicalDataType());
        break;
    case OPC_PROPERTY_VALUE: {
        // Goes through read(), so asking for the value can mark a stale tag and change its quality
        // and time stamp.
        const HRESULT hr = getValue(&property);
        if (FAILED(hr))
            return hr;
        break;
    }
    case OPC_PROPERTY_QUALITY:
        property = static_cast<std::int16_t>(getQuality());
        break;
    case OPC_PROPERTY_TIMESTAMP:
        try {
            property = getTimeStamp();
        } catch (const ::fxl::Exception&) {
            // A time stamp beyond what a VT_DATE can hold (a client may write any FILETIME).
            return E_FAIL;
        }
        break;
    case OPC_PROPERTY_ACCESS_RIGHTS:
        property = static_cast<std::int32_t>(getAccessRights());
        break;
    case OPC_PROPERTY_SCAN_RATE:
        property = static_cast<float>(getScanRate());
        break;
    default:
        return OPC_E_INVALID_PID;
    }
    return ::VariantCopy(out, &property);
}

} // namespace fxl::opc::address_space
