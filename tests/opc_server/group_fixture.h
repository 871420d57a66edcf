#pragma once
// In-process groups: a server object, leaves of its own under a branch per test, and helpers
// that add groups and items.

#include "com_fixture.h"

#include <string>
#include <vector>

#include "fxl/opc/address_space/address_space.h"
#include "fxl/opc/group/group.h"
#include "fxl/os/win32/com/allocator.h"
#include "fxl/os/win32/com/variant.h"
#include "idl/opc_error.h"
#include "tests/support/group_items.h"

class GroupTest : public ServerTest {
protected:
    using Space = fxl::opc::address_space::AddressSpace;

    void SetUp() override
    {
        ServerTest::SetUp();
        static int branchNumber = 0;
        branch = L"groups" + std::to_wstring(++branchNumber);
        Space::getInstance().addBranch(branch);
    }
    void TearDown() override
    {
        Space::getInstance().removeBranch(branch);
        ServerTest::TearDown();
        // A delivery thread lets go of its group as its very last step.
        for (int i = 0; i < 200 && fxl::opc::Group::liveObjects() != 0; ++i)
            ::Sleep(10);
        EXPECT_EQ(fxl::opc::Group::liveObjects(), 0);
    }

    // A leaf under this test's branch holding `value`; its full id.
    std::wstring leaf(const std::wstring& name, LONG value = 0, DWORD rights = OPC_READABLE | OPC_WRITEABLE)
    {
        const std::wstring id = branch + L"." + name;
        auto tag = Space::getInstance().addLeaf(id);
        tag->setAccessRights(rights);
        store(id, value);
        return id;
    }
    static void store(const std::wstring& id, LONG value)
    {
        fxl::os::win32::com::Variant v;
        v = static_cast<std::int32_t>(value);
        EXPECT_EQ(Space::getInstance().getLeaf(id)->setValue(v), S_OK);
    }

    struct Added {
        fxl::ComPtr<IOPCGroupStateMgt2> group;
        OPCHANDLE handle = 0;
        DWORD revisedRate = 0;
        HRESULT hr = E_FAIL;
    };
    Added addGroup(const wchar_t* name, BOOL active = TRUE, DWORD rate = 100, OPCHANDLE client = 0)
    {
        Added a;
        a.hr = server->AddGroup(name, active, rate, client, nullptr, nullptr, 0, &a.handle, &a.revisedRate,
                                IID_IOPCGroupStateMgt2, reinterpret_cast<IUnknown**>(a.group.put()));
        return a;
    }

    // Adds each id with client handle 100 + its index; the server handles in order (0 for a failure).
    static std::vector<OPCHANDLE> addItems(IUnknown* group, const std::vector<std::wstring>& ids,
                                           std::vector<HRESULT>* errors = nullptr, BOOL active = TRUE)
    {
        fxtest::AddedItems added = fxtest::addItems(group, ids, 100, active);
        if (errors)
            *errors = added.errors;
        added.handles.resize(ids.size(), 0);
        return added.handles;
    }

    static fxl::ComPtr<IConnectionPoint> dataPoint(IUnknown* group)
    {
        auto container = fxl::ComPtr<IConnectionPointContainer>::queryFrom(group);
        fxl::ComPtr<IConnectionPoint> point;
        if (container)
            container->FindConnectionPoint(IID_IOPCDataCallback, point.put());
        return point;
    }

    std::wstring branch;
};
