#pragma once
// One item of a group: names a leaf of the address space by its item id and caches the value
// last taken from it. Used under its group's lock only.

#include <windows.h>
#include <oaidl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fxl/opc/address_space/tag.h"
#include "fxl/os/win32/com/variant.h"
#include "idl/opcda.h"

namespace fxl::opc {

// A client's write, its value converted to the leaf's type, to be made with Tag::clientWrite.
struct DeviceWrite {
    address_space::TagPtr leaf;
    os::win32::com::Variant value;
    std::optional<std::uint16_t> quality;
    std::optional<FILETIME> timeStamp;
    HRESULT run() noexcept;
};

class GroupItem;

// The writes of a batch whose leaves write to their devices wait for the device: they are
// prepared under the group's lock and made after it, so that a slow device holds up neither the
// group's other calls nor its scan. Writes to other leaves are made at once, as ever.
class DeviceWrites {
public:
    // Under the group's lock: the write of entry `index`, made now or kept; its result so far.
    HRESULT take(GroupItem& item, DWORD index, const VARIANT& value, std::optional<std::uint16_t> quality = std::nullopt,
                 std::optional<FILETIME> timeStamp = std::nullopt);
    // Without the lock: the kept writes, each result into `errors`; the batch's result then
    // (S_FALSE when an entry failed), `master` when it failed as a whole.
    HRESULT run(HRESULT* errors, DWORD count, HRESULT master);

private:
    std::vector<std::pair<DWORD, DeviceWrite>> writes_;
};

class GroupItem {
public:
    // A new server handle; everything else empty.
    GroupItem();
    GroupItem(const GroupItem&) = delete;
    GroupItem& operator=(const GroupItem&) = delete;

    // --- stored fields --------------------------------------------------------------------
    OPCHANDLE serverHandle() const noexcept { return serverHandle_; }
    OPCHANDLE clientHandle = 0;
    bool active = false;
    std::wstring accessPath;
    std::wstring itemId;
    VARTYPE requestedDataType = VT_EMPTY;
    // -1 when no dead band is set.
    float percentDeadband = -1.0f;

    const FILETIME& timeStamp() const noexcept { return timeStamp_; }
    const VARIANT& cachedValue() const noexcept { return cachedValue_; }

    // --- value operations: each resolves the leaf first (Tag::NotExistTag when there is none) -
    // Stale check, then the leaf's value, quality and time stamp as one unit into the cache.
    // Gives the cached value; `quality` receives the quality of the same unit. What the
    // subscription reports is not changed by it (see markReported).
    const VARIANT& readValue(std::uint16_t* quality = nullptr);
    // The cached value went to the client in a data change: isChanged compares with its time
    // stamp from now on.
    void markReported() noexcept { reportedTimeStamp_ = timeStamp_; }
    // Converts a copy to the leaf's type and stores it as a client write, with the quality and
    // time stamp given (else good and now) in the same unit. OPC_E_INVALIDHANDLE when the leaf
    // cannot be resolved; a failed conversion is returned as it is.
    HRESULT writeValue(const VARIANT& value, std::optional<std::uint16_t> quality = std::nullopt,
                       std::optional<FILETIME> timeStamp = std::nullopt) noexcept;
    // writeValue's first steps: the leaf and the converted value into `write`.
    HRESULT prepareWrite(const VARIANT& value, std::optional<std::uint16_t> quality,
                         std::optional<FILETIME> timeStamp, DeviceWrite& write) noexcept;
    // The leaf sends client writes to its device (Tag::clientWrite).
    bool writesToDevice();
    std::uint16_t getQuality();
    // The leaf's time stamp differs from the one last reported in a data change.
    bool isChanged();
    // True when this call marked the leaf stale.
    bool checkStale();
    bool isReadable();
    bool isWritable();
    void setQuality(std::uint16_t quality);
    void setTimeStamp(const FILETIME& time);
    // The leaf's type and rights, for results handed to clients.
    VARTYPE canonicalDataType();
    DWORD accessRights();

    // A copy under a new server handle.
    std::unique_ptr<GroupItem> clone() const;

    // The leaf its id names, found already.
    void resolvedTo(address_space::TagPtr leaf) noexcept { leaf_ = std::move(leaf); }
    // The resolved leaf, resolving it now; raises Tag::NotExistTag.
    const address_space::TagPtr& leaf();

private:
    const OPCHANDLE serverHandle_;
    FILETIME timeStamp_{};
    FILETIME reportedTimeStamp_{};
    os::win32::com::Variant cachedValue_;
    address_space::TagPtr leaf_;
};

// Owned by its group's item table alone.
using GroupItemPtr = std::unique_ptr<GroupItem>;

} // namespace fxl::opc
