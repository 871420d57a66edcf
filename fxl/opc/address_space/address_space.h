#pragma once
// The tree of everything an OPC client can name, with flat indexes of its leaves and branches
// by full item id. One process-wide instance (getInstance) serves the whole server.
//
// Item ids are the short ids of a tag's ancestors and its own, joined by the delimiter ("."):
// case-sensitive, ordered code unit by code unit. A tag can only be added under a branch that
// exists. Every operation may be called from any thread: edits of the structure take the
// address space's lock exclusively, look-ups share it. An operation that raises changes nothing.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fxl/exception.h"
#include "fxl/opc/address_space/tag.h"
#include "fxl/os/win32/srw_lock.h"

namespace fxl::opc::address_space {

class AddressSpace {
public:
    FXL_EXCEPTION(NotFinalConstruct);
    FXL_EXCEPTION(InvalidBranchName);
    FXL_EXCEPTION(InvalidLeafName);

    // The process-wide address space, created empty on first use and destroyed at exit.
    static AddressSpace& getInstance();

    // An address space of its own (tests); the server uses getInstance().
    AddressSpace();
    ~AddressSpace();
    AddressSpace(const AddressSpace&) = delete;
    AddressSpace& operator=(const AddressSpace&) = delete;

    // Stores the delimiter ("." when empty) and creates the root. A later call changes nothing.
    void finalConstruct(const std::wstring& delimiter);
    bool isFinalConstructed() const;
    std::wstring getDelimiter() const;
    // The root branch; NotFinalConstruct before finalConstruct.
    TagPtr getRoot() const;

    // NotFinalConstruct, InvalidBranchName, Tag::IsExistTag, Tag::NotExistTag (no parent).
    void addBranch(std::wstring_view id);
    // NotFinalConstruct, InvalidLeafName, Tag::IsExistTag, Tag::NotExistTag (no parent).
    TagPtr addLeaf(std::wstring_view id);

    // Empty id: the root. Tag::NotExistTag for an unknown id.
    TagPtr getBranch(std::wstring_view id) const;
    // InvalidLeafName for the empty id, Tag::NotExistTag for an unknown one.
    TagPtr getLeaf(std::wstring_view id) const;
    // The leaf with this id, else the branch (the empty id gives the root); Tag::NotExistTag.
    TagPtr getTag(std::wstring_view id) const;
    // Null instead of an exception.
    TagPtr findLeaf(std::wstring_view id) const noexcept;

    bool isExistBranch(std::wstring_view id) const; // the empty id names the root
    bool isExistLeaf(std::wstring_view id) const;   // never the empty id
    bool isExistTag(std::wstring_view id) const;

    // Unlinks the leaf; nothing when there is none.
    void removeLeaf(std::wstring_view id);
    // Unlinks the branch with everything below it; true when the branch was indexed.
    // Tag::NotExistTag for an unknown id, InvalidBranchName for the empty id (the root).
    bool removeBranch(std::wstring_view id);

    // Clears `list`, then the full id of every leaf whose access rights hold every bit of
    // `accessFilter` (0 takes all), in id order.
    void getAllLeafIDs(std::vector<std::wstring>& list, std::uint32_t accessFilter = 0) const;
    std::size_t leafCount() const;
    std::size_t branchCount() const;

private:
    enum class IdFault { none, empty, doubled, edge };
    IdFault checkId(std::wstring_view id) const noexcept;
    // getBranch with the lock held.
    TagPtr getBranchLocked(std::wstring_view id) const;
    void unlinkLocked(const TagPtr& branch);

    mutable os::win32::SrwLock lock_;
    std::wstring delimiter_ = L".";
    TagPtr root_;
    bool finalConstructed_ = false;
    TagMap leaves_;   // in id order, for enumeration
    TagMap branches_;
    // The same leaves hashed: a look-up costs one probe whatever the size of the tree.
    std::unordered_map<std::wstring_view, TagPtr> leafLookup_;
};

} // namespace fxl::opc::address_space
