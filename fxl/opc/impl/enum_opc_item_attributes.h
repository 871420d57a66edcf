#pragma once
// IEnumOPCItemAttributes: a snapshot of a group's items, handed out as task-memory records.

#include <windows.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fxl/opc/com_object.h"
#include "idl/opcda.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace fxl::opc::impl {

class EnumOPCItemAttributes final : public IEnumOPCItemAttributes, public TaskMemObject {
public:
    struct Record {
        std::wstring accessPath;
        std::wstring itemId;
        bool active = false;
        OPCHANDLE clientHandle = 0;
        OPCHANDLE serverHandle = 0;
        DWORD accessRights = 0;
        VARTYPE requestedDataType = VT_EMPTY;
        VARTYPE canonicalDataType = VT_EMPTY;
    };

    // A new enumerator over `records`, queried for riid into *ppv.
    static HRESULT create(std::vector<Record> records, REFIID riid, void** ppv) noexcept;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refCount_; }
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE Next(ULONG celt, OPCITEMATTRIBUTES** ppItemArray, ULONG* pceltFetched) override;
    HRESULT STDMETHODCALLTYPE Skip(ULONG celt) override;
    HRESULT STDMETHODCALLTYPE Reset() override;
    HRESULT STDMETHODCALLTYPE Clone(IEnumOPCItemAttributes** ppEnumItemAttributes) override;

private:
    EnumOPCItemAttributes(std::shared_ptr<const std::vector<Record>> records, std::size_t position)
        : records_(std::move(records)), position_(position)
    {
    }
    ~EnumOPCItemAttributes() = default;

    std::shared_ptr<const std::vector<Record>> records_;
    std::mutex positionLock_;
    std::size_t position_;
    std::atomic<ULONG> refCount_{0};
};

} // namespace fxl::opc::impl

#pragma GCC diagnostic pop
