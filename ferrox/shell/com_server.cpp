#include "ferrox/shell/com_server.h"

#include <string>

#include "ferrox/shell/server_identity.h"
#include "fxl/exception.h"
#include "fxl/lexical_cast.h"
#include "fxl/opc/address_space/address_space.h"

namespace ferrox {

bool ComServer::prepare() noexcept
{
    try {
        fxl::opc::address_space::AddressSpace::getInstance().finalConstruct(L".");
        auto kind = std::make_unique<fxl::opc::ServerKind>();
        kind->clsid = serverClsid;
        kind->vendor = serverVendor;
        kind->kind = serverKindText;
        kind->progId = serverProgId;
        kind->version = fxl::lexicalCast<std::wstring>(serverVersion);
        kind_ = std::move(kind);
    } catch (const std::exception&) {
        kind_.reset();
        return false;
    }
    kind_->registerWithCategories();
    return true;
}

bool ComServer::registerClassObject() noexcept
{
    return kind_ && kind_->registerClassObject();
}

void ComServer::stop() noexcept
{
    if (kind_) {
        kind_->revokeClassObject();
        kind_.reset();
    }
}

} // namespace ferrox
