// Error records travel to callers whole, so every message a library writes
// into one must be zero-filled to the end of its buffer: bytes left behind the
// text were stack and heap contents (addresses, pixel data) reaching the
// caller. Each record here starts filled with 0xAA.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>

#include "acquire_testing.h"
#include "tev3d/Error.hpp"
#include "tev3d_vlmpeakfinder.h"
#include "unit_support.hpp"

namespace {

void expectZeroBehindText(const char* message, const std::string& text) {
    EXPECT_EQ(std::string(message), text);
    for (size_t i = std::strlen(message); i < 512; ++i) {
        ASSERT_EQ(message[i], '\0') << "byte " << i << " behind \"" << message << "\"";
    }
}

tev3d_error aaRecord() {
    tev3d_error record;
    std::memset(&record, 0xAA, sizeof record);
    return record;
}

using Records = camtest::LeakChecked;

TEST_F(Records, SharedErrorTypeZeroFillsEveryMessage) {
    // Constructed over dirty memory, as an exception object may be.
    alignas(tev3d::Error) unsigned char storage[sizeof(tev3d::Error)];
    std::memset(storage, 0xAA, sizeof storage);
    auto* formatted = new (storage) tev3d::Error(-5, "value %d of %s", 7, "seven");
    expectZeroBehindText(formatted->message, "value 7 of seven");
    formatted->~Error();

    // A callee's record with leftovers behind an early NUL.
    tev3d_error dirty = aaRecord();
    std::memcpy(dirty.message, "abc", 4);
    std::memset(storage, 0xAA, sizeof storage);
    auto* copied = new (storage) tev3d::Error(dirty);
    expectZeroBehindText(copied->message, "abc");
    copied->~Error();

    tev3d_error record = aaRecord();
    EXPECT_EQ(tev3d::Error::set_error_msg(&record, -9, "at %s", "home"), -9);
    expectZeroBehindText(record.message, "at home");
    record = aaRecord();
    EXPECT_EQ(tev3d::Error::set_unknown_error(&record), -1);
    expectZeroBehindText(record.message, "Unknown error");
}

TEST_F(Records, AcquisitionAndPeakFinderFailuresZeroFill) {
    tev3d_error record = aaRecord();
    EXPECT_LT(tev3d_frame_get_width(nullptr, &record), 0);
    expectZeroBehindText(record.message, "Not a Frame");

    record = aaRecord();
    acqtest_fail_next("tev3d_frame_get_height", -40, "short", 5, 0);
    EXPECT_EQ(tev3d_frame_get_height(nullptr, &record), -40);
    expectZeroBehindText(record.message, "short");

    record = aaRecord();
    float profile[4];
    EXPECT_EQ(tev3d_vlm_peak_finder_get_profile(nullptr, nullptr, 0, profile, 4, 0, &record), -6);
    expectZeroBehindText(record.message, "Not a Peak Finder");
}

TEST_F(Records, CameraFailuresZeroFill) {
    vm3dcam_error err;
    std::memset(&err, 0xAA, sizeof err);
    EXPECT_EQ(vm3dcam_camera_grab(nullptr, &err), -1);
    expectZeroBehindText(err.error.message, "Not a Camera");

    camtest::TempDir dir;
    const std::string path = camtest::writeRx71Recording(dir, 6, 4, 1);
    vm3dcam_camera camera = nullptr;
    ASSERT_EQ(vm3dcam_camera_new_file(6, 4, path.c_str(), &camera, nullptr), 0);
    std::memset(&err, 0xAA, sizeof err);
    tev3d_frame frame = nullptr;
    EXPECT_EQ(vm3dcam_camera_get_raw_frame(camera, 1, &frame, &err), -1);
    expectZeroBehindText(err.error.message, "Trying to get current frame when none was grabbed");

    // A failure that the acquisition library reports through the camera.
    std::memset(&err, 0xAA, sizeof err);
    acqtest_fail_next("tev3d_frame_grabber_grab", -33, "no grab", 7, 0);
    EXPECT_EQ(vm3dcam_camera_grab(camera, &err), -1);
    EXPECT_EQ(err.error.code, -33);
    expectZeroBehindText(err.error.message, "no grab");
    EXPECT_EQ(vm3dcam_camera_release(camera, nullptr), 0);
}

}  // namespace
