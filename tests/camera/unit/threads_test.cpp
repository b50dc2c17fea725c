// Handles shared and released from several threads at once, and cameras
// created concurrently (their frame-grabber table lookups only read).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "unit_support.hpp"

namespace {

// Used by both tests; the release race below starts one thread more than this.
constexpr int kThreads = 4;

TEST(CameraThreads, ConcurrentShareAndReleaseKeepTheCount) {
    camtest::TempDir dir;
    const std::string path = camtest::writeRx71Recording(dir, 4, 3, 1);
    vm3dcam_camera camera = nullptr;
    ASSERT_EQ(vm3dcam_camera_new_file(4, 3, path.c_str(), &camera, nullptr), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([camera] {
            for (int i = 0; i < 5000; ++i) {
                // Sharing before releasing keeps the count above zero: this thread's own reference
                // is added to the one the test holds, so no release in the loop can destroy the
                // camera.
                vm3dcam_camera_share(camera, nullptr);
                vm3dcam_camera_release(camera, nullptr);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // A lost update in either direction would leave a count other than the test's own reference.
    EXPECT_EQ(vm3dcam_camera_refcount(camera, nullptr), 1);

    // The last of several concurrent releases destroys the camera, once.
    for (int t = 0; t < kThreads; ++t) vm3dcam_camera_share(camera, nullptr);
    std::atomic<int> zeros{0};
    threads.clear();
    // The original reference and four shares make five, hence <= to start five threads that
    // release one each.
    for (int t = 0; t <= kThreads; ++t) {
        threads.emplace_back([camera, &zeros] {
            if (vm3dcam_camera_release(camera, nullptr) == 0) ++zeros;
        });
    }
    for (auto& thread : threads) thread.join();
    // Two zeros would mean two threads both saw themselves as last; none would mean the camera was
    // never destroyed.
    EXPECT_EQ(zeros.load(), 1);
}

TEST(CameraThreads, CamerasAreCreatedConcurrently) {
    camtest::TempDir dir;
    const std::string path = camtest::writeRx71Recording(dir, 4, 3, 1);
    const int live = acqtest_live_objects();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                vm3dcam_camera camera = nullptr;
                // The release runs only when creation succeeded, and must return 0 because this
                // thread holds the sole reference.
                if (vm3dcam_camera_new_file(4, 3, path.c_str(), &camera, nullptr) != 0 ||
                    vm3dcam_camera_release(camera, nullptr) != 0) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    // Compared after the joins, when all 4 * 20 = 80 cameras have been released.
    EXPECT_EQ(acqtest_live_objects(), live);
}

}  // namespace
