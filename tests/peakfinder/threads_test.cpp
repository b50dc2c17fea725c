// Several threads on one peak finder: reference counting is atomic and
// decoding calls only read the configuration, so concurrent requests neither
// lose counts nor disturb each other's results (run under TSan as well).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "TestFrames.hpp"

using namespace pftest;

TEST(PeakFinderThreads, ConcurrentShareReleaseAndDecoding) {
    const int w = 64;
    Image img(w, 10);
    for (int x = 0; x < w; ++x) {
        img.set(x, 1, uint16_t(x));
        img.set(x, 2, uint16_t(255 - x));
    }
    FrameRef frame = makeFrame(img);
    Finder finder(config(2, 2, 0, w, 0));
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            std::vector<float> profile(w);
            for (int i = 0; i < 2000; ++i) {
                if (tev3d_vlm_peak_finder_share(finder.get(), nullptr) < 2) ++mismatches;
                if (tev3d_vlm_peak_finder_get_profile(finder.get(), frame.get(), 0, profile.data(),
                                                      w, 0, nullptr) != 0 ||
                    profile[7] != float(7 * 256 + 248) / 64.0f) {
                    ++mismatches;
                }
                if (tev3d_vlm_peak_finder_release(finder.get()) < 1) ++mismatches;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
    // Back to the one reference of the fixture: share returns 2.
    EXPECT_EQ(tev3d_vlm_peak_finder_share(finder.get(), nullptr), 2);
    EXPECT_EQ(tev3d_vlm_peak_finder_release(finder.get()), 1);
    EXPECT_EQ(frame.refcount(), 1);
}
