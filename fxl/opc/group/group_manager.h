#pragma once
// The groups of one server object, by server handle and by name. The update thread that all
// managers share (update_thread.h) scans their due groups.

#include <windows.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fxl/com_ptr.h"
#include "fxl/exception.h"
#include "fxl/opc/address_space/tag.h"
#include "fxl/opc/com/enumerator.h"
#include "fxl/opc/com/event.h"
#include "fxl/opc/group/group.h"
#include "fxl/opc/group/update_thread.h"

namespace fxl::opc {

// IEnumUnknown over a snapshot of groups.
using EnumGroup = EnumUnknown;

class GroupManager {
public:
    FXL_EXCEPTION(IsExistGroup);
    FXL_EXCEPTION(NotExistGroup);

    static constexpr DWORD tickMilliseconds = UpdateThread::tickMilliseconds;

    // Joins the update thread, starting it when it does not run yet; Event::InitializeError or
    // std::system_error when it cannot.
    GroupManager();
    // stop().
    ~GroupManager();
    GroupManager(const GroupManager&) = delete;
    GroupManager& operator=(const GroupManager&) = delete;

    // Leaves the update thread and lets go of every group; the groups that clients still hold
    // are left removed. Once only; later calls do nothing.
    void stop() noexcept;

    // IsExistGroup when the name is taken.
    ComPtr<Group> addGroup(const std::wstring& name);
    // NotExistGroup for an unknown name or handle. The group is marked removed and out of both
    // tables; the result holds the manager's last reference, so that the caller lets it go
    // after its own locks: it destroyed the group when its Release gives 0.
    ComPtr<Group> removeGroup(const std::wstring& name);
    ComPtr<Group> removeGroup(OPCHANDLE serverHandle);
    // IsExistGroup when the new name is taken, then NotExistGroup for an unknown source.
    ComPtr<Group> cloneGroup(const std::wstring& sourceName, const std::wstring& newName);
    void renameGroup(const std::wstring& oldName, const std::wstring& newName);
    ComPtr<Group> getGroup(const std::wstring& name);
    // In name order; NotExistGroup when there is no group.
    std::vector<std::wstring> getNamesEnum();
    std::vector<ComPtr<IUnknown>> getGroupEnum();
    std::size_t size();

    // For the update thread: the tables, locked; then the groups due at `now` (their schedule
    // moves on), held by the tables while the lock is.
    std::unique_lock<std::mutex> lockTables() { return std::unique_lock(guard_); }
    void collectDue(std::uint64_t now, std::vector<GroupBase*>& due);

private:
    struct Ordinal {
        bool operator()(const std::wstring& a, const std::wstring& b) const noexcept
        {
            return address_space::IdLess{}(a, b);
        }
    };

    void insertLocked(const ComPtr<Group>& group);

    std::mutex guard_;
    std::map<OPCHANDLE, ComPtr<Group>> groupsByHandle_;
    std::map<std::wstring, ComPtr<Group>, Ordinal> groupsByName_;
    std::shared_ptr<UpdateThread> updates_;
};

} // namespace fxl::opc
