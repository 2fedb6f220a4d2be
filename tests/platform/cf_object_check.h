// A fixture for tests that run code against the CoreFoundation substitute:
// after each test no object may be left alive, and none may have been
// released (or used) after it was gone.
#pragma once

#include <gtest/gtest.h>

#include "platform/substitute/core_foundation.h"

namespace sidecar {

class CFObjectCheck : public ::testing::Test {
protected:
    void TearDown() override {
        EXPECT_EQ(substitute::live_objects(), 0u) << "CoreFoundation objects leaked";
        EXPECT_EQ(substitute::bad_releases(), 0u) << "CoreFoundation objects released once too often";
        EXPECT_EQ(substitute::bad_uses(), 0u) << "CoreFoundation objects used after their release";
    }
};

}  // namespace sidecar
