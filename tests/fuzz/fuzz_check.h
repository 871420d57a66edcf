#pragma once
// What a fuzz target asserts: a property that fails prints itself and aborts, which libFuzzer
// reports like a sanitizer finding and saves the input for.

#include <cstdio>
#include <cstdlib>

#define FX_FUZZ_CHECK(condition)                                                                     \
    do {                                                                                             \
        if (!(condition)) {                                                                          \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition);    \
            std::abort();                                                                            \
        }                                                                                            \
    } while (false)
