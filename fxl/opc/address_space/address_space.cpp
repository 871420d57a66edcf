/*
 * Keeps the item tree and its flat indexes in step. Edits take lock_ exclusively and change both
 * the Tag tree and the maps, undoing the tree step when indexing fails; look-ups share the lock.
 * finalConstruct must run first, since it creates the root that top-level tags hang from. lock_ is
 * taken before a tag's structureLock_, and the methods ending in Locked expect the caller to hold
 * lock_ already, as one thread must not take it twice.
 */
#include "fxl/opc/address_space/address_space.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace fxl::opc::address_space {

namespace {

using Exclusive = std::unique_lock<os::win32::SrwLock>;
using Shared = std::shared_lock<os::win32::SrwLock>;

TagPtr find(const TagMap& map, std::wstring_view id)
{
    const auto it = map.find(id);
    return it == map.end() ? nullptr : it->second;
}

} // namespace

AddressSpace& AddressSpace::getInstance()
{
    static AddressSpace instance;
    return instance;
}

AddressSpace::AddressSpace() = default;
AddressSpace::~AddressSpace() = default;

// The first call wins, even when a later one names another delimiter, because ids already added
// were split with the first. The exclusive lock makes delimiter, root and flag appear together to
// other threads.
void AddressSpace::finalConstruct(const std::wstring& delimiter)
{
    Exclusive guard(lock_);
    if (finalConstructed_)
        return;
    delimiter_ = delimiter.empty() ? std::wstring(L".") : delimiter;
    root_ = Tag::create(true, delimiter_);
    finalConstructed_ = true;
}

bool AddressSpace::isFinalConstructed() const
{
    Shared guard(lock_);
    return finalConstructed_;
}

std::wstring AddressSpace::getDelimiter() const
{
    Shared guard(lock_);
    return delimiter_;
}

TagPtr AddressSpace::getRoot() const
{
    FXL_CALL_NAME(L"fxl::opc::address_space::AddressSpace::getRoot");
    Shared guard(lock_);
    if (!root_)
        throw NotFinalConstruct(FXL_HERE);
    return root_;
}

// Reads delimiter_ without locking, so the caller holds lock_. With ".", "A..B" is doubled (a
// delimiter at 1 and another right after it), while ".A" and "A." are edge faults. ".." counts as
// doubled, since that test comes first; a lone "." is too short for it and ends up as edge.
AddressSpace::IdFault AddressSpace::checkId(std::wstring_view id) const noexcept
{
    if (id.empty())
        return IdFault::empty;
    const std::wstring_view d = delimiter_;
    if (id.size() >= 2 * d.size()) {
        for (std::size_t p = id.find(d); p != std::wstring_view::npos; p = id.find(d, p + 1))
            if (id.substr(p + d.size()).starts_with(d))
                return IdFault::doubled;
    }
    if (id.starts_with(d) || id.ends_with(d))
        return IdFault::edge;
    return IdFault::none;
}

void AddressSpace::addBranch(std::wstring_view id)
{
    FXL_CALL_NAME(L"fxl::opc::address_space::AddressSpace::addBranch");
    Exclusive guard(lock_);
    if (!finalConstructed_)
        throw NotFinalConstruct(FXL_HERE);
    if (checkId(id) != IdFault::none)
        throw InvalidBranchName(FXL_HERE);
    const std::size_t p = id.rfind(delimiter_);
    // For "A.B.C" the parent is "A.B"; an id without a delimiter goes under the root. checkId has
    // ruled out a leading delimiter, so the cut part is never empty and cannot mean the root by
    // accident.
    const TagPtr parent = p == std::wstring_view::npos ? root_ : getBranchLocked(id.substr(0, p));
    const TagPtr branch = parent->addBranch(id);
    try {
        if (!branches_.emplace(branch->getID(), branch).second)
            throw Tag::IsExistTag(FXL_HERE);
    } catch (...) {
        // The tag already hangs in the tree, so a failed index entry has to take it out again;
        // otherwise it could be browsed but not found by id.
        parent->removeChild(id);
        throw;
    }
}

TagPtr AddressSpace::addLeaf(std::wstring_view id)
{
    FXL_CALL_NAME(L"fxl::opc::address_space::AddressSpace::addLeaf");
    Exclusive guard(lock_);
    if (!finalConstructed_)
        throw NotFinalConstruct(FXL_HERE);
    if (checkId(id) != IdFault::none)
        throw InvalidLeafName(FXL_HERE);
    const std::size_t p = id.rfind(delimiter_);
    const TagPtr parent = p == std::wstring_view::npos ? root_ : find(branches_, id.substr(0, p));
    if (!parent)
        throw Tag::NotExistTag(FXL_HERE);
    // A duplicate at the root is refused here; under a branch, by the branch's own add.
    if (parent == root_ && parent->isExist(id))
        throw Tag::IsExistTag(FXL_HERE);
    TagPtr leaf = parent->addLeaf(id);
    // The key views the leaf's own id, not the caller's text: leafLookup_ stores the bare view,
    // and the TagPtr beside it keeps the characters alive.
    const std::wstring_view key = leaf->getID();
    try {
        if (!leaves_.emplace(key, leaf).second)
            throw Tag::IsExistTag(FXL_HERE);
        try {
            leafLookup_.emplace(key, leaf);
        } catch (...) {
            // Both leaf indexes change or neither does; the outer handler then unlinks the leaf
            // from its parent.
            leaves_.erase(key);
            throw;
        }
    } catch (...) {
        parent->removeChild(id);
        throw;
    }
    return leaf;
}

