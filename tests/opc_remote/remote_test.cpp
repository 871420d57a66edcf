/*
 * Drives the real Ferrox executable from a second process, so that activation, marshalling and
 * callbacks run across the process boundary. The server is started in two ways, by hand so that it
 * registers itself, and by COM from that registration. Clients then reach it through opcclient or
 * through the command line client, whose output is read as text. A test has to drop its COM
 * pointers before it closes the server, and no Ferrox process may be left at the end, because the
 * next test counts processes from zero.
 */
#include "tests/support/ferrox_process.h"
#include "tests/support/ferrox_session.h"

#include "ferrox/shell/server_identity.h"
#include "fxl/com_ptr.h"
#include "fxl/lexical_cast.h"
#include "fxl/os/win32/com/allocator.h"
#include "idl/opc_error.h"
#include "tests/support/process.h"
#include "tests/support/registry.h"
#include "tests/support/shutdown_sink.h"
#include "tools/opc_client/client.h"

#include <windows.h>
#include <objbase.h>
#include <objidl.h>
#include <olectl.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using fxl::ComPtr;
using fxl::os::win32::com::TaskMem;
using fxtest::ShutdownSink;

// With no value name this reads the default value of the key, which is where COM keeps most of the
// entries checked here.
std::optional<std::wstring> readString(const std::wstring& path, const wchar_t* value = nullptr)
{
    return fxtest::readString(HKEY_CLASSES_ROOT, path, value);
}

const std::wstring clsid = ferrox::serverClsid;
const std::wstring progId = ferrox::serverProgId;

class RemoteFerrox : public remote::FerroxSessionTest {
protected:
    // The base class has to clean up first. Only then does an empty process list prove that
    // nothing was left running.
    void TearDown() override
    {
        FerroxSessionTest::TearDown();
        EXPECT_TRUE(remote::ferroxProcesses().empty());
    }

    // Holds only for a client that has added no groups and received no updates, since it expects a
    // group count and a last update time of zero.
    void expectRunningStatus(IOPCServer& server)
    {
        const opcclient::Status s = opcclient::getStatus(server);
        EXPECT_EQ(s.state, OPC_STATUS_RUNNING);
        EXPECT_EQ(s.majorVersion, 2);
        EXPECT_EQ(s.minorVersion, 0);
        EXPECT_EQ(s.buildNumber, 0);
        EXPECT_EQ(s.vendor, L"KorvexMS");
        EXPECT_EQ(s.bandWidth, 0xFFFFFFFFu);
        EXPECT_EQ(s.groupCount, 0u);
        // Joining the two halves with OR gives zero only when both are zero, so one check covers
        // the whole time.
        EXPECT_EQ(s.lastUpdateTime.dwLowDateTime | s.lastUpdateTime.dwHighDateTime, 0u);
        EXPECT_GT(::CompareFileTime(&s.currentTime, &s.startTime), 0);
    }
};

TEST_F(RemoteFerrox, aStartByHandRegistersTheServerAndServesClientsByProgId)
{
    // The entries of earlier runs are removed first and the result is asserted. Otherwise the
    // later checks could pass on old keys without the server having written any.
    for (const std::wstring& path : {progId, L"CLSID\\" + clsid, L"AppId\\" + clsid, std::wstring(L"AppId\\ferrox.exe")})
        ::RegDeleteTreeW(HKEY_CLASSES_ROOT, path.c_str());
    ASSERT_FALSE(remote::registrationComplete());

    const DWORD pid = remote::startByHand();
    ASSERT_NE(pid, 0u);
    ASSERT_TRUE(remote::registrationComplete());
    const std::wstring clsidKey = L"CLSID\\" + clsid;
    EXPECT_EQ(readString(progId), progId);
    EXPECT_EQ(readString(progId + L"\\CLSID"), clsid);
    EXPECT_EQ(readString(progId + L"\\OPC\\Vendor"), L"Korvex");
    EXPECT_EQ(readString(clsidKey), progId);
    EXPECT_EQ(readString(clsidKey, L"AppID"), clsid);
    EXPECT_EQ(readString(clsidKey + L"\\ProgID"), progId);
    EXPECT_EQ(readString(clsidKey + L"\\LocalServer32"), remote::ferroxExe());
    for (const wchar_t* category : {L"{63D5F432-CFE4-11D1-B2C8-0060083BA1FB}", L"{CC603642-66D7-48F1-B69A-B625E73652D7}"}) {
        HKEY h = nullptr;
        EXPECT_EQ(::RegOpenKeyExW(HKEY_CLASSES_ROOT, (clsidKey + L"\\Implemented Categories\\" + category).c_str(), 0,
                                  KEY_READ, &h),
                  ERROR_SUCCESS)
            << testing::PrintToString(std::wstring(category));
        // EXPECT does not stop the test, so the handle is still null here if the key could not be
        // opened.
        if (h)
            ::RegCloseKey(h);
    }
    EXPECT_EQ(readString(L"AppId\\" + clsid), progId);
    EXPECT_EQ(readString(L"AppId\\ferrox.exe", L"AppID"), clsid);

    // The running server answers the activation itself.
    auto server = opcclient::connect(opcclient::resolveServer(progId));
    expectRunningStatus(*server.get());
    // The same single pid as before: the activation reached the server started by hand, and COM
    // did not start another one from LocalServer32.
    EXPECT_EQ(remote::ferroxProcesses(), std::vector<DWORD>{pid});
    // The proxy is released while the server still lives, and only then is the server asked to
    // close.
    server.reset();
    EXPECT_TRUE(remote::closeFerrox(pid)) << "Ferrox did not end cleanly on WM_CLOSE";
}

