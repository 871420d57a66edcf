// opcclient's browse against servers whose browsing never ends: a continuation point given
// again, and a branch that contains itself.
#include "tools/opc_client/client.h"

#include <objbase.h>

#include "idl/opc_constants.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <string>

namespace {

// Copies the text with its terminator into task memory, as the caller of a COM method frees the
// strings it receives with CoTaskMemFree. "self" takes five characters.
wchar_t* taskString(const std::wstring& text)
{
    auto* out = static_cast<wchar_t*>(::CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    std::wmemcpy(out, text.c_str(), text.size() + 1);
    return out;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
// One leaf per call; `repeatPoint`: always "more" with the same continuation point; otherwise
// every branch holds one branch whose item id is its own.
class FaultyBrowse : public IOPCBrowse {
public:
    explicit FaultyBrowse(bool repeatPoint) : repeatPoint_(repeatPoint) {}
    // Counted by Browse, so the test can tell whether the client stopped by itself.
    int calls = 0;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override
    {
        if (riid != IID_IUnknown && riid != IID_IOPCBrowse)
            return *out = nullptr, E_NOINTERFACE;
        *out = this;
        return S_OK;
    }
    // The object lives on the test's stack, so the fixed counts never ask for its deletion.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetProperties(DWORD, LPWSTR*, BOOL, DWORD, DWORD*, OPCITEMPROPERTIES**) override
    {
        return E_NOTIMPL;
    }
    // Answers either the query for items or that for branches, depending on repeatPoint_, and
    // leaves the other empty. The point is both input and output: the one passed in is freed here
    // and a new one allocated.
    HRESULT STDMETHODCALLTYPE Browse(LPWSTR szItemID, LPWSTR* point, DWORD, OPCBROWSEFILTER filter, LPWSTR, LPWSTR,
                                     BOOL, BOOL, DWORD, DWORD*, BOOL* more, DWORD* count,
                                     OPCBROWSEELEMENT** elements) override
    {
        if (++calls > 100000)
            return E_FAIL; // what a client without a bound would run into
        ::CoTaskMemFree(*point);
        *point = nullptr;
        *more = FALSE;
        *count = 0;
        *elements = nullptr;
        const bool items = filter == OPC_BROWSE_FILTER_ITEMS;
        // With repeatPoint_ only the items filter gets an element, the same leaf each time.
        // Without it only the other filters do: asked for "A", it returns a branch "self" whose id
        // is again "A", so each level leads to itself.
        if (repeatPoint_ != items)
            return S_OK;
        *elements = static_cast<OPCBROWSEELEMENT*>(::CoTaskMemAlloc(sizeof(OPCBROWSEELEMENT)));
        *(*elements) = OPCBROWSEELEMENT{};
        (*elements)->szName = taskString(items ? L"leaf" : L"self");
        (*elements)->szItemID = taskString(items ? L"leaf" : std::wstring(szItemID));
        (*elements)->dwFlagValue = items ? OPC_BROWSE_ISITEM : OPC_BROWSE_HASCHILDREN;
        *count = 1;
        // The text never changes, so a client that keeps following it makes no progress.
        if (repeatPoint_) {
            *point = taskString(L"again");
            *more = TRUE;
        }
        return S_OK;
    }

private:
    const bool repeatPoint_;
};
#pragma GCC diagnostic pop

TEST(ClientBrowse, stopsOnARepeatedContinuationPointAndOnTheDepthBound)
{
    struct Case {
        const char* what;
        bool repeatPoint;
        // A part of the message that differs between the two cases, which proves that the right
        // one of the client's two limits applied.
        const wchar_t* says;
    } const cases[] = {
        {"a repeated continuation point", true, L"the same continuation point twice"},
        {"a branch that contains itself", false, L"levels (a branch that contains itself?)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FaultyBrowse server(c.repeatPoint);
        try {
            // Must end with BrowseLoop. A normal return is a fault too, as neither server ever
            // comes to an end.
            opcclient::browseTree(server, L"A");
            ADD_FAILURE() << "browsing ended without a fault";
        } catch (const opcclient::BrowseLoop& loop) {
            EXPECT_NE(loop.text().find(c.says), std::wstring::npos) << testing::PrintToString(loop.text());
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        // Below the limit, the client stopped of its own accord and not because of the E_FAIL.
        EXPECT_LT(server.calls, 100000);
    }
}

} // namespace
