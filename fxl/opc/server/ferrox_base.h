#pragma once
// State that all interface parts of one server object share.

#include <windows.h>

#include <memory>
#include <mutex>
#include <string>

#include "fxl/com_ptr.h"
#include "fxl/opc/group/group_manager.h"
#include "fxl/opc/group/request_manager.h"
#include "fxl/opc/group/server_link.h"

#include "fxl/opc/address_space/tag.h"

namespace fxl::opc {

class FerroxBase {
public:
    FerroxBase();
    // close().
    ~FerroxBase();

    // Cuts the groups' link, then stops the request manager and the group manager: the threads
    // of the object have ended when it returns. The object's destructor calls it first.
    void close() noexcept;
    FerroxBase(const FerroxBase&) = delete;
    FerroxBase& operator=(const FerroxBase&) = delete;

    // Serializes the IOPCServer methods but GetErrorString, and the IOPCItemIO methods.
    std::mutex serverLock;

    GroupManager groupManager;
    // Ends before the groups: its queued requests hold theirs.
    RequestManager requestManager;
    // What the groups of this object reach it through.
    const std::shared_ptr<ServerLink> link;

    DWORD groupCount() { return static_cast<DWORD>(groupManager.size()); }

    // The branch both browse interfaces stand on, and the root it starts at. The position is
    // read and replaced under positionLock only.
    std::mutex positionLock;
    address_space::TagPtr browsePosition;
    address_space::TagPtr browseRoot;

    // --- entry points for the groups --------------------------------------------------------
    // Under serverLock: S_OK, OPC_E_DUPLICATENAME for a taken name, E_INVALIDARG for an unknown one.
    HRESULT renameGroup(const std::wstring& oldName, const std::wstring& newName);
    // Raises GroupManager::IsExistGroup and NotExistGroup.
    ComPtr<Group> cloneGroup(const std::wstring& sourceName, const std::wstring& newName);
    // IOPCServer::RemoveGroup: S_OK, OPC_S_INUSE (still referenced, not forced) or E_FAIL.
    HRESULT removeGroup(OPCHANDLE serverHandle, BOOL force);
};

} // namespace fxl::opc