TagPtr AddressSpace::getBranch(std::wstring_view id) const
{
    Shared guard(lock_);
    return getBranchLocked(id);
}

TagPtr AddressSpace::getBranchLocked(std::wstring_view id) const
{
    FXL_CALL_NAME(L"fxl::opc::address_space::AddressSpace::getBranch");
    if (id.empty()) {
        if (!root_)
            throw NotFinalConstruct(FXL_HERE);
        return root_;
    }
    TagPtr branch = find(branches_, id);
    if (!branch)
        throw Tag::NotExistTag(FXL_HERE);
    return branch;
}

TagPtr AddressSpace::getLeaf(std::wstring_view id) const
{
    FXL_CALL_NAME(L"fxl::opc::address_space::AddressSpace::getLeaf");
    if (id.empty())
        throw InvalidLeafName(FXL_HERE);
    TagPtr leaf = findLeaf(id);
    if (!leaf)
        throw Tag::NotExistTag(FXL_HERE);
    return leaf;
}

TagPtr AddressSpace::findLeaf(std::wstring_view id) const noexcept
{
    Shared guard(lock_);
    const auto it = leafLookup_.find(id);
    return it == leafLookup_.end() ? nullptr : it->second;
}

TagPtr AddressSpace::getTag(std::wstring_view id) const
{
    FXL_CALL_NAME(L"fxl::opc::address_space::AddressSpace::getTag");
    if (!id.empty()) {
        // findLeaf and getBranch each take and release lock_ themselves, so the tree may change
        // between the two look-ups.
        if (TagPtr leaf = findLeaf(id))
            return leaf;
    }
    return getBranch(id);
}

bool AddressSpace::isExistBranch(std::wstring_view id) const
{
    Shared guard(lock_);
    if (id.empty())
        return root_ != nullptr;
    return branches_.find(id) != branches_.end();
}

bool AddressSpace::isExistLeaf(std::wstring_view id) const
{
    if (id.empty())
        return false;
    Shared guard(lock_);
    return leafLookup_.find(id) != leafLookup_.end();
}

bool AddressSpace::isExistTag(std::wstring_view id) const { return isExistLeaf(id) || isExistBranch(id); }

void AddressSpace::removeLeaf(std::wstring_view id)
{
    Exclusive guard(lock_);
    const auto it = leaves_.find(id);
    if (it == leaves_.end())
        return;
    // This reference keeps the leaf's id alive while the entries keyed by it are erased.
    const TagPtr leaf = it->second;
    leaves_.erase(it);
    leafLookup_.erase(leaf->getID());
    if (const TagPtr parent = leaf->getParent())
        parent->removeChild(leaf->getID());
}

// Works from the bottom up with lock_ held exclusively: the leaves of the branch, then its
// sub-branches by recursion, then the branch itself. For "A" with leaf "A.x" and branch "A.B", the
// order is "A.x", "A.B", "A".
void AddressSpace::unlinkLocked(const TagPtr& branch)
{
    std::vector<TagPtr> leaves;
    std::vector<TagPtr> branches;
    {
        // Children are copied out first because removeChild below takes this same structureLock_
        // exclusively and erases from the map being walked.
        Shared guard(branch->structureLock_);
        for (const auto& [id, child] : branch->children_)
            (child->isBranch() ? branches : leaves).push_back(child);
    }
    for (const TagPtr& leaf : leaves) {
        leaves_.erase(leaf->getID());
        leafLookup_.erase(leaf->getID());
        branch->removeChild(leaf->getID());
    }
    for (const TagPtr& child : branches)
        unlinkLocked(child);
    if (const TagPtr parent = branch->getParent())
        parent->removeChild(branch->getID());
    branches_.erase(branch->getID());
}

bool AddressSpace::removeBranch(std::wstring_view id)
{
    FXL_CALL_NAME(L"fxl::opc::address_space::AddressSpace::removeBranch");
    Exclusive guard(lock_);
    if (id.empty())
        throw InvalidBranchName(FXL_HERE);
    unlinkLocked(getBranchLocked(id));
    return true;
}

void AddressSpace::getAllLeafIDs(std::vector<std::wstring>& list, std::uint32_t accessFilter) const
{
    list.clear();
    Shared guard(lock_);
    list.reserve(leaves_.size());
    for (const auto& [id, leaf] : leaves_)
        if ((leaf->getAccessRights() & accessFilter) == accessFilter)
            list.emplace_back(id);
}

std::size_t AddressSpace::leafCount() const
{
    Shared guard(lock_);
    return leaves_.size();
}

std::size_t AddressSpace::branchCount() const
{
    Shared guard(lock_);
    return branches_.size();
}

} // namespace fxl::opc::address_space
