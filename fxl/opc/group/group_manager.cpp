/*
 * Keeps one server object's groups in two tables, by handle and by name, and changes both under
 * guard_ when a group is added, cloned or removed. The update thread takes the same lock through
 * lockTables() before collectDue() and keeps it while due groups are scanned, so a call here can
 * wait for a tick's scans. stop() first leaves that thread, then empties the tables and lets the
 * groups go without the lock.
 */
#include "fxl/opc/group/group_manager.h"

namespace fxl::opc {

// updates_ is declared last, so the lock and both tables exist before enter() lets the update
// thread reach this manager.
GroupManager::GroupManager() : updates_(UpdateThread::acquire())
{
    updates_->enter(*this);
}

GroupManager::~GroupManager()
{
    stop();
}

void GroupManager::stop() noexcept
{
    // A null updates_ means already stopped, so the destructor does nothing after an explicit
    // stop().
    if (!updates_)
        return;
    // Waits for a running tick, which holds the managers' lock throughout. It must come before
    // guard_ is taken: a tick takes the managers' lock first and guard_ second, and the reverse
    // order could deadlock.
    updates_->leave(*this);
    updates_.reset();
    std::map<OPCHANDLE, ComPtr<Group>> byHandle;
    std::map<std::wstring, ComPtr<Group>, Ordinal> byName;
    {
        std::lock_guard lock(guard_);
        byHandle.swap(groupsByHandle_);
        byName.swap(groupsByName_);
    }
    for (auto& [handle, group] : byHandle)
        group->markRemoved();
    // Destroying a group may call its client (the sink's Release): without the lock.
    byName.clear();
    // byHandle still held the groups while byName was cleared, so the manager's last references go
    // here.
    byHandle.clear();
}

// The caller holds guard_ and has checked that the name is free: emplace leaves an existing entry
// alone, so a taken name would put the group in the handle table only.
void GroupManager::insertLocked(const ComPtr<Group>& group)
{
    groupsByHandle_.emplace(group->serverHandle(), group);
    groupsByName_.emplace(group->name(), group);
}

ComPtr<Group> GroupManager::addGroup(const std::wstring& name)
{
    FXL_CALL_NAME(L"fxl::opc::GroupManager::addGroup");
    std::lock_guard lock(guard_);
    if (groupsByName_.count(name))
        throw IsExistGroup(FXL_HERE);
    ComPtr<Group> group = Group::create(name);
    insertLocked(group);
    return group;
}

ComPtr<Group> GroupManager::removeGroup(const std::wstring& name)
{
    FXL_CALL_NAME(L"fxl::opc::GroupManager::removeGroup");
    std::lock_guard lock(guard_);
    const auto byName = groupsByName_.find(name);
    if (byName == groupsByName_.end())
        throw NotExistGroup(FXL_HERE);
    // This reference keeps the group usable after its table entries are erased.
    ComPtr<Group> group = byName->second;
    group->markRemoved();
    groupsByName_.erase(byName);
    const auto byHandle = groupsByHandle_.find(group->serverHandle());
    if (byHandle == groupsByHandle_.end())
        throw NotExistGroup(FXL_HERE);
    groupsByHandle_.erase(byHandle);
    return group;
}

ComPtr<Group> GroupManager::removeGroup(OPCHANDLE serverHandle)
{
    FXL_CALL_NAME(L"fxl::opc::GroupManager::removeGroup");
    std::lock_guard lock(guard_);
    const auto byHandle = groupsByHandle_.find(serverHandle);
    if (byHandle == groupsByHandle_.end())
        throw NotExistGroup(FXL_HERE);
    ComPtr<Group> group = byHandle->second;
    group->markRemoved();
    groupsByHandle_.erase(byHandle);
    // The group's current name is also its key, because renameGroup changes both under one lock.
    const auto byName = groupsByName_.find(group->name());
    if (byName == groupsByName_.end())
        throw NotExistGroup(FXL_HERE);
    groupsByName_.erase(byName);
    return group;
}

ComPtr<Group> GroupManager::cloneGroup(const std::wstring& sourceName, const std::wstring& newName)
{
    FXL_CALL_NAME(L"fxl::opc::GroupManager::cloneGroup");
    std::lock_guard lock(guard_);
    if (groupsByName_.count(newName))
        throw IsExistGroup(FXL_HERE);
    const auto source = groupsByName_.find(sourceName);
    if (source == groupsByName_.end())
        throw NotExistGroup(FXL_HERE);
    ComPtr<Group> clone = source->second->clone();
    // insertLocked takes the key from name(), so the new name must be set first.
    clone->setName(newName);
    insertLocked(clone);
    return clone;
}

void GroupManager::renameGroup(const std::wstring& oldName, const std::wstring& newName)
{
    FXL_CALL_NAME(L"fxl::opc::GroupManager::renameGroup");
    std::lock_guard lock(guard_);
    // Renaming a group to its own name also ends here, since the group itself is found under it.
    if (groupsByName_.count(newName))
        throw IsExistGroup(FXL_HERE);
    const auto found = groupsByName_.find(oldName);
    if (found == groupsByName_.end())
        throw NotExistGroup(FXL_HERE);
    ComPtr<Group> group = found->second;
    // A map's key cannot be changed in place, so the entry is erased and added again; the handle
    // table is unaffected.
    groupsByName_.erase(found);
    group->setName(newName);
    groupsByName_.emplace(newName, group);
}

ComPtr<Group> GroupManager::getGroup(const std::wstring& name)
{
    FXL_CALL_NAME(L"fxl::opc::GroupManager::getGroup");
    std::lock_guard lock(guard_);
    const auto found = groupsByName_.find(name);
    if (found == groupsByName_.end())
        throw NotExistGroup(FXL_HERE);
    return found->second;
}

std::vector<std::wstring> GroupManager::getNamesEnum()
{
    FXL_CALL_NAME(L"fxl::opc::GroupManager::getNamesEnum");
    std::lock_guard lock(guard_);
    if (groupsByName_.empty())
        throw NotExistGroup(FXL_HERE);
    std::vector<std::wstring> names;
    for (const auto& [name, group] : groupsByName_)
        names.push_back(name);
    return names;
}

std::vector<ComPtr<IUnknown>> GroupManager::getGroupEnum()
{
    FXL_CALL_NAME(L"fxl::opc::GroupManager::getGroupEnum");
    std::lock_guard lock(guard_);
    if (groupsByName_.empty())
        throw NotExistGroup(FXL_HERE);
    std::vector<ComPtr<IUnknown>> list;
    for (const auto& [name, group] : groupsByName_)
        list.emplace_back(group->unknown());
    return list;
}

std::size_t GroupManager::size()
{
    std::lock_guard lock(guard_);
    return groupsByHandle_.size();
}

// Takes no lock, since the caller already holds guard_ and a std::mutex cannot be locked twice by
// one thread. The raw pointers add no reference and are good only while that lock is held.
void GroupManager::collectDue(std::uint64_t now, std::vector<GroupBase*>& due)
{
    for (const auto& [name, group] : groupsByName_)
        if (group->takeDue(now))
            due.push_back(static_cast<GroupBase*>(group.raw()));
}

} // namespace fxl::opc
