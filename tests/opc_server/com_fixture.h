/*
 * Two layered gtest fixtures: the first brackets a test with COM initialisation and release, the
 * second adds a ready address space and a server object from the factory. Set-up runs base first
 * and tear-down in reverse, so interface pointers are gone before COM is.
 */
#pragma once
// In-process server objects: a multithreaded apartment and the address space made ready.

#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include "fxl/com_ptr.h"
#include "fxl/opc/address_space/address_space.h"
#include "fxl/opc/server/ferrox.h"
#include "fxl/opc/server/ferrox_factory.h"
#include "idl/opccomn.h"
#include "idl/opcda.h"

class ComTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
    void TearDown() override { ::CoUninitialize(); }
};

class ServerTest : public ComTest {
protected:
    void SetUp() override
    {
        ComTest::SetUp();
        fxl::opc::address_space::AddressSpace::getInstance().finalConstruct(L".");
        ASSERT_EQ(factory.CreateInstance(nullptr, IID_IOPCServer, server.putVoid()), S_OK);
        common = fxl::ComPtr<IOPCCommon>::queryFrom(server.raw());
        ASSERT_TRUE(common);
    }
    void TearDown() override
    {
        // Both references must go before the count is read, as either would keep the server object
        // alive.
        common.reset();
        server.reset();
        EXPECT_EQ(fxl::opc::Ferrox::liveObjects(), 0);
        ComTest::TearDown();
    }

    fxl::opc::FerroxFactory factory;
    fxl::ComPtr<IOPCServer> server;
    fxl::ComPtr<IOPCCommon> common;
};
