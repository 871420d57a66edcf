/*
 * Makes each task-memory allocation during a COM call fail in turn and checks that the call
 * neither leaks nor returns half an answer. FailingMalloc is registered as COM's malloc spy, where
 * it counts living blocks and refuses one chosen allocation. underEveryFailure repeats a call with
 * a later allocation failing each time, until a run gets by without reaching it. The lambdas make
 * the call, disarm the spy and free the results, so that the block count can be compared before
 * and after. The spy must be revoked last, after all interfaces and the server have been released.
 */
#include "browse_client.h"

#include <objidl.h>

#include <atomic>

#include "idl/opc_error.h"

// Designated initializers leave the other fields at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace browsetest {
namespace {

// Counts the task-memory blocks alive and fails the n-th allocation once armed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class FailingMalloc final : public IMallocSpy {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IMallocSpy)
            return E_NOINTERFACE;
        *ppv = static_cast<IMallocSpy*>(this);
        AddRef();
        return S_OK;
    }
    // The spy is a local variable of the test, so its lifetime does not depend on references. The
    // fixed counts never reach zero.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    SIZE_T STDMETHODCALLTYPE PreAlloc(SIZE_T cbRequest) override
    {
        // The countdown only moves while armed. After failAfter(2) two allocations see 2 and 1 and
        // pass, and the third sees 0 and fails. Disarming at that point limits a run to a single
        // failure, so the code that handles it can allocate again.
        if (armed && countdown-- == 0) {
            armed = false;
            failed = true;
            // A size of 0 tells COM to let this allocation fail.
            return 0;
        }
        return cbRequest;
    }
    void* STDMETHODCALLTYPE PostAlloc(void* pActual) override
    {
        // An allocation that failed for real arrives as null and is no living block.
        if (pActual)
            ++alive;
        return pActual;
    }
    void* STDMETHODCALLTYPE PreFree(void* pRequest, BOOL) override
    {
        // Freeing null is allowed and common in the clean-up below, so it must not lower the
        // count.
        if (pRequest)
            --alive;
        return pRequest;
    }
    void STDMETHODCALLTYPE PostFree(BOOL) override {}
    // Resizing is passed through: it takes no part in the countdown and leaves `alive` alone.
    SIZE_T STDMETHODCALLTYPE PreRealloc(void* pRequest, SIZE_T cbRequest, void** ppNewRequest, BOOL) override
    {
        *ppNewRequest = pRequest;
        return cbRequest;
    }
    void* STDMETHODCALLTYPE PostRealloc(void* pActual, BOOL) override { return pActual; }
    void* STDMETHODCALLTYPE PreGetSize(void* pRequest, BOOL) override { return pRequest; }
    SIZE_T STDMETHODCALLTYPE PostGetSize(SIZE_T cbActual, BOOL) override { return cbActual; }
    void* STDMETHODCALLTYPE PreDidAlloc(void* pRequest, BOOL) override { return pRequest; }
    int STDMETHODCALLTYPE PostDidAlloc(void*, BOOL, int fActual) override { return fActual; }
    void STDMETHODCALLTYPE PreHeapMinimize() override {}
    void STDMETHODCALLTYPE PostHeapMinimize() override {}

    // Lets n allocations pass and refuses the one after them, so 0 hits the very first. `armed` is
    // set last, because from then on any allocation in the process uses the countdown.
    void failAfter(int n)
    {
        countdown = n;
        failed = false;
        armed = true;
    }

    // Only the difference across a call has a meaning, not the number itself. The fields are
    // atomic because allocations can come from other threads.
    std::atomic<long> alive{0};
    std::atomic<bool> armed{false};
    std::atomic<bool> failed{false};
    std::atomic<int> countdown{0};
};
#pragma GCC diagnostic pop

using OutOfMemory = ServerFixture;

