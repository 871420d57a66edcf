#pragma once
// A node of the address space: a branch (folder) or a leaf (item with a live value).
//
// Tags are shared: a parent owns its children, and anything else that must keep a tag (a group
// item, a browse position, a browse record) holds a std::shared_ptr<Tag> too. A tag removed from
// the tree stays a valid object for as long as something holds it, and it then holds its former
// parent so that moving up from it still works; it is freed when the last holder lets go.
//
// A tree that an AddressSpace indexes is edited through the AddressSpace only.
//
// Thread safety: every operation may be called from any thread. The children and the parent are
// guarded by the tag's own structure lock. The value, quality and time stamp form one unit:
// readers always see a value with the quality and time stamp of the same store, and the stale
// check runs inside that unit.

#include <windows.h>
#include <oaidl.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fxl/exception.h"
#include "fxl/opc/address_space/device_writer.h"
#include "fxl/os/win32/srw_lock.h"
#include "idl/opc_constants.h"

namespace fxl::opc::address_space {


// Orders item ids code unit by code unit as unsigned 16-bit values; a prefix sorts first.
struct IdLess {
    using is_transparent = void;
    bool operator()(std::wstring_view a, std::wstring_view b) const noexcept
    {
        const std::size_t n = a.size() < b.size() ? a.size() : b.size();
        for (std::size_t i = 0; i < n; ++i) {
            const auto x = static_cast<std::uint16_t>(a[i]);
            const auto y = static_cast<std::uint16_t>(b[i]);
            if (x != y)
                return x < y;
        }
        return a.size() < b.size();
    }
};

class Tag;
using TagPtr = std::shared_ptr<Tag>;

// What a leaf's value measures: its units (property 100) and, when `ranged`, the high and low
// ends of its engineering range (properties 102 and 103).
struct EngineeringUnits {
    std::wstring units;
    bool ranged = false;
    double low = 0;
    double high = 0;
};

// Keys view the id of the tag they map to, which never changes while it is mapped.
using TagMap = std::map<std::wstring_view, TagPtr, IdLess>;

struct TagBrowseInfo {
    std::wstring shortId;
    std::wstring id;
    bool isItem = false;
    TagPtr tag;
};

class Tag : public std::enable_shared_from_this<Tag> {
    struct Key {};

public:
    FXL_EXCEPTION(IsExistTag);
    FXL_EXCEPTION(NotExistTag);
    FXL_EXCEPTION(IsNotBranch);
    FXL_EXCEPTION(IsNotLeaf);

    // A tag without id and parent: the root of a tree. An empty delimiter becomes ".".
    static TagPtr create(bool isBranch, std::wstring_view delimiter);

    Tag(Key, bool isBranch, std::wstring_view delimiter);
    ~Tag();
    Tag(const Tag&) = delete;
    Tag& operator=(const Tag&) = delete;

    // --- identity and structure -------------------------------------------------------------
    const std::wstring& getID() const noexcept { return id_; }
    const std::wstring& getShortID() const noexcept { return shortId_; }
    const std::wstring& getDelimiter() const noexcept { return delimiter_; }
    bool isBranch() const noexcept { return isBranch_; }
    // The parent branch; null for a root. A removed tag keeps its former parent.
    TagPtr getParent() const;
    // True once the tag was removed from its tree; it never returns to it.
    bool isRemoved() const noexcept { return removed_.load(std::memory_order_acquire); }

    // Children by full id. addTag raises IsExistTag when the id is taken.
    TagPtr addBranch(std::wstring_view id);
    TagPtr addLeaf(std::wstring_view id);
    TagPtr addTag(std::wstring_view id, bool isBranch);
    TagPtr getTag(std::wstring_view id) const;    // NotExistTag
    TagPtr getBranch(std::wstring_view id) const; // NotExistTag, IsNotBranch
    TagPtr getLeaf(std::wstring_view id) const;   // NotExistTag, IsNotLeaf
    bool isExist(std::wstring_view id) const;
    std::size_t childCount() const;

    // Short ids of the child branches / of the child leaves whose access rights hold every bit
    // of `accessFilter` (0 takes all), appended in id order.
    void browseBranches(std::vector<std::wstring>& list) const;
    void browseLeaves(std::vector<std::wstring>& list, std::uint32_t accessFilter = 0) const;
    void browseBranches(std::vector<TagBrowseInfo>& list) const;
    void browseLeaves(std::vector<TagBrowseInfo>& list) const;
    // Hands the child branches (or leaves) to `take`, in id order from the child `from` on
    // (from the first when `from` is empty), until `take` returns false. The children cannot
    // change meanwhile: `take` must not edit the tree.
    template <class Fn>
    void visitChildren(bool branches, std::wstring_view from, Fn&& take) const
    {
        std::shared_lock guard(structureLock_);
        for (auto it = from.empty() ? children_.begin() : children_.lower_bound(from); it != children_.end(); ++it)
            if (it->second->isBranch_ == branches && !take(it->second))
                return;
    }

