/*
 * Declares the synchronous read and write calls of a group as a class to be combined with others.
 * It adds no data: the methods work on the group state in GroupBase.
 */
#pragma once
// IOPCSyncIO2 (and IOPCSyncIO) of a group: reads and writes of its items within the call.

#include <windows.h>

#include "fxl/opc/group/group_base.h"
#include "idl/opcda.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace fxl::opc::impl {

// The base is virtual so that a group deriving from several such classes has one GroupBase, and
// all of them see the same state.
class SyncIO : public IOPCSyncIO2, public virtual GroupBase {
public:
    HRESULT STDMETHODCALLTYPE Read(OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer,
                                   OPCITEMSTATE** ppItemValues, HRESULT** ppErrors) override;
    HRESULT STDMETHODCALLTYPE Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                                    HRESULT** ppErrors) override;
    HRESULT STDMETHODCALLTYPE ReadMaxAge(DWORD dwCount, OPCHANDLE* phServer, DWORD* pdwMaxAge, VARIANT** ppvValues,
                                         WORD** ppwQualities, FILETIME** ppftTimeStamps, HRESULT** ppErrors) override;
    HRESULT STDMETHODCALLTYPE WriteVQT(DWORD dwCount, OPCHANDLE* phServer, OPCITEMVQT* pItemVQT,
                                       HRESULT** ppErrors) override;
};

} // namespace fxl::opc::impl

#pragma GCC diagnostic pop
