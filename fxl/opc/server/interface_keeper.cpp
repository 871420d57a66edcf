#include "fxl/opc/server/interface_keeper.h"

#include <objbase.h>
#include <ocidl.h>

#include <atomic>

#include "fxl/com_ptr.h"
#include "fxl/opc/group/group.h"
#include "fxl/opc/server/ferrox.h"
#include "fxl/opc/server/ferrox_factory.h"
#include "idl/opcda.h"

namespace fxl::opc::interface_keeper {

namespace {

// Marshals `object`'s interface `iid` table-strong into a stream that is never released, so
// that its stub, and with it the interface's registration, lasts; nothing when it lacks it.
void keepStub(IUnknown* object, const IID& iid) noexcept
{
    if (!object)
        return;
    ComPtr<IUnknown> face;
    if (FAILED(object->QueryInterface(iid, face.putVoid())) || !face)
        return;
    IStream* stream = nullptr;
    if (FAILED(::CreateStreamOnHGlobal(nullptr, TRUE, &stream)))
        return;
    if (FAILED(::CoMarshalInterface(stream, iid, face.raw(), MSHCTX_LOCAL, nullptr, MSHLFLAGS_TABLESTRONG)))
        stream->Release();
    // Otherwise the stream stays, with the stub's reference, for the life of the process.
}

std::atomic<bool> started{false};

} // namespace

bool start() noexcept
{
    if (started.exchange(true))
        return true;
    try {
        // A client gets the class object as IUnknown and asks it for IClassFactory: that
        // interface's stub goes with the client's release of the factory.
        keepStub(static_cast<IClassFactory*>(&FerroxFactory::instance()), IID_IClassFactory);
        ComPtr<IUnknown> server;
        if (FAILED(FerroxFactory::instance().CreateInstance(nullptr, IID_IUnknown, server.putVoid())) || !server)
            return false;
        Ferrox::keep(server.raw());
        for (const IID* iid : {&IID_IUnknown, &IID_IOPCCommon, &IID_IOPCServer, &IID_IOPCItemProperties,
                               &IID_IOPCBrowseServerAddressSpace, &IID_IOPCBrowse, &IID_IOPCItemIO,
                               &IID_IConnectionPointContainer})
            keepStub(server.raw(), *iid);

        auto opc = ComPtr<IOPCServer>::queryFrom(server.raw());
        ComPtr<IUnknown> group;
        OPCHANDLE handle = 0;
        DWORD rate = 0;
        if (opc && SUCCEEDED(opc->AddGroup(L"", FALSE, 1000, 0, nullptr, nullptr, 0, &handle, &rate, IID_IUnknown,
                                           group.put())) &&
            group) {
            Group::keep(group.raw());
            for (const IID* iid : {&IID_IOPCGroupStateMgt, &IID_IOPCGroupStateMgt2, &IID_IOPCItemMgt, &IID_IOPCSyncIO,
                                   &IID_IOPCSyncIO2, &IID_IOPCAsyncIO2, &IID_IOPCAsyncIO3, &IID_IOPCItemDeadbandMgt})
                keepStub(group.raw(), *iid);
            ComPtr<IUnknown> items;
            if (auto mgt = ComPtr<IOPCItemMgt>::queryFrom(group.raw()))
                if (mgt->CreateEnumerator(IID_IEnumOPCItemAttributes, items.put()) == S_OK)
                    keepStub(items.raw(), IID_IEnumOPCItemAttributes);
        }
        if (opc) {
            ComPtr<IUnknown> groups;
            if (opc->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IEnumUnknown, groups.put()) == S_OK)
                keepStub(groups.raw(), IID_IEnumUnknown);
            ComPtr<IUnknown> names;
            if (opc->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IEnumString, names.put()) == S_OK)
                keepStub(names.raw(), IID_IEnumString);
        }
        if (auto container = ComPtr<IConnectionPointContainer>::queryFrom(server.raw())) {
            ComPtr<IEnumConnectionPoints> points;
            if (SUCCEEDED(container->EnumConnectionPoints(points.put())))
                keepStub(points.raw(), IID_IEnumConnectionPoints);
            ComPtr<IConnectionPoint> point;
            if (SUCCEEDED(container->FindConnectionPoint(IID_IOPCShutdown, point.put())))
                keepStub(point.raw(), IID_IConnectionPoint);
        }
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace fxl::opc::interface_keeper
