#pragma once
// The probe server's class; it lives only as long as its objects.

#include <windows.h>

// {B4A3F291-B82B-4921-BA4D-34A8F52E701E}
inline constexpr CLSID CLSID_OpcProbe = {0xB4A3F291, 0xB82B, 0x4921, {0xBA, 0x4D, 0x34, 0xA8, 0xF5, 0x2E, 0x70, 0x1E}};
