/*
 * Enters the private network while still single-threaded, then runs the tests.
 */
#include <gtest/gtest.h>

#include "netns.hpp"

int main(int argc, char** argv) {
    viewtest::enterPrivateNetwork();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
