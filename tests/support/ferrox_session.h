#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include "tests/support/ferrox_process.h"

namespace remote {

// A test that talks to this build's ferrox.exe: no Ferrox and the operator's default settings
// before it, COM in the multithreaded apartment during it, no Ferrox after it.
class FerroxSessionTest : public testing::Test {
protected:
    void SetUp() override
    {
        closeAllFerrox();
        forgetLastConfiguration();
        ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    }
    void TearDown() override
    {
        ::CoUninitialize();
        closeAllFerrox();
    }
};

} // namespace remote
