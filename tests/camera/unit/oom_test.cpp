// Out of memory anywhere below the camera's C interface fails the call cleanly:
// nothing leaks, nothing reports success, and a library below the camera (the
// acquisition stand-in, the simulator, the peak finder) names it as code -2
// with a message. Memory exhausted in the camera library itself keeps the
// interface's translation, -1 "Unknown error". Every allocation of a call
// fails in turn. Its own program, because it replaces operator new.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "acquire_testing.h"
#include "failing_new.hpp"
#include "vm3dcam.h"

namespace {


const char* const kParameters =
    "sim:CameraName=RX73 oom;Window.W=32;Window.H=20;PeakDetector.NrOfPeaks=1;"
    "AcquisitionFrameRate=5000";

// Runs call with its n-th allocation failing, for n = 0, 1, ... until the
// call gets through without reaching the failure. Each failure must say -2,
// or be the camera library's own unknown failure.
// Returns how many failures a library below the camera named as -2.
int failEachAllocation(const std::function<int(vm3dcam_error*)>& call) {
    int failures = 0;
    int named = 0;
    for (long failAt = 0; failAt < 100000; ++failAt) {
        vm3dcam_error err;
        std::memset(&err, 0, sizeof err);
        int rc = 0;
        const bool reached = failing_new::failAt(failAt, [&] { rc = call(&err); });
        if (rc == 0 && !reached) break;
        SCOPED_TRACE(failAt);
        if (rc == 0) continue;  // the failure was absorbed where it may be
        ++failures;
        // The peak finder's decoder still reports a failed sub-frame, memory
        // included, as its own -1; that is the decoder's to tell apart.
        if (std::strcmp(err.error.message, "Error creating subframe") == 0) continue;
        if (err.error.code == -1 && std::strcmp(err.error.message, "Unknown error") == 0) {
            EXPECT_EQ(err.failed, 1);
            continue;
        }
        ++named;
        EXPECT_EQ(err.error.code, -2) << err.error.message;
        EXPECT_NE(std::strstr(err.error.message, "emory"), nullptr) << err.error.message;
    }
    EXPECT_GT(failures, 0);
    return named;
}

class OutOfMemory : public ::testing::Test {
protected:
    void SetUp() override { _live = acqtest_live_objects(); }
    void TearDown() override { EXPECT_EQ(acqtest_live_objects(), _live) << "objects leaked"; }

private:
    int _live = 0;
};

TEST_F(OutOfMemory, CreatingACameraFailsCleanly) {
    const int named = failEachAllocation([](vm3dcam_error* err) {
        vm3dcam_camera camera = nullptr;
        const int rc = vm3dcam_camera_new_gige(kParameters, &camera, err);
        if (rc == 0) vm3dcam_camera_release(camera, nullptr);
        return rc;
    });
    EXPECT_GT(named, 0) << "the grabber's and simulator's allocations say -2";
}

TEST_F(OutOfMemory, DecodingFailsCleanly) {
    vm3dcam_camera camera = nullptr;
    ASSERT_EQ(vm3dcam_camera_new_gige(kParameters, &camera, nullptr), 0);
    // A layout write re-derives the configuration.
    failEachAllocation([&](vm3dcam_error* err) {
        vm3dcam_camera_set_property_i(camera, "Window.H", 20, err);
        return err->failed ? -1 : 0;
    });
    ASSERT_EQ(vm3dcam_camera_grab(camera, nullptr), 0);
    ASSERT_EQ(vm3dcam_camera_wait(camera, 2000, nullptr), 0);
    std::vector<float> profile(32);
    failEachAllocation([&](vm3dcam_error* err) {
        return vm3dcam_camera_get_profile(camera, profile.data(), 32, 0, 0, err);
    });
    failEachAllocation([&](vm3dcam_error* err) {
        tev3d_frame grey = nullptr;
        const int rc = vm3dcam_camera_get_frame(camera, 0, &grey, err);
        if (rc == 0) tev3d_frame_release(grey, nullptr);
        return rc;
    });
    EXPECT_EQ(vm3dcam_camera_freeze(camera, nullptr), 0);
    EXPECT_EQ(vm3dcam_camera_release(camera, nullptr), 0);
}

}  // namespace
