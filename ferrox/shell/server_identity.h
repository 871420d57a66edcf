#pragma once
// Who Ferrox is for COM and OPC clients. The CLSID is fixed for the product: never change it.

namespace ferrox {

inline constexpr const wchar_t* serverClsid = L"{503B2915-EEAE-4830-AC1B-5206117E2440}";
inline constexpr const wchar_t* serverProgId = L"Korvex.OPC.1";
inline constexpr const wchar_t* serverVendor = L"Korvex";
inline constexpr const wchar_t* serverKindText = L"OPC";
inline constexpr double serverVersion = 1.0;

} // namespace ferrox
