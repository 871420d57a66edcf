/*
 * Runs the shared core of a server object: its shutdown order and the operations on its groups.
 * Rename and removal take serverLock and turn the manager's NotExistGroup and IsExistGroup into
 * result codes, whereas cloneGroup lets them pass.
 */
#include "fxl/opc/server/ferrox_base.h"

#include "idl/opc_error.h"

namespace fxl::opc {

FerroxBase::FerroxBase() : link(std::make_shared<ServerLink>(*this)) {}

FerroxBase::~FerroxBase()
{
    close();
}

void FerroxBase::close() noexcept
{
    link->cut();
    requestManager.stop();
    groupManager.stop();
}

HRESULT FerroxBase::renameGroup(const std::wstring& oldName, const std::wstring& newName)
{
    std::lock_guard lock(serverLock);
    try {
        groupManager.renameGroup(oldName, newName);
        return S_OK;
    } catch (const GroupManager::IsExistGroup&) {
        return OPC_E_DUPLICATENAME;
    } catch (const GroupManager::NotExistGroup&) {
        return E_INVALIDARG;
    }
}

ComPtr<Group> FerroxBase::cloneGroup(const std::wstring& sourceName, const std::wstring& newName)
{
    return groupManager.cloneGroup(sourceName, newName);
}

HRESULT FerroxBase::removeGroup(OPCHANDLE serverHandle, BOOL force)
{
    // Declared outside the locked block so that these references outlive the lock.
    ComPtr<Group> last;
    std::vector<AsyncRequestPtr> dropped;
    {
        std::lock_guard lock(serverLock);
        try {
            last = groupManager.removeGroup(serverHandle);
        } catch (const GroupManager::NotExistGroup&) {
            return E_FAIL;
        }
        dropped = requestManager.removeGroupRequests(serverHandle);
    }
    // The dropped requests hold the group too.
    dropped.clear();
    // Its destruction may call the client (the sink's Release): after the lock.
    const bool gone = last.detach()->Release() == 0;
    // The group has left the manager either way; force only changes the answer. With one client
    // reference left, Release gives 1 and the result is OPC_S_INUSE unless forced.
    return gone || force ? S_OK : OPC_S_INUSE;
}

} // namespace fxl::opc