TEST_F(RemoteFerrox, activationByClsidStartsTheServerAndEveryCallCrossesTheBoundary)
{
    ASSERT_TRUE(remote::ensureRegistered());
    // Registered but not running is the starting point, so the process counted after connect can
    // only be the one COM started.
    ASSERT_TRUE(remote::ferroxProcesses().empty());

    auto server = opcclient::connect(fxl::lexicalCast<GUID>(clsid));
    ASSERT_EQ(remote::ferroxProcesses().size(), 1u);
    expectRunningStatus(*server.get());

    auto common = ComPtr<IOPCCommon>::queryFrom(server.raw());
    ASSERT_TRUE(common);
    // Starts at a value other than the expected 0, so that a call that writes nothing would be
    // noticed.
    LCID locale = 1;
    ASSERT_EQ(common->GetLocaleID(&locale), S_OK);
    EXPECT_EQ(locale, 0u);
    EXPECT_EQ(common->SetLocaleID(1031), E_INVALIDARG);
    EXPECT_EQ(common->SetLocaleID(9), S_OK);
    ASSERT_EQ(common->GetLocaleID(&locale), S_OK);
    EXPECT_EQ(locale, 9u);
    EXPECT_EQ(opcclient::availableLocales(*common.get()), (std::vector<LCID>{1033, 9, 2048, 1024, 0, 127}));
    EXPECT_EQ(common->SetClientName(L"remote test client"), S_OK);

    EXPECT_EQ(opcclient::errorString(*server.get(), OPC_E_UNKNOWNITEMID, 1033),
              L"The item ID is not defined in the server address space or no longer exists in the server address space.");
    EXPECT_EQ(opcclient::errorString(*common.get(), OPC_S_INUSE),
              L"The operation cannot be performed because the object is bering referenced.");
    EXPECT_FALSE(opcclient::errorString(*server.get(), E_ACCESSDENIED, 1033).empty());
    LPWSTR text = nullptr;
    // The literal is above the range of the signed HRESULT, hence the cast. The code has no text,
    // and the out pointer must come back null so that a caller has nothing to free.
    EXPECT_EQ(server->GetErrorString(static_cast<HRESULT>(0xC0040002), 0, &text), E_INVALIDARG);
    EXPECT_EQ(text, nullptr);

    // IOPCSyncIO belongs to group objects and not to the server object, so both ids must be
    // refused and the out pointer left empty.
    for (const IID& iid : {IID_IPersistFile, IID_IOPCSyncIO}) {
        ComPtr<IUnknown> none;
        EXPECT_EQ(server->QueryInterface(iid, none.putVoid()), E_NOINTERFACE);
        EXPECT_FALSE(none);
    }
    for (const IID& iid : {IID_IOPCItemProperties, IID_IOPCBrowseServerAddressSpace, IID_IOPCBrowse, IID_IOPCItemIO}) {
        ComPtr<IUnknown> part;
        EXPECT_EQ(server->QueryInterface(iid, part.putVoid()), S_OK);
        EXPECT_TRUE(part);
    }
    // Nothing is configured in a server that COM started.
    auto space = ComPtr<IOPCBrowseServerAddressSpace>::queryFrom(server.raw());
    ASSERT_TRUE(space);
    OPCNAMESPACETYPE organization{};
    EXPECT_EQ(space->QueryOrganization(&organization), S_OK);
    EXPECT_EQ(organization, OPC_NS_HIERARCHIAL);
    ComPtr<IEnumString> names;
    // S_FALSE says that there are no items, yet an enumerator is still handed out, so callers must
    // release it in this case too.
    EXPECT_EQ(space->BrowseOPCItemIDs(OPC_FLAT, L"", VT_EMPTY, 0, names.put()), S_FALSE);
    EXPECT_TRUE(names);

    // The shutdown connection point calls back into this process when it takes the sink.
    auto container = ComPtr<IConnectionPointContainer>::queryFrom(server.raw());
    ASSERT_TRUE(container);
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(IID_IOPCShutdown, point.put()), S_OK);
    // The sink lives on the stack and starts with one reference of its own. All references from
    // COM must be gone before it leaves scope, which the check after the resets proves.
    ShutdownSink sink;
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);
    EXPECT_NE(cookie, 0u);
    EXPECT_GT(sink.refs, 1u);
    EXPECT_EQ(point->Unadvise(cookie), S_OK);
    // The cookie is used up by the first Unadvise, so the second finds no connection.
    EXPECT_EQ(point->Unadvise(cookie), CONNECT_E_NOCONNECTION);

    // A second client object comes from the same process, with its own state.
    auto second = opcclient::connect(fxl::lexicalCast<GUID>(clsid));
    EXPECT_EQ(remote::ferroxProcesses().size(), 1u);
    auto secondCommon = ComPtr<IOPCCommon>::queryFrom(second.raw());
    ASSERT_TRUE(secondCommon);
    ASSERT_EQ(secondCommon->GetLocaleID(&locale), S_OK);
    // The first client set its locale to 9 above. Reading 0 here shows that the setting belongs to
    // the client object and not to the process.
    EXPECT_EQ(locale, 0u);

    point.reset();
    container.reset();
    common.reset();
    server.reset();
    secondCommon.reset();
    second.reset();
    EXPECT_EQ(sink.refs, 1u);
    const auto pids = remote::ferroxProcesses();
    // The server is still running after its last client let go, so the test has to close it.
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_TRUE(remote::closeFerrox(pids.front()));
}

