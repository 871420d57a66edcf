/*
 * Tests a string enumerator through IEnumString: a cursor over a fixed list that Next and Skip
 * advance, Reset rewinds and Clone copies. S_FALSE means that the list ran out before the request
 * was met. A small helper does the fetching and freeing, so that the tests can compare plain
 * vectors.
 */
#include "fxl/opc/com/enumerator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using fxl::ComPtr;
using fxl::opc::EnumString;

struct Fetched {
    HRESULT hr;
    std::vector<std::wstring> texts;
};

// Makes one Next call, copies the strings and frees the originals, which belong to the caller. Use
// it only on lists without empty strings: those arrive as null pointers, from which no
// std::wstring can be built.
Fetched next(IEnumString& e, ULONG count)
{
    // One slot more than asked for, so that a count of 0 still passes a real array.
    std::vector<LPOLESTR> slots(count + 1, nullptr);
    ULONG fetched = 0;
    Fetched r{e.Next(count, slots.data(), &fetched), {}};
    for (ULONG i = 0; i < fetched; ++i) {
        r.texts.emplace_back(slots[i]);
        ::CoTaskMemFree(slots[i]);
    }
    return r;
}

TEST(EnumString, walksSkipsResetsAndClones)
{
    ComPtr<IEnumString> e;
    ASSERT_EQ(EnumString::create({L"a", L"b", L"c"}, IID_IEnumString, e.putVoid()), S_OK);

    Fetched r = next(*e.get(), 2);
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.texts, (std::vector<std::wstring>{L"a", L"b"}));

    // Cloned with two of three strings taken, so each cursor has only the last one left.
    ComPtr<IEnumString> clone;
    ASSERT_EQ(e->Clone(clone.put()), S_OK);
    r = next(*e.get(), 2);
    EXPECT_EQ(r.hr, S_FALSE);
    EXPECT_EQ(r.texts, (std::vector<std::wstring>{L"c"}));
    EXPECT_EQ(next(*e.get(), 1).hr, S_FALSE);

    // The clone started where its original was.
    EXPECT_EQ(next(*clone.get(), 5).texts, (std::vector<std::wstring>{L"c"}));

    EXPECT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(e->Skip(2), S_OK);
    EXPECT_EQ(next(*e.get(), 1).texts, (std::vector<std::wstring>{L"c"}));
    EXPECT_EQ(e->Reset(), S_OK);
    // Four is more than the three strings: the skip falls short and leaves the cursor at the end.
    EXPECT_EQ(e->Skip(4), S_FALSE);
    EXPECT_EQ(next(*e.get(), 1).hr, S_FALSE);

    LPOLESTR one = nullptr;
    // Without a place for the fetched count, neither 2 nor 0 is accepted.
    EXPECT_EQ(e->Next(2, &one, nullptr), E_POINTER);
    EXPECT_EQ(e->Next(0, &one, nullptr), E_POINTER);
    EXPECT_EQ(e->Next(1, nullptr, nullptr), E_POINTER);
    EXPECT_EQ(e->Clone(nullptr), E_INVALIDARG);
    EXPECT_EQ(e->QueryInterface(IID_IEnumString, nullptr), E_INVALIDARG);
}

TEST(EnumString, endOfListAndEmptyStrings)
{
    ComPtr<IEnumString> e;
    ASSERT_EQ(EnumString::create({L"x", L""}, IID_IEnumString, e.putVoid()), S_OK);
    // More asked than there is: both come, the empty one as a null pointer.
    LPOLESTR slots[3] = {nullptr, reinterpret_cast<LPOLESTR>(1), nullptr};
    // Like the odd pointer in the second slot, 7 is there to be overwritten by the call.
    ULONG fetched = 7;
    EXPECT_EQ(e->Next(3, slots, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 2u);
    ASSERT_NE(slots[0], nullptr);
    EXPECT_STREQ(slots[0], L"x");
    EXPECT_EQ(slots[1], nullptr);
    ::CoTaskMemFree(slots[0]);
    // At the end even a request for nothing says so.
    fetched = 7;
    EXPECT_EQ(e->Next(0, slots, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(e->Next(0, slots, &fetched), S_OK);
    // Skipping exactly to the end is still a full success; only the next step falls short.
    EXPECT_EQ(e->Skip(2), S_OK);
    EXPECT_EQ(e->Skip(1), S_FALSE);
}

TEST(EnumString, answersOnlyItsOwnInterface)
{
    // Starts non-null to show that the refusal clears it.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(EnumString::create({L"a"}, IID_IEnumUnknown, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(EnumString::create({L"a"}, IID_IEnumString, nullptr), E_POINTER);
    ComPtr<IUnknown> unknown;
    EXPECT_EQ(EnumString::create({}, IID_IUnknown, unknown.putVoid()), S_OK);
    auto e = ComPtr<IEnumString>::queryFrom(unknown.raw());
    ASSERT_TRUE(e);
    EXPECT_EQ(next(*e.get(), 1).hr, S_FALSE);
}

} // namespace
