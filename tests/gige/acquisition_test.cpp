// Acquisition on the simulated camera: waits and time-outs, frame order and
// lost frames, the present frame and its references. Timing checks are
// lower bounds only, which a slow machine cannot break.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "sim_support.hpp"

namespace {

using simtest::Camera;
using simtest::dirty;
using simtest::SimTest;
using Clock = std::chrono::steady_clock;

int elapsedMs(Clock::time_point since) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

using Acquisition = SimTest;

TEST_F(Acquisition, WaitTimesOutWhileNotAcquiring) {
    Camera cam("sim:Window.W=16;Window.H=12;AcquisitionFrameRate=10000");
    ASSERT_TRUE(cam.opened()) << cam.err.message;
    tev3d_frame frame = reinterpret_cast<tev3d_frame>(&cam);
    tev3d_error e = dirty();
    EXPECT_LT(tev3d_frame_grabber_get_frame(cam.grabber, &frame, &e), 0);
    EXPECT_EQ(frame, nullptr);
    EXPECT_NE(std::strstr(e.message, "No frame yet"), nullptr) << e.message;

    for (int timeout : {0, 20}) {
        const auto start = Clock::now();
        e = dirty();
        EXPECT_EQ(tev3d_frame_grabber_wait(cam.grabber, timeout, &e), TEV3D_ERR_TIMEOUT);
        EXPECT_EQ(e.code, TEV3D_ERR_TIMEOUT);
        EXPECT_GE(elapsedMs(start), timeout);
    }
    e = dirty();
    EXPECT_LT(tev3d_frame_grabber_wait(cam.grabber, -1, &e), 0);
    EXPECT_NE(e.code, TEV3D_ERR_TIMEOUT);

    // After freeze the present frame stays and waits time out again.
    frame = cam.next();
    ASSERT_NE(frame, nullptr);
    ASSERT_EQ(tev3d_frame_grabber_freeze(cam.grabber, nullptr), 0);
    EXPECT_EQ(tev3d_frame_grabber_wait(cam.grabber, 5, nullptr), TEV3D_ERR_TIMEOUT);
    tev3d_frame again = nullptr;
    ASSERT_EQ(tev3d_frame_grabber_get_frame(cam.grabber, &again, nullptr), 0);
    EXPECT_EQ(again, frame);
    tev3d_frame_release(again, nullptr);
    tev3d_frame_release(frame, nullptr);
}

// A frame not due within the time-out is not delivered: the wait reports
// -16 and the frame comes with a later wait.
TEST_F(Acquisition, SlowRateTimesOutAndRateChangesAtOnce) {
    Camera cam("sim:Window.W=16;Window.H=12;AcquisitionFrameRate=0.5");
    ASSERT_TRUE(cam.opened()) << cam.err.message;
    ASSERT_EQ(tev3d_frame_grabber_grab(cam.grabber, nullptr), 0);
    const auto start = Clock::now();
    EXPECT_EQ(tev3d_frame_grabber_wait(cam.grabber, 30, nullptr), TEV3D_ERR_TIMEOUT);
    EXPECT_GE(elapsedMs(start), 30);
    ASSERT_EQ(cam.set_f(cam.data, "AcquisitionFrameRate", 10000.0f, nullptr), 0);
    tev3d_error e = dirty();
    EXPECT_EQ(tev3d_frame_grabber_wait(cam.grabber, 10000, &e), 0) << e.message;
    EXPECT_EQ(e.code, 0);
    EXPECT_LT(elapsedMs(start), 2000) << "the new rate did not apply to the next frame";
}

// Frames come no faster than the rate: n frames take at least n - 1
// periods. Numbers run on across freeze and grab.
TEST_F(Acquisition, FramesFollowTheRateInOrder) {
    Camera cam("sim:Window.W=16;Window.H=12;AcquisitionFrameRate=1000");
    ASSERT_TRUE(cam.opened()) << cam.err.message;
    ASSERT_EQ(tev3d_frame_grabber_grab(cam.grabber, nullptr), 0);
    const auto start = Clock::now();
    for (int n = 0; n < 20; ++n) {
        ASSERT_EQ(tev3d_frame_grabber_wait(cam.grabber, 5000, nullptr), 0);
        tev3d_frame frame = nullptr;
        ASSERT_EQ(tev3d_frame_grabber_get_frame(cam.grabber, &frame, nullptr), 0);
        EXPECT_EQ(acqtest_sim_frame_number(frame), n);
        tev3d_frame_release(frame, nullptr);
    }
    EXPECT_GE(elapsedMs(start), 19);
    ASSERT_EQ(tev3d_frame_grabber_freeze(cam.grabber, nullptr), 0);
    ASSERT_EQ(tev3d_frame_grabber_grab(cam.grabber, nullptr), 0);
    ASSERT_EQ(tev3d_frame_grabber_wait(cam.grabber, 5000, nullptr), 0);
    tev3d_frame frame = nullptr;
    ASSERT_EQ(tev3d_frame_grabber_get_frame(cam.grabber, &frame, nullptr), 0);
    EXPECT_EQ(acqtest_sim_frame_number(frame), 20);
    tev3d_frame_release(frame, nullptr);
    EXPECT_EQ(tev3d_frame_grabber_get_lost_frames_counter(cam.grabber, nullptr), 0);
}

// Every Nth frame is lost and counted; the waits deliver the others in
// order. Frames left unwaited for are not lost.
TEST_F(Acquisition, DropEveryLosesAndCounts) {
    const struct {
        int dropEvery;
        int numbers[6];
        int lost;
    } cases[] = {
        {0, {0, 1, 2, 3, 4, 5}, 0},
        {3, {0, 1, 3, 4, 6, 7}, 2},
        {2, {0, 2, 4, 6, 8, 10}, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dropEvery);
        Camera cam("sim:Window.W=16;Window.H=12;AcquisitionFrameRate=10000;Sim.DropEvery=" +
                   std::to_string(c.dropEvery));
        ASSERT_TRUE(cam.opened()) << cam.err.message;
        EXPECT_EQ(tev3d_frame_grabber_get_lost_frames_counter(cam.grabber, nullptr), 0);
        for (int expected : c.numbers) {
            tev3d_frame frame = cam.next();
            ASSERT_NE(frame, nullptr);
            EXPECT_EQ(acqtest_sim_frame_number(frame), expected);
            tev3d_frame_release(frame, nullptr);
        }
        tev3d_error e = dirty();
        EXPECT_EQ(tev3d_frame_grabber_get_lost_frames_counter(cam.grabber, &e), c.lost);
        EXPECT_EQ(e.code, 0);
        // Lying idle past many due frames loses nothing.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(tev3d_frame_grabber_get_lost_frames_counter(cam.grabber, nullptr), c.lost);
    }
}

// The present frame holds one reference of the grabber's; each get_frame
// hands out one more, and the next wait drops the grabber's.
TEST_F(Acquisition, PresentFrameReferences) {
    Camera cam("sim:Window.W=16;Window.H=12;AcquisitionFrameRate=10000");
    ASSERT_TRUE(cam.opened()) << cam.err.message;
    tev3d_frame first = cam.next();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(acqtest_refcount(first), 2);
    tev3d_frame same = nullptr;
    ASSERT_EQ(tev3d_frame_grabber_get_frame(cam.grabber, &same, nullptr), 0);
    EXPECT_EQ(same, first);
    EXPECT_EQ(acqtest_refcount(first), 3);
    EXPECT_EQ(tev3d_frame_release(same, nullptr), 2);
    tev3d_frame second = cam.next();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(acqtest_refcount(first), 1);
    EXPECT_EQ(acqtest_refcount(second), 2);
    tev3d_frame_release(first, nullptr);
    tev3d_frame_release(second, nullptr);
    // The grabber's own reference goes with the grabber (checked by the
    // fixture's leak check).
}

// A failure to make the frame reaches the waiting caller; the camera goes
// on with the next frame.
TEST_F(Acquisition, FrameCreationFailureIsReported) {
    Camera cam("sim:Window.W=16;Window.H=12;AcquisitionFrameRate=10000");
    ASSERT_TRUE(cam.opened()) << cam.err.message;
    ASSERT_EQ(tev3d_frame_grabber_grab(cam.grabber, nullptr), 0);
    const char message[] = "no memory today";
    acqtest_fail_next("tev3d_frame_new_with_datatype", -2, message, sizeof message, 0);
    tev3d_error e = dirty();
    EXPECT_EQ(tev3d_frame_grabber_wait(cam.grabber, 1000, &e), -2);
    EXPECT_NE(std::strstr(e.message, "no memory today"), nullptr) << e.message;
    // A message of a full record without its NUL stays inside the record.
    const std::string full(sizeof e.message, 'm');
    acqtest_fail_next("tev3d_frame_get_vpa", -1, full.data(), static_cast<int>(full.size()), 0);
    e = dirty();
    EXPECT_EQ(tev3d_frame_grabber_wait(cam.grabber, 1000, &e), -1);
    EXPECT_LT(strnlen(e.message, sizeof e.message), sizeof e.message);
    e = dirty();
    EXPECT_EQ(tev3d_frame_grabber_wait(cam.grabber, 1000, &e), 0) << e.message;
    tev3d_frame frame = nullptr;
    ASSERT_EQ(tev3d_frame_grabber_get_frame(cam.grabber, &frame, nullptr), 0);
    EXPECT_EQ(acqtest_sim_frame_number(frame), 2);
    tev3d_frame_release(frame, nullptr);
}

// A wait blocked while frozen ends with a frame when another thread grabs.
TEST_F(Acquisition, GrabFromAnotherThreadEndsAWait) {
    Camera cam("sim:Window.W=16;Window.H=12;AcquisitionFrameRate=10000");
    ASSERT_TRUE(cam.opened()) << cam.err.message;
    std::thread grabber([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        tev3d_frame_grabber_grab(cam.grabber, nullptr);
    });
    tev3d_error e = dirty();
    EXPECT_EQ(tev3d_frame_grabber_wait(cam.grabber, 10000, &e), 0) << e.message;
    grabber.join();
    std::thread freezer([&] { tev3d_frame_grabber_freeze(cam.grabber, nullptr); });
    freezer.join();
    EXPECT_EQ(tev3d_frame_grabber_wait(cam.grabber, 1, nullptr), TEV3D_ERR_TIMEOUT);
}

TEST_F(Acquisition, UnknownFunctionIsRefused) {
    Camera cam("sim:Window.W=16;Window.H=12");
    ASSERT_TRUE(cam.opened()) << cam.err.message;
    tev3d_error e = dirty();
    EXPECT_EQ(tev3d_frame_grabber_get_function_pointer(cam.grabber, "get_genicam_x", &e), nullptr);
    EXPECT_LT(e.code, 0);
    EXPECT_NE(std::strstr(e.message, "get_genicam_x"), nullptr) << e.message;
}

}  // namespace