// Runs `call` with the 1st, 2nd, ... allocation failing until it runs through; every run must
// answer one of `allowed` (besides its own success) and leave no block behind once the caller
// has freed what it received.
template <class Call>
void underEveryFailure(const char* what, FailingMalloc& spy, std::initializer_list<HRESULT> allowed, Call&& call)
{
    SCOPED_TRACE(what);
    // A call with three allocations fails for n = 0, 1 and 2 and runs through at n = 3, which ends
    // the loop. The limit of 500 keeps a call that never gets that far from looping forever.
    for (int n = 0; n < 500; ++n) {
        const long before = spy.alive;
        spy.failAfter(n);
        const HRESULT hr = call();
        // False means that the call needed no more than n allocations, so every one of them has
        // had its turn.
        const bool failedOne = spy.failed;
        spy.armed = false;
        // The lambda has already freed the results, hence a higher count is a leak and a lower one
        // a block freed too often.
        EXPECT_EQ(spy.alive, before) << "blocks left behind with allocation " << n << " failing";
        if (!failedOne)
            return;
        bool known = false;
        for (HRESULT a : allowed)
            known = known || hr == a;
        EXPECT_TRUE(known) << "allocation " << n << " failing gives 0x" << std::hex << static_cast<unsigned long>(hr);
    }
    ADD_FAILURE() << "never ran through";
}