    // --- value unit ---------------------------------------------------------------------------
    // Applies the stale check, then copies the value into `out` (cleared first, so it must hold
    // a valid VARIANT). Gives the result of the copy; `out` is empty when it failed.
    HRESULT getValue(VARIANT* out);
    // The same, with the quality and time stamp that belong to that value. Any pointer may be
    // null; without `value` nothing is copied and the result is S_OK.
    HRESULT read(VARIANT* value, std::uint16_t* quality, FILETIME* timeStamp);
    // Store from the device side: a copy of `value`, quality good, time stamp now. When the copy
    // fails (out of memory) the tag is unchanged and the failure is returned.
    HRESULT setValue(const VARIANT& value);
    // A failed device read: the value stays, the quality becomes `quality` and the time stamp now,
    // as one unit.
    void markQuality(std::uint16_t quality);
    // Store from a client write: the effect of setValue.
    HRESULT writeValue(const VARIANT& value);
    // A client write with its own quality and time stamp, stored as one unit.
    HRESULT writeValue(const VARIANT& value, std::optional<std::uint16_t> quality,
                       std::optional<FILETIME> timeStamp);
    // A client's write of a value of the leaf's type. A leaf with a device writer takes it only
    // once the device has confirmed it, then as writeValue does (good, now); it refuses a quality
    // or time stamp of the client's (OPC_E_NOTSUPPORTED), and a failed write leaves it as it was.
    HRESULT clientWrite(const VARIANT& value, std::optional<std::uint16_t> quality = std::nullopt,
                        std::optional<FILETIME> timeStamp = std::nullopt);
    void setDeviceWriter(std::shared_ptr<DeviceWriter> writer);
    bool writesToDevice() const;

    // Converts the value in place (VariantChangeType, flags 0); unchanged when that fails.
    HRESULT changeDataType(VARTYPE type);

    // The fields as they are, without the stale check.
    std::uint16_t getQuality() const;
    void setQuality(std::uint16_t quality);
    FILETIME getTimeStamp() const;
    void setTimeStamp(const FILETIME& time);
    // Applies the stale check; true when this call marked the value stale.
    bool checkStale();
    // The VARTYPE of the value.
    VARTYPE getCanonicalDataType() const;

    std::uint32_t getAccessRights() const noexcept { return accessRights_.load(std::memory_order_relaxed); }
    void setAccessRights(std::uint32_t rights) noexcept { accessRights_.store(rights, std::memory_order_relaxed); }
    std::uint32_t getScanRate() const noexcept { return scanRate_.load(std::memory_order_relaxed); }
    void setScanRate(std::uint32_t milliseconds) noexcept { scanRate_.store(milliseconds, std::memory_order_relaxed); }
    std::uint32_t getStaleTimeout() const noexcept { return staleTimeout_.load(std::memory_order_relaxed); }
    void setStaleTimeout(std::uint32_t seconds) noexcept { staleTimeout_.store(seconds, std::memory_order_relaxed); }

    // --- properties ---------------------------------------------------------------------------
    // Ids 1 to 6, then 100 for a leaf with engineering units, 101 for one with a description,
    // 102 and 103 for one with an engineering range.
    void getAvailableProperties(std::vector<DWORD>& list) const;
    bool isAvailableProperty(DWORD id) const;
    // An available id: `out` (a valid VARIANT) receives the property value and the result is
    // that of the copy. Any other id: OPC_E_INVALID_PID, `out` untouched.
    HRESULT getProperty(DWORD id, VARIANT* out);
    void setEngineeringUnits(EngineeringUnits units);
    // Null for a leaf without engineering units.
    std::shared_ptr<const EngineeringUnits> getEngineeringUnits() const;
    // What the leaf stands for (property 101); null without one.
    void setDescription(std::wstring description);
    std::shared_ptr<const std::wstring> getDescription() const;

private:
    friend class AddressSpace;

    void setID(std::wstring_view id);
    // Unlinks the child with this id; it keeps this tag as its parent. Null when there is none.
    TagPtr removeChild(std::wstring_view id);
    TagPtr findChild(std::wstring_view id) const;
    void keepFormerParent(const TagPtr& parent);
    template <class Fn>
    void forEachChild(bool branches, Fn&& fn) const;
    struct Snapshot;
    bool trySnapshot(Snapshot& snapshot) const noexcept;
    HRESULT copyLocked(VARIANT* value, std::uint16_t* quality, FILETIME* timeStamp) const noexcept;
    // With the value lock held exclusively.
    void beginStoreLocked() noexcept;
    void endStoreLocked() noexcept;
    bool applyStaleLocked(std::uint64_t nowTicks) noexcept;
    HRESULT store(const VARIANT& value, std::optional<std::uint16_t> quality,
                  std::optional<FILETIME> timeStamp);

    std::wstring id_;
    std::wstring shortId_;
    std::wstring delimiter_;

    mutable os::win32::SrwLock structureLock_;
    std::weak_ptr<Tag> parent_;
    TagPtr formerParent_;
    std::atomic<bool> removed_{false};
    TagMap children_;
    std::shared_ptr<const EngineeringUnits> units_; // guarded by structureLock_
    std::shared_ptr<DeviceWriter> deviceWriter_;    // guarded by structureLock_
    std::shared_ptr<const std::wstring> description_; // guarded by structureLock_

    // The value unit. Stores take the value lock exclusively and make the sequence odd while
    // they run; readers of self-contained values copy the unit without a lock and retry when
    // the sequence moved, readers of values that own memory (strings, arrays) share the lock.
    mutable os::win32::SrwLock valueLock_;
    std::atomic<std::uint32_t> sequence_{0};
    VARIANT value_;
    std::atomic<std::uint64_t> timeStamp_;
    std::atomic<std::uint16_t> quality_{OPC_QUALITY_GOOD};

    const bool isBranch_;
    std::atomic<std::uint32_t> accessRights_{OPC_READABLE};
    std::atomic<std::uint32_t> scanRate_{0};
    std::atomic<std::uint32_t> staleTimeout_{0};
};

} // namespace fxl::opc::address_space
