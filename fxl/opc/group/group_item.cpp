/*
 * Connects a group's item to its leaf in the address space and carries out reads and writes
 * through it. The leaf is looked up on first use and then kept; when there is none, NotExistTag
 * reaches the caller or becomes OPC_E_INVALIDHANDLE. A write has two stages: prepareWrite converts
 * the value into a self-contained DeviceWrite, and run performs it. DeviceWrites collects such
 * writes through take so that they can be run later together.
 */
#include "fxl/opc/group/group_item.h"

#include "fxl/opc/address_space/address_space.h"
#include "fxl/opc/group/server_handle_counter.h"
#include "idl/opc_error.h"

namespace fxl::opc {

using address_space::AddressSpace;
using address_space::Tag;

GroupItem::GroupItem() : serverHandle_(ServerHandleCounter::next()) {}

// A failed lookup stores nothing, so the next call tries again. Once found, the leaf stays even if
// itemId is changed.
const address_space::TagPtr& GroupItem::leaf()
{
    if (!leaf_) {
        FXL_CALL_NAME(L"fxl::opc::GroupItem::leaf");
        try {
            leaf_ = AddressSpace::getInstance().getLeaf(itemId);
        } catch (const Tag::NotExistTag&) {
            throw;
        } catch (const Exception&) {
            // An id that cannot name a leaf names none.
            throw Tag::NotExistTag(FXL_HERE);
        }
    }
    return leaf_;
}

// Refreshes the cached value and its time stamp. Any failure of the read is thrown as
// std::bad_alloc, which fillValue reports as E_OUTOFMEMORY.
const VARIANT& GroupItem::readValue(std::uint16_t* quality)
{
    const auto& tag = leaf();
    std::uint16_t q = 0;
    FILETIME t{};
    const HRESULT hr = tag->read(&cachedValue_, &q, &t);
    if (FAILED(hr))
        throw std::bad_alloc();
    timeStamp_ = t;
    if (quality)
        *quality = q;
    return cachedValue_;
}

HRESULT GroupItem::writeValue(const VARIANT& value, std::optional<std::uint16_t> quality,
                              std::optional<FILETIME> timeStamp) noexcept
{
    DeviceWrite write;
    const HRESULT hr = prepareWrite(value, quality, timeStamp, write);
    return FAILED(hr) ? hr : write.run();
}

HRESULT GroupItem::prepareWrite(const VARIANT& value, std::optional<std::uint16_t> quality,
                                std::optional<FILETIME> timeStamp, DeviceWrite& write) noexcept
{
    try {
        const auto& tag = leaf();
        HRESULT hr = write.value.copyFrom(&value);
        if (FAILED(hr))
            return hr;
        // Converts the private copy in place, so the caller's VARIANT is untouched. The string
        // "12" for a VT_I4 leaf becomes the number 12; text that is no number fails here, before
        // the device is involved.
        hr = ::VariantChangeType(&write.value, &write.value, 0, tag->getCanonicalDataType());
        if (FAILED(hr))
            return hr;
        // Set only after the conversion has succeeded; a DeviceWrite without a leaf answers E_FAIL
        // when run.
        write.leaf = tag;
        write.quality = quality;
        write.timeStamp = timeStamp;
        return S_OK;
    } catch (const Tag::NotExistTag&) {
        return OPC_E_INVALIDHANDLE;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

bool GroupItem::writesToDevice()
{
    return leaf()->writesToDevice();
}

HRESULT DeviceWrite::run() noexcept
{
    try {
        return leaf ? leaf->clientWrite(value, quality, timeStamp) : E_FAIL;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

// A success for a device item means only that the write was queued; run later replaces it with the
// real result. Other items are written at once. NotExistTag from writesToDevice passes through to
// the caller.
HRESULT DeviceWrites::take(GroupItem& item, DWORD index, const VARIANT& value, std::optional<std::uint16_t> quality,
                           std::optional<FILETIME> timeStamp)
{
    if (!item.writesToDevice())
        return item.writeValue(value, quality, timeStamp);
    DeviceWrite write;
    const HRESULT hr = item.prepareWrite(value, quality, timeStamp, write);
    if (SUCCEEDED(hr))
        writes_.emplace_back(index, std::move(write));
    return hr;
}

HRESULT DeviceWrites::run(HRESULT* errors, DWORD count, HRESULT master)
{
    // With a failed master or no error array the queued writes are neither run nor discarded.
    if (writes_.empty() || FAILED(master) || !errors)
        return master;
    for (auto& [index, write] : writes_)
        if (index < count)
            errors[index] = write.run();
    writes_.clear();
    // Looks at every entry, so failures from take count as well. With a master of S_OK and two
    // entries, a device write that fails at index 1 makes the result S_FALSE.
    for (DWORD i = 0; i < count; ++i)
        if (FAILED(errors[i]))
            return S_FALSE;
    return master;
}

std::uint16_t GroupItem::getQuality()
{
    return leaf()->getQuality();
}

bool GroupItem::isChanged()
{
    // Any difference counts, even an earlier time; a new value under an unchanged time stamp is
    // not noticed.
    const FILETIME t = leaf()->getTimeStamp();
    return t.dwLowDateTime != reportedTimeStamp_.dwLowDateTime || t.dwHighDateTime != reportedTimeStamp_.dwHighDateTime;
}

bool GroupItem::checkStale()
{
    return leaf()->checkStale();
}

bool GroupItem::isReadable()
{
    return (leaf()->getAccessRights() & OPC_READABLE) != 0;
}

bool GroupItem::isWritable()
{
    return (leaf()->getAccessRights() & OPC_WRITEABLE) != 0;
}

void GroupItem::setQuality(std::uint16_t quality)
{
    // Changes the leaf itself, not a copy held by this item.
    leaf()->setQuality(quality);
}

void GroupItem::setTimeStamp(const FILETIME& time)
{
    leaf()->setTimeStamp(time);
}

VARTYPE GroupItem::canonicalDataType()
{
    return leaf()->getCanonicalDataType();
}

DWORD GroupItem::accessRights()
{
    return leaf()->getAccessRights();
}

// The constructor gives the copy a server handle of its own. The reported time stamp comes along,
// so the copy does not see an already reported value as changed.
std::unique_ptr<GroupItem> GroupItem::clone() const
{
    auto copy = std::make_unique<GroupItem>();
    copy->clientHandle = clientHandle;
    copy->active = active;
    copy->accessPath = accessPath;
    copy->itemId = itemId;
    copy->requestedDataType = requestedDataType;
    copy->percentDeadband = percentDeadband;
    copy->timeStamp_ = timeStamp_;
    copy->reportedTimeStamp_ = reportedTimeStamp_;
    copy->cachedValue_ = cachedValue_;
    copy->leaf_ = leaf_;
    return copy;
}

} // namespace fxl::opc
