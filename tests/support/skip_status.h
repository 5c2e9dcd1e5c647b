// The end of a test program whose whole run depends on something the machine may lack (a guest
// that cannot boot): when every test passed but that run never happened, the program says why and
// ends with 77, which ctest takes as a skip (SKIP_RETURN_CODE 77), not a pass.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace testing_support {

// Runs every test; skipReason is read after the run (empty: the run happened).
inline int RunAllTestsOrSkip(int argc, char **argv, const std::string &skipReason)
{
    ::testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    if (result == 0 && !skipReason.empty()) {
        std::printf("SKIPPED: %s\n", skipReason.c_str());
        return 77;
    }
    return result;
}

}  // namespace testing_support
