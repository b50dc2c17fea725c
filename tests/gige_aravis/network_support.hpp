// Helpers of the networked tests: the isolation state, a fixture that skips
// without isolation and checks for leaks, and test cameras on loopback.
#ifndef GIGE_ARAVIS_NETWORK_SUPPORT_HPP
#define GIGE_ARAVIS_NETWORK_SUPPORT_HPP

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "acquire_testing.h"
#include "gvcam.hpp"
#include "sim_support.hpp"

namespace nettest {

// 127.0.0.2 .. 127.0.0.9 beside 127.0.0.1.
constexpr int kExtraAddresses = 8;

// Empty when the network is isolated.
std::string& isolationProblem();

std::string address(int index);  // 0: 127.0.0.2, ...

using Clock = std::chrono::steady_clock;
inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

gvcam::Options options(gvcam::Model model, int index = 0);

// Every networked test: skipped without isolation; whatever it makes it
// releases.
class NetworkTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!isolationProblem().empty()) GTEST_SKIP() << "no isolated network: " << isolationProblem();
        _live = acqtest_live_objects();
    }
    void TearDown() override {
        if (!isolationProblem().empty()) return;
        EXPECT_EQ(acqtest_live_objects(), _live) << "frames or grabbers leaked";
    }

private:
    int _live = 0;
};

// Frames by the test camera's numbers: grab if needed, wait, take the
// present frame (one reference).
tev3d_frame nextFrame(simtest::Camera& camera, int timeoutMs = 3000);

struct Result {
    int status = -1;
    std::string output;  // stdout and stderr
};

// Runs a program to its end with its output in a file; the cameras keep
// serving from this process meanwhile. `traced`: the leak checker of a
// sanitizer build cannot work under a tracer, so it is switched off there.
// `meanwhile`, when given, runs while the program does.
Result run(const std::vector<std::string>& args, bool traced = false,
           const std::function<void()>& meanwhile = {});
std::string readFile(const std::string& path);

}  // namespace nettest

#endif
