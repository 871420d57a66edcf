/*
 * Reads and writes values by item id, with no group involved. Both methods clear their outputs,
 * check the arguments, then treat the entries one by one under the server lock, looking each id up
 * in the address space. An entry's failure goes into its own error slot and makes the call return
 * S_FALSE. Writes to a device are collected in the loop and run after the lock is released.
 */
#include "fxl/opc/impl/opc_item_io.h"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "fxl/opc/address_space/address_space.h"
#include "fxl/opc/com/com_object.h"
#include "fxl/opc/group/group_item.h"
#include "fxl/os/win32/com/allocator.h"
#include "fxl/os/win32/com/variant.h"
#include "idl/opc_constants.h"
#include "idl/opc_error.h"

namespace fxl::opc::impl {

namespace {

using address_space::AddressSpace;
using address_space::TagPtr;
using os::win32::com::allocArray;
using os::win32::com::TaskMem;

// The leaf of a client's id, or null (empty, unknown, or a branch).
TagPtr leafOf(LPCWSTR id)
{
    if (!id || !*id)
        return nullptr;
    return AddressSpace::getInstance().findLeaf(id);
}

} // namespace

HRESULT STDMETHODCALLTYPE OPCItemIO::Read(DWORD dwCount, LPCWSTR* pszItemIDs, DWORD* pdwMaxAge, VARIANT** ppvValues,
                                          WORD** ppwQualities, FILETIME** ppftTimeStamps, HRESULT** ppErrors)
{
    // Outputs are cleared even when the call is refused.
    for (void** out : {reinterpret_cast<void**>(ppvValues), reinterpret_cast<void**>(ppwQualities),
                       reinterpret_cast<void**>(ppftTimeStamps), reinterpret_cast<void**>(ppErrors)})
        if (out)
            *out = nullptr;
    if (!pszItemIDs || !pdwMaxAge || !ppvValues || !ppwQualities || !ppftTimeStamps || !ppErrors || dwCount == 0)
        return E_INVALIDARG;
    return comBoundary([&] {
        std::lock_guard lock(base_.serverLock);
        // Held by owners until the end, so an early exit frees whichever arrays were allocated.
        TaskMem<VARIANT> values(allocArray<VARIANT>(dwCount));
        TaskMem<WORD> qualities(allocArray<WORD>(dwCount));
        TaskMem<FILETIME> times(allocArray<FILETIME>(dwCount));
        TaskMem<HRESULT> errors(allocArray<HRESULT>(dwCount));
        if (!values || !qualities || !times || !errors)
            return E_OUTOFMEMORY;
        HRESULT result = S_OK;
        for (DWORD i = 0; i < dwCount; ++i) {
            const TagPtr leaf = leafOf(pszItemIDs[i]);
            HRESULT hr;
            if (!leaf) {
                hr = OPC_E_INVALIDITEMID;
            } else if ((leaf->getAccessRights() & OPC_READABLE) == 0) {
                hr = OPC_E_BADRIGHTS;
            } else {
                // Quality and time go through locals, so an entry whose read fails leaves its
                // slots in those two arrays unwritten.
                std::uint16_t quality = 0;
                FILETIME time{};
                hr = leaf->read(&values.get()[i], &quality, &time);
                if (SUCCEEDED(hr)) {
                    qualities.get()[i] = quality;
                    times.get()[i] = time;
                }
            }
            errors.get()[i] = hr;
            // Compared with S_OK rather than tested with FAILED, so a success code with a remark
            // also makes the call return S_FALSE.
            if (hr != S_OK)
                result = S_FALSE;
        }
        *ppvValues = values.release();
        *ppwQualities = qualities.release();
        *ppftTimeStamps = times.release();
        *ppErrors = errors.release();
        return result;
    });
}

HRESULT STDMETHODCALLTYPE OPCItemIO::WriteVQT(DWORD dwCount, LPCWSTR* pszItemIDs, OPCITEMVQT* pItemVQT,
                                              HRESULT** ppErrors)
{
    if (ppErrors)
        *ppErrors = nullptr;
    if (!pszItemIDs || !pItemVQT || !ppErrors || dwCount == 0)
        return E_INVALIDARG;
    return comBoundary([&] {
        // A unique_lock, because it is released by hand before the device writes.
        std::unique_lock lock(base_.serverLock);
        TaskMem<HRESULT> errors(allocArray<HRESULT>(dwCount));
        if (!errors)
            return E_OUTOFMEMORY;
        HRESULT result = S_OK;
        // Writes that wait for a device are made after the lock, as a group's are.
        std::vector<std::pair<DWORD, DeviceWrite>> device;
        for (DWORD i = 0; i < dwCount; ++i) {
            const OPCITEMVQT& vqt = pItemVQT[i];
            const TagPtr leaf = leafOf(pszItemIDs[i]);
            HRESULT hr;
            if (!leaf) {
                hr = OPC_E_INVALIDITEMID;
            } else if ((leaf->getAccessRights() & OPC_WRITEABLE) == 0) {
                // Rights are checked before the value, so an empty value for a read-only item
                // gives OPC_E_BADRIGHTS.
                hr = OPC_E_BADRIGHTS;
            } else if (vqt.vDataValue.vt == VT_EMPTY) {
                // Caught here because VariantChangeType would accept it: VT_EMPTY converted to a
                // number becomes 0, and that 0 would be written.
                hr = OPC_E_BADTYPE;
            } else {
                os::win32::com::Variant converted;
                // Converts into a separate variant, leaving the client's value as it was. The
                // string "12" for a VT_I4 item becomes the number 12.
                hr = ::VariantChangeType(&converted, const_cast<VARIANT*>(&vqt.vDataValue), 0,
                                         leaf->getCanonicalDataType());
                if (SUCCEEDED(hr)) {
                    // Quality and time stay empty unless their flag is set, which lets the write
                    // tell a missing value from a given 0.
                    std::optional<std::uint16_t> quality;
                    if (vqt.bQualitySpecified)
                        quality = vqt.wQuality;
                    std::optional<FILETIME> time;
                    if (vqt.bTimeStampSpecified)
                        time = vqt.ftTimeStamp;
                    // A queued write carries its index and its leaf. Its error slot holds the
                    // conversion's code until the write has run.
                    if (leaf->writesToDevice())
                        device.emplace_back(i, DeviceWrite{leaf, std::move(converted), quality, time});
                    else
                        hr = leaf->clientWrite(converted, quality, time);
                }
            }
            errors.get()[i] = hr;
            if (hr != S_OK)
                result = S_FALSE;
        }
        lock.unlock();
        for (auto& [i, write] : device) {
            // The index puts the outcome back in the entry's own slot: if entry 1 of 0 to 2 is a
            // device write, entries 0 and 2 are done first and slot 1 is overwritten here.
            errors.get()[i] = write.run();
            if (errors.get()[i] != S_OK)
                result = S_FALSE;
        }
        *ppErrors = errors.release();
        return result;
    });
}

} // namespace fxl::opc::impl
