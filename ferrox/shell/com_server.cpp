/*
 * Prepares, registers and revokes the server kind through which COM clients reach the server.
 * prepareServerKind comes first; its result goes to registerClassObject and, at the end, to
 * revokeClassObject. The first two turn standard exceptions into null or false.
 */
#include "ferrox/shell/com_server.h"

#include <string>

#include "ferrox/shell/server_identity.h"
#include "fxl/exception.h"
#include "fxl/lexical_cast.h"
#include "fxl/opc/address_space/address_space.h"
#include "fxl/opc/server/interface_keeper.h"

namespace ferrox {

std::unique_ptr<fxl::opc::ServerKind> prepareServerKind() noexcept
{
    std::unique_ptr<fxl::opc::ServerKind> kind;
    try {
        // The address space comes first: when it throws, no kind is made and nothing is
        // registered.
        fxl::opc::address_space::AddressSpace::getInstance().finalConstruct(L".");
        kind = std::make_unique<fxl::opc::ServerKind>();
        kind->clsid = serverClsid;
        kind->vendor = serverVendor;
        kind->kind = serverKindText;
        kind->progId = serverProgId;
        kind->version = fxl::lexicalCast<std::wstring>(serverVersion);
    } catch (const std::exception&) {
        return nullptr;
    }
    kind->registerWithCategories();
    return kind;
}

bool registerClassObject(fxl::opc::ServerKind& kind) noexcept
{
    try {
        // The interface keeper below starts just for a class object that was registered.
        if (!kind.registerClassObject())
            return false;
    } catch (const std::exception&) {
        return false;
    }
    // Served interfaces stay registered with RPC: no client's release waits inside Wine.
    fxl::opc::interface_keeper::start();
    return true;
}

bool revokeClassObject(fxl::opc::ServerKind& kind) noexcept
{
    return kind.revokeClassObject();
}

} // namespace ferrox
