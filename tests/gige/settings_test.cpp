// The simulated camera's settings at open: a parse that runs out of memory
// must fail the open (a stream loop that stopped on bad_alloc opened the
// camera with other settings than asked), and repeated config= entries are
// bounded. Its own program, because it replaces the global operator new.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "sim_support.hpp"
#include "failing_new.hpp"

namespace {


using simtest::Camera;
using simtest::SimTest;
using simtest::TempFile;

using Settings = SimTest;

// Every allocation of an open in turn fails: the open then fails with -2
// (nothing else is wrong with these settings), or it succeeded before that
// allocation was reached and has every setting, from the string and from the
// file.
TEST_F(Settings, OutOfMemoryNeverOpensWithOtherSettings) {
    TempFile file("oom.cfg");
    file.write("# saved\nWindow.W=64\nWindow.H=40\nPeakDetector.NrOfPeaks=2\nDataResolution=1\n"
               "AcquisitionFrameRate=250\n");
    const std::string parameters =
        "sim:CameraName=RX73 oom;config=" + file.path() + ";ExposureTime=500;EnStatusLine=1";
    int failures = 0;
    for (long failAt = 0;; ++failAt) {
        SCOPED_TRACE(failAt);
        tev3d_frame_grabber grabber = nullptr;
        tev3d_error err = simtest::dirty();
        int rc = 0;
        const bool reached = failing_new::failAt(failAt, [&] {
            rc = tev3d_frame_grabber_new_from_file("gige.fgd", parameters.c_str(), &grabber, &err);
        });
        if (rc < 0) {
            EXPECT_EQ(err.code, TEV3D_ERR_NO_MEMORY) << err.message;
            ++failures;
            continue;
        }
        tev3d_frame_grabber_release(grabber);
        if (!reached) break;
        ADD_FAILURE() << "an allocation failed and the camera opened all the same";
        if (failAt > 100000) break;
    }
    EXPECT_GT(failures, 10);
    // Opened without failures, the settings are all there.
    Camera camera(parameters);
    ASSERT_TRUE(camera.opened()) << camera.err.message;
    EXPECT_EQ(camera.getI("Window.W"), 64);
    EXPECT_EQ(camera.getI("PeakDetector.NrOfPeaks"), 2);
    EXPECT_EQ(camera.getI("EnStatusLine"), 1);
    EXPECT_FLOAT_EQ(camera.getF("AcquisitionFrameRate"), 250.0f);
    EXPECT_FLOAT_EQ(camera.getF("ExposureTime"), 500.0f);
}

// A reconfiguration that runs out of memory reports it.
TEST_F(Settings, OutOfMemoryFailsAReconfiguration) {
    Camera camera("sim:CameraName=RX73 oom;Window.W=64;Window.H=40");
    ASSERT_TRUE(camera.opened()) << camera.err.message;
    int failures = 0;
    for (long failAt = 0;; ++failAt) {
        SCOPED_TRACE(failAt);
        tev3d_error err = simtest::dirty();
        int rc = 0;
        const bool reached = failing_new::failAt(failAt, [&] {
            rc = tev3d_frame_grabber_reconfig(camera.grabber, "ExposureTime=700;Window.W=32", &err);
        });
        if (rc < 0) {
            EXPECT_EQ(err.code, TEV3D_ERR_NO_MEMORY) << err.message;
            ++failures;
            continue;
        }
        EXPECT_FALSE(reached) << "an allocation failed and the reconfiguration succeeded";
        break;
    }
    EXPECT_GT(failures, 0);
    EXPECT_EQ(camera.getI("Window.W"), 32);
    EXPECT_FLOAT_EQ(camera.getF("ExposureTime"), 700.0f);
}

// Each config= reads its file again; together they may not pass 256 KiB, so
// a short parameter string cannot make the open take gigabytes.
TEST_F(Settings, RepeatedConfigEntriesAreBounded) {
    TempFile file("big.cfg");
    std::string text = "Window.W=48\n";
    while (text.size() < 60000) text += "# padding of a large but legal configuration file\n";
    file.write(text);
    std::string parameters = "sim:CameraName=RX73 big";
    for (int i = 0; i < 4; ++i) parameters += ";config=" + file.path();
    {
        Camera camera(parameters);
        ASSERT_TRUE(camera.opened()) << camera.err.message;
        EXPECT_EQ(camera.getI("Window.W"), 48);
    }
    parameters += ";config=" + file.path();
    Camera refused(parameters);
    EXPECT_FALSE(refused.opened());
    EXPECT_EQ(refused.err.code, TEV3D_ERR_GENERAL);
    EXPECT_NE(std::string(refused.err.message).find("add up to more than 262144 bytes"),
              std::string::npos)
        << refused.err.message;
}

}  // namespace

namespace {

// A saved configuration holds the name on one line: a name with a line break
// (or any control character) saved, then failed to reopen.
TEST_F(Settings, NamesWithControlCharactersAreRefused) {
    for (const char* parameters : {"sim:CameraName=RX73\nWindow.W=8", "sim:CameraName=RX73 \r",
                                   "sim:CameraName=RX\x7f" "73"}) {
        Camera camera(parameters);
        EXPECT_FALSE(camera.opened()) << parameters;
        EXPECT_NE(std::string(camera.err.message).find("control character"), std::string::npos)
            << camera.err.message;
    }
    Camera spaced("sim:CameraName= RX73 with spaces ");
    EXPECT_TRUE(spaced.opened()) << spaced.err.message;
    EXPECT_EQ(spaced.getS("CameraName"), " RX73 with spaces ");
}

}  // namespace
