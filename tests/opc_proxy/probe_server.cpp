// A COM server that answers the string-carrying OPC methods with texts derived from its
// arguments, so that a client in another process sees whether the proxy carried them.

#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <string>

#include "fxl/os/win32/com/allocator.h"
#include "idl/opcda.h"
#include "probe.h"
#include "tests/support/static_factory.h"

namespace {

using fxl::os::win32::com::allocArray;
using fxl::os::win32::com::allocString;

// Live Probe count, changed by constructor and destructor. Both can run on RPC threads while
// wWinMain reads it, hence the atomic.
std::atomic<long> objects{0};
// Set by the first successful CreateInstance and never cleared. It tells the start, when no object
// exists yet, from the end, when the last one has gone.
std::atomic<bool> served{false};
// Signalled by ~Probe when the count falls to zero. It has to exist before the class is
// registered, because a client may create and release a probe right after that.
HANDLE idle = nullptr;

// Makes null visible in an answer: it becomes "(null)" while an empty string stays empty, so a
// client can tell which of the two arrived.
std::wstring text(LPCWSTR s)
{
    return s ? std::wstring(s) : std::wstring(L"(null)");
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
// Five interfaces, each with its own IUnknown base, share one set of QueryInterface, AddRef and
// Release overrides. Deletion needs no virtual destructor, since the class is final and Release
// deletes through a Probe pointer.
class Probe final : public IOPCBrowse,
                    public IOPCItemProperties,
                    public IOPCGroupStateMgt,
                    public IOPCBrowseServerAddressSpace,
                    public IOPCItemIO {
public:
    Probe() { ++objects; }
    ~Probe()
    {
        // Tests the value returned by the decrement itself; a second read of the counter could let
        // two destructors both see zero.
        if (--objects == 0)
            ::SetEvent(idle);
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        // A direct cast to IUnknown would be ambiguous among the five bases. Going through the
        // same base each time also keeps COM's identity rule: queries for IUnknown on one object
        // must yield one pointer.
        if (riid == IID_IUnknown || riid == IID_IOPCBrowse)
            *ppv = static_cast<IOPCBrowse*>(this);
        else if (riid == IID_IOPCItemProperties)
            *ppv = static_cast<IOPCItemProperties*>(this);
        else if (riid == IID_IOPCGroupStateMgt)
            *ppv = static_cast<IOPCGroupStateMgt*>(this);
        else if (riid == IID_IOPCBrowseServerAddressSpace)
            *ppv = static_cast<IOPCBrowseServerAddressSpace*>(this);
        else if (riid == IID_IOPCItemIO)
            *ppv = static_cast<IOPCItemIO*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        // The result is kept in a local because refs_ no longer exists once delete has run.
        const ULONG n = --refs_;
        if (n == 0)
            delete this;
        return n;
    }

    // IOPCBrowse
    HRESULT STDMETHODCALLTYPE GetProperties(DWORD dwItemCount, LPWSTR* pszItemIDs, BOOL, DWORD, DWORD*,
                                            OPCITEMPROPERTIES** ppItemProperties) override
    {
        auto* items = allocArray<OPCITEMPROPERTIES>(dwItemCount);
        for (DWORD i = 0; i < dwItemCount; ++i) {
            items[i].dwNumProperties = 1;
            items[i].pItemProperties = allocArray<OPCITEMPROPERTY>(1);
            // IDs count from one but descriptions from zero: a first item "A.x" yields ID 1,
            // "A.x!" and "description 0".
            items[i].pItemProperties->dwPropertyID = i + 1;
            items[i].pItemProperties->szItemID = allocString(text(pszItemIDs[i]) + L"!");
            items[i].pItemProperties->szDescription = allocString(L"description " + std::to_wstring(i));
        }
        *ppItemProperties = items;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Browse(LPWSTR szItemID, LPWSTR* pszContinuationPoint, DWORD, OPCBROWSEFILTER,
                                     LPWSTR szElementNameFilter, LPWSTR szVendorFilter, BOOL, BOOL, DWORD, DWORD*,
                                     BOOL* pbMoreElements, DWORD* pdwCount, OPCBROWSEELEMENT** ppBrowseElements) override
    {
        // The continuation point is in/out: the incoming string is the callee's to free and
        // replace. Its text must be copied before the free, as the new value is built from it:
        // "page 1" becomes "after page 1", and null becomes "after (null)".
        const std::wstring before = text(*pszContinuationPoint);
        ::CoTaskMemFree(*pszContinuationPoint);
        *pszContinuationPoint = allocString(L"after " + before);
        *pbMoreElements = TRUE;
        *pdwCount = 1;
        *ppBrowseElements = allocArray<OPCBROWSEELEMENT>(1);
        (*ppBrowseElements)->szName = allocString(text(szElementNameFilter) + L"|" + text(szVendorFilter));
        (*ppBrowseElements)->szItemID = allocString(text(szItemID) + L".child");
        return S_OK;
    }

    // IOPCItemProperties
    HRESULT STDMETHODCALLTYPE QueryAvailableProperties(LPWSTR szItemID, DWORD* pdwCount, DWORD** ppPropertyIDs,
                                                       LPWSTR** ppDescriptions, VARTYPE** ppvtDataTypes) override
    {
        *pdwCount = 2;
        *ppPropertyIDs = allocArray<DWORD>(2);
        *ppDescriptions = allocArray<LPWSTR>(2);
        *ppvtDataTypes = allocArray<VARTYPE>(2);
        // IDs and description numbers agree, so "Node.Tag" yields 1 with "Node.Tag property 1" and
        // 2 with "Node.Tag property 2".
        for (DWORD i = 0; i < 2; ++i) {
            (*ppPropertyIDs)[i] = i + 1;
            (*ppDescriptions)[i] = allocString(text(szItemID) + L" property " + std::to_wstring(i + 1));
            (*ppvtDataTypes)[i] = VT_I4;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetItemProperties(LPWSTR, DWORD, DWORD*, VARIANT**, HRESULT**) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE LookupItemIDs(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs,
                                            LPWSTR** ppszNewItemIDs, HRESULT** ppErrors) override
    {
        *ppszNewItemIDs = allocArray<LPWSTR>(dwCount);
        *ppErrors = allocArray<HRESULT>(dwCount);
        // Each answer needs both inputs: "Node.Tag" with IDs 5 and 7 gives "Node.Tag.5" and
        // "Node.Tag.7".
        for (DWORD i = 0; i < dwCount; ++i)
            (*ppszNewItemIDs)[i] = allocString(text(szItemID) + L"." + std::to_wstring(pdwPropertyIDs[i]));
        return S_OK;
    }

    // IOPCGroupStateMgt
    HRESULT STDMETHODCALLTYPE GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, LONG* pTimeBias,
                                       FLOAT* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup,
                                       OPCHANDLE* phServerGroup) override
    {
        *pUpdateRate = 1000;
        *pActive = TRUE;
        *ppName = allocString(name_);
        *pTimeBias = 0;
        *pPercentDeadband = 0;
        *pLCID = 0;
        *phClientGroup = 1;
        *phServerGroup = 2;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetState(DWORD*, DWORD*, BOOL*, LONG*, FLOAT*, DWORD*, OPCHANDLE*) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetName(LPCWSTR szName) override
    {
        // Kept as the object's own copy until GetState hands out a newly allocated string, which
        // the client can free without touching name_.
        name_ = text(szName);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CloneGroup(LPCWSTR, REFIID, LPUNKNOWN*) override { return E_NOTIMPL; }

    // IOPCBrowseServerAddressSpace
    HRESULT STDMETHODCALLTYPE QueryOrganization(OPCNAMESPACETYPE*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ChangeBrowsePosition(OPCBROWSEDIRECTION, LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE BrowseOPCItemIDs(OPCBROWSETYPE, LPCWSTR, VARTYPE, DWORD, LPENUMSTRING*) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID) override
    {
        *szItemID = allocString(L"root." + text(szItemDataID));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE BrowseAccessPaths(LPCWSTR, LPENUMSTRING*) override { return E_NOTIMPL; }

    // IOPCItemIO
    HRESULT STDMETHODCALLTYPE Read(DWORD dwCount, LPCWSTR* pszItemIDs, DWORD*, VARIANT** ppvValues,
                                   WORD** ppwQualities, FILETIME** ppftTimeStamps, HRESULT** ppErrors) override
    {
        *ppvValues = allocArray<VARIANT>(dwCount);
        *ppwQualities = allocArray<WORD>(dwCount);
        *ppftTimeStamps = allocArray<FILETIME>(dwCount);
        *ppErrors = allocArray<HRESULT>(dwCount);
        // The value strings are BSTRs, not task memory, because the receiver's VariantClear
        // releases them with SysFreeString.
        for (DWORD i = 0; i < dwCount; ++i) {
            (*ppvValues)[i].vt = VT_BSTR;
            (*ppvValues)[i].bstrVal = ::SysAllocString((L"value of " + text(pszItemIDs[i])).c_str());
            (*ppwQualities)[i] = 192;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE WriteVQT(DWORD, LPCWSTR*, OPCITEMVQT*, HRESULT**) override { return E_NOTIMPL; }

private:
    // Starts at zero, so whoever creates a Probe must call AddRef before anything that may call
    // Release.
    std::atomic<ULONG> refs_{0};
    std::wstring name_ = L"probe group";
};

class Factory final : public fxtest::StaticFactory {
public:
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override
    {
        // Probe's IUnknown methods never delegate to an outer object, so it can't be aggregated.
        if (outer)
            return CLASS_E_NOAGGREGATION;
        auto* probe = new Probe;
        // Holds a temporary reference across the query. On success the count goes 1, 2, 1 and the
        // client owns the rest; on failure it goes 1, 0 and Release deletes the probe, which would
        // otherwise leak.
        probe->AddRef();
        const HRESULT hr = probe->QueryInterface(riid, ppv);
        probe->Release();
        if (SUCCEEDED(hr))
            served = true;
        return hr;
    }
};
#pragma GCC diagnostic pop

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    // In the multithreaded apartment calls arrive on RPC threads, so this thread can block in the
    // wait below without pumping messages.
    if (FAILED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
        return 1;
    idle = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Static, so it outlives the registration that refers to it.
    static Factory factory;
    DWORD cookie = 0;
    if (FAILED(::CoRegisterClassObject(CLSID_OpcProbe, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie)))
        return 2;
    // Ends when the last object is gone, or after a minute without any client.
    for (int i = 0; i < 60; ++i) {
        // The event ends the wait at once; the second test runs after each one-second timeout.
        // Without served it would end the process before the first client, when the count is still
        // zero.
        if (::WaitForSingleObject(idle, 1000) == WAIT_OBJECT_0 || (served && objects == 0))
            break;
    }
    ::CoRevokeClassObject(cookie);
    ::CoUninitialize();
    return 0;
}
