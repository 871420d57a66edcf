#pragma once
// Texts for OPC result codes, and the system's texts for every other code.

#include <windows.h>

namespace fxl::opc {

// The fixed English text of an OPC result code; null for codes outside the OPC table.
const wchar_t* findErrorText(HRESULT code) noexcept;

// On S_OK, *out receives the text in COM task memory, which the caller frees. A code without
// any text gives E_INVALIDARG and leaves *out untouched.
HRESULT getErrorString(HRESULT code, LCID locale, LPWSTR* out);

} // namespace fxl::opc
