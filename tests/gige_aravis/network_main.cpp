// main of the networked tests: the network is isolated before anything
// else runs, so no test can reach beyond this process's own loopback.
#include <gtest/gtest.h>

#include <cstdio>

#include "network_support.hpp"

int main(int argc, char** argv) {
    const std::string problem = gvcam::isolateNetwork(nettest::kExtraAddresses);
    if (!problem.empty()) {
        std::fprintf(stderr, "Cannot isolate the network (%s): the networked tests are skipped\n",
                     problem.c_str());
        nettest::isolationProblem() = problem;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
