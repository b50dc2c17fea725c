// Threads making the first operator call of the process at the same time:
// each resolves the offset, all of them run the operator on the same
// operator number, and the package is initialised once.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "HCVelmoraPackage.h"
#include "demod_cases.hpp"

using namespace halcon_test;

namespace {

// Has to hold the first operator call of its process: once the offset is cached, no empty call and
// no initialisation would be logged.
TEST(CInterfaceThreads, ConcurrentFirstCallsAgreeOnTheOffset) {
    hstandin_set_packages(VM_TEST_PACKAGE_USED);
    hstandin_set_operator_offset(1000);
    constexpr int kThreads = 8;
    std::vector<DemodCase> cases(kThreads);
    std::vector<hs_object> inputs(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        const bool colour = (t % 2) == 1;
        // Even threads decode mono and odd ones colour, each with its own seed, so an output
        // delivered to the wrong thread fails the pixel comparison.
        const Channel channel = coded_channel(640, 4, colour, unsigned(t + 1));
        cases[size_t(t)].colour = colour;
        cases[size_t(t)].inputs = {{{channel}}};
        cases[size_t(t)].outputs = {reference_decode(channel, colour)};
        inputs[size_t(t)] = make_input(cases[size_t(t)]);
    }
    std::vector<hs_error> results(kThreads, 0);
    std::vector<hs_object> outputs(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it. The vectors are shared by
        // reference without a lock: they have their full size already, and each thread writes only
        // its own elements.
        threads.emplace_back([&, t] {
            const size_t i = size_t(t);
            results[i] = cases[i].colour ? vm_zl_demod_color(inputs[i], &outputs[i])
                                         : vm_zl_demod(inputs[i], &outputs[i]);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(results[size_t(t)], HS_MSG_TRUE);
        expect_outputs(cases[size_t(t)], outputs[size_t(t)]);
        hstandin_object_release(outputs[size_t(t)]);
        hstandin_object_release(inputs[size_t(t)]);
    }
    EXPECT_EQ(hstandin_log_count("HXPkgInit"), 1);
    // Four colour calls on 1000 and four mono calls on 1001 make 8.
    EXPECT_EQ(hstandin_log_count("HcPreCall(1000)") + hstandin_log_count("HcPreCall(1001)"),
              kThreads);
    // Threads that arrive before the offset is known may each make an empty call, while later ones
    // skip it, so any count from 1 to 8 is right.
    const int emptyCalls = hstandin_log_count("HcPreCall(0)");
    EXPECT_GE(emptyCalls, 1);
    EXPECT_LE(emptyCalls, kThreads);
}

}  // namespace
