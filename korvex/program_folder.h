#pragma once
// Where the running program lives.

#include <string>

namespace korvex {

// The full path of the running program's file, or empty.
std::wstring programPath();
// Its folder, ending in a backslash; empty when unknown.
std::wstring programFolder();

} // namespace korvex