// Runs the command line client for up to 30 seconds and returns standard output, then error
// output, then a line with the exit code, all in one string. One search can thus check text and
// result together.
std::string runClient(const std::wstring& arguments)
{
    const fxtest::ProgramRun run =
        fxtest::runProgram(L"\"" + remote::opcclientExe() + L"\" " + arguments, std::chrono::seconds(30));
    // An exit code of 99 is taken to mean that the program did not start.
    if (run.exitCode == 99)
        return "(not started)";
    return run.out + run.err + "exit " + std::to_string(run.exitCode) + "\n";
}

TEST_F(RemoteFerrox, theCommandLineClientReadsTheStatus)
{
    ASSERT_TRUE(remote::ensureRegistered());
    const std::string status = runClient(L"status");
    for (const char* line : {"state: OPC_STATUS_RUNNING\r\n", "version: 2.0.0\r\n", "vendor: KorvexMS\r\n",
                             "groups: 0\r\n", "band width: 0xFFFFFFFF\r\n", "exit 0\n"})
        EXPECT_NE(status.find(line), std::string::npos) << line << " missing in:\n" << status;

    const std::string error = runClient(L"--server " + clsid + L" error 0xC004000C");
    // The client ends its lines with \r\n and runClient adds "exit 0\n" itself. Finding both in
    // one piece shows that nothing was printed after the message, not even on the error output.
    EXPECT_NE(error.find("Duplicate name not allowed.\r\nexit 0\n"), std::string::npos) << error;

    const std::string wrong = runClient(L"--server No.Such.Server status");
    EXPECT_NE(wrong.find("exit 2\n"), std::string::npos) << wrong;
    // The three client runs leave a single server process: later runs use the one that is there,
    // and the unknown server name starts nothing.
    EXPECT_EQ(remote::ferroxProcesses().size(), 1u);
}

} // namespace