TEST_P(OutOfMemory, everyAnswerIsWholeOrNothing)
{
    FailingMalloc spy;
    // The spy has to be in place before the interfaces are fetched and must stay alive until it is
    // revoked at the end.
    ASSERT_EQ(::CoRegisterMallocSpy(&spy), S_OK);
    auto b = as<IOPCBrowse>();
    auto p = as<IOPCItemProperties>();
    auto io = as<IOPCItemIO>();
    auto s = as<IOPCBrowseServerAddressSpace>();

    // S_FALSE is not in the allowed list: a lost allocation has to fail the whole call and may not
    // pass as the error of one record.
    underEveryFailure("GetProperties", spy, {E_OUTOFMEMORY}, [&] {
        LPWSTR ids[] = {const_cast<LPWSTR>(L"Pump1.Speed"), const_cast<LPWSTR>(L"Nope"),
                        const_cast<LPWSTR>(L"Pump1.Status")};
        DWORD none[1] = {0};
        OPCITEMPROPERTIES* records = nullptr;
        const HRESULT hr = b->GetProperties(3, ids, TRUE, 0, none, &records);
        // Disarmed before the results are handled, so that the refused allocation falls in the
        // call and not in the checks. `failed` keeps its value for the helper.
        spy.armed = false;
        if (FAILED(hr)) {
            EXPECT_EQ(records, nullptr);
            return hr;
        }
        for (int i = 0; i < 3; ++i)
            takeProperties(records[i]);
        ::CoTaskMemFree(records);
        return hr;
    });
    // Properties that cannot be had leave their element without them.
    underEveryFailure("Browse", spy, {E_OUTOFMEMORY, S_FALSE}, [&] {
        LPWSTR point = nullptr;
        BOOL more = FALSE;
        DWORD count = 0;
        DWORD none[1] = {0};
        OPCBROWSEELEMENT* elements = nullptr;
        // Pump1 has more than three leaves, so the limit of 3 also brings the allocation of a
        // continuation point into the test.
        const HRESULT hr = b->Browse(const_cast<LPWSTR>(L"Pump1"), &point, 3, OPC_BROWSE_FILTER_ALL,
                                     const_cast<LPWSTR>(L""), const_cast<LPWSTR>(L""), TRUE, TRUE, 0, none, &more,
                                     &count, &elements);
        spy.armed = false;
        // After a failure the count is 0 and the pointers are null, so the loop and the frees
        // below do nothing.
        if (FAILED(hr)) {
            EXPECT_TRUE(!count && !elements);
        }
        for (DWORD i = 0; i < count; ++i) {
            take(elements[i].szName);
            take(elements[i].szItemID);
            takeProperties(elements[i].ItemProperties);
        }
        ::CoTaskMemFree(elements);
        ::CoTaskMemFree(point);
        return hr;
    });
    underEveryFailure("QueryAvailableProperties", spy, {E_OUTOFMEMORY}, [&] {
        DWORD count = 0;
        DWORD* ids = nullptr;
        LPWSTR* descriptions = nullptr;
        VARTYPE* types = nullptr;
        const HRESULT hr =
            p->QueryAvailableProperties(const_cast<LPWSTR>(L"Pump1.Speed"), &count, &ids, &descriptions, &types);
        spy.armed = false;
        if (FAILED(hr)) {
            EXPECT_TRUE(!count && !ids && !descriptions && !types);
        }
        for (DWORD i = 0; i < count; ++i)
            ::CoTaskMemFree(descriptions[i]);
        ::CoTaskMemFree(ids);
        ::CoTaskMemFree(descriptions);
        ::CoTaskMemFree(types);
        return hr;
    });
    // A value that cannot be copied is the error of its item.
    underEveryFailure("Read", spy, {E_OUTOFMEMORY, S_FALSE}, [&] {
        LPCWSTR ids[] = {L"Pump1.Status", L"Nope", L"Pump1.Speed"};
        DWORD ages[] = {0, 0, 0};
        VARIANT* values = nullptr;
        WORD* qualities = nullptr;
        FILETIME* times = nullptr;
        HRESULT* errors = nullptr;
        const HRESULT hr = io->Read(3, ids, ages, &values, &qualities, &times, &errors);
        spy.armed = false;
        if (FAILED(hr)) {
            EXPECT_TRUE(!values && !qualities && !times && !errors);
            return hr;
        }
        // Each value is cleared before the arrays go, since a string held by one could not be
        // reached afterwards.
        for (int i = 0; i < 3; ++i)
            ::VariantClear(&values[i]);
        for (void* block : {static_cast<void*>(values), static_cast<void*>(qualities), static_cast<void*>(times),
                            static_cast<void*>(errors)})
            ::CoTaskMemFree(block);
        return hr;
    });
    underEveryFailure("BrowseOPCItemIDs", spy, {E_OUTOFMEMORY}, [&] {
        // The enumerator lives inside the lambda, so it is released before the helper compares the
        // block counts.
        fxl::ComPtr<IEnumString> e;
        const HRESULT hr = s->BrowseOPCItemIDs(OPC_FLAT, L"Pump1.*", VT_EMPTY, 0, e.put());
        if (FAILED(hr)) {
            EXPECT_FALSE(e);
            return hr;
        }
        LPOLESTR names[5] = {};
        ULONG fetched = 0;
        const HRESULT next = e->Next(5, names, &fetched);
        // Disarmed only after Next, so the failures cover the enumeration as well as the browse
        // that created it.
        spy.armed = false;
        for (ULONG i = 0; i < fetched; ++i)
            ::CoTaskMemFree(names[i]);
        // A failure of Next counts as the answer of the run. Its S_FALSE, for fewer than five
        // names, is no failure and gives way to hr.
        return FAILED(next) ? next : hr;
    });
    underEveryFailure("GetItemID", spy, {E_OUTOFMEMORY}, [&] {
        LPWSTR id = nullptr;
        const HRESULT hr = s->GetItemID(const_cast<LPWSTR>(L"Ambient"), &id);
        spy.armed = false;
        if (FAILED(hr)) {
            EXPECT_EQ(id, nullptr);
        }
        ::CoTaskMemFree(id);
        return hr;
    });

    // COM refuses to revoke a spy while blocks allocated under it are alive, and `spy` ends with
    // this function. So everything that may hold memory goes first.
    b.reset();
    p.reset();
    io.reset();
    s.reset();
    server.reset();
    EXPECT_EQ(::CoRevokeMallocSpy(), S_OK);
}

// Only in process, because a malloc spy sees the allocations of its own process and no others.
INSTANTIATE_TEST_SUITE_P(, OutOfMemory, testing::Values(Where::inProcess), whereName);

} // namespace
} // namespace browsetest
