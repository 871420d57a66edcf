#include "fxl/opc/address_space/address_space.h"
#include <gtest/gtest.h>
TEST(Placeholder, builds) { SUCCEED(); }
