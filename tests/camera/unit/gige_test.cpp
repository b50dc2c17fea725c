// GigE cameras against the simulated camera of the acquisition stand-in:
// construction, feature routing, configuration synchronisation and the
// grabber's ten looked-up functions.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "GigeFrameGrabber.hpp"
#include "acqsim_testing.h"
#include "c_calls.h"
#include "impl/Camera.hpp"
#include "tev3d/Error.hpp"
#include "unit_support.hpp"

namespace {

using vm3dcam::impl::Camera;

const char* const kRx73 =
    "sim:CameraName=RX73 demo;Window.W=640;Window.H=210;PeakDetector.Mode=1;"
    "PeakDetector.NrOfPeaks=2";
const char* const kRx71 = "sim:CameraName=RX71 unit;Window.W=40;Window.H=30";

tev3d_vlm_camera_config configOf(const Camera& camera) {
    tev3d_vlm_camera_config config{};
    EXPECT_EQ(tev3d_vlm_peak_finder_get_config(camera.peakFinder().handle(), &config, nullptr), 0);
    return config;
}

void expectConfig(const tev3d_vlm_camera_config& c, std::initializer_list<int> expected) {
    const int actual[] = {c.camera_model, c.mode,       c.data_resolution, c.status_line,
                          c.roi_width,    c.roi_height, c.data_format_3d};
    int i = 0;
    for (int value : expected) {
        EXPECT_EQ(actual[i], value) << "field " << i;
        ++i;
    }
}

void expectCameraError(const std::function<void()>& call, int code, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "no error, expected " << message;
    } catch (const tev3d::Error& e) {
        EXPECT_EQ(e.code, code);
        EXPECT_EQ(std::string(e.what()), message);
    }
}

using Gige = camtest::LeakChecked;

TEST_F(Gige, Rx73CameraTakesItsConfigurationFromTheFeatures) {
    Camera camera(kRx73);
    EXPECT_EQ(camera.type(), VM3DCAM_RX73);
    EXPECT_EQ(camera.interface(), IFACE_GIGE);
    EXPECT_EQ(camera.getVMLibPort(), -1);
    EXPECT_EQ(camera.profileLength(), 640);
    EXPECT_TRUE(camera.has2D());
    // Two peaks take ten peak-data lines off the grey image.
    expectConfig(configOf(camera), {2, 1, 0, 0, 640, 200, 0});
    EXPECT_EQ(camera.lostCount(), 0);
}

TEST_F(Gige, ModelComesFromTheCameraName) {
    struct Case {
        const char* parameters;
        int type;
    };
    for (Case c : {Case{"sim:CameraName=RX71 a;Window.W=40;Window.H=30", VM3DCAM_RX71},
                   Case{"sim:CameraName=x RX72;Window.W=40;Window.H=30", VM3DCAM_RX72},
                   Case{"sim:CameraName=RX73 RX72;Window.W=40;Window.H=30", VM3DCAM_RX72}}) {
        SCOPED_TRACE(c.parameters);
        EXPECT_EQ(Camera(c.parameters).type(), c.type);
    }
    // The grabber opened for the name is released again.
    expectCameraError([] { Camera("sim:CameraName=Other 3D;Window.W=40;Window.H=30"); }, -1101,
                      "Unsupported camera Other 3D");
}

TEST_F(Gige, Rx71AndRx72Rules) {
    // The simulator's RX71 default resolution 2 is 8 bits in the decoder's
    // numbering.
    Camera rx71(kRx71);
    EXPECT_EQ(rx71.profileLength(), 30);
    expectConfig(configOf(rx71), {0, 1, 0, 0, 40, 30, 0});

    Camera rx72("sim:CameraName=RX72;Window.W=64;Window.H=100;DataResolution=1;EnStatusLine=1");
    EXPECT_EQ(rx72.profileLength(), 64);
    expectConfig(configOf(rx72), {1, 1, 1, 1, 64, 96, 0});

    Camera rx72Peaks("sim:CameraName=RX72;Window.W=64;Window.H=100;PeakDetector.Mode=2");
    EXPECT_FALSE(rx72Peaks.has2D());
    expectConfig(configOf(rx72Peaks), {1, 2, 0, 0, 64, 0, 0});
}

TEST_F(Gige, UnreadableDataFormatStillGivesAConfiguration) {
    Camera camera(
        "sim:CameraName=RX73;Window.W=64;Window.H=40;PeakDetector.DataFormat3D=1;"
        "Sim.DataFormat3DUnreadable=1");
    EXPECT_EQ(configOf(camera).data_format_3d, 0);
    Camera readable("sim:CameraName=RX73;Window.W=64;Window.H=40;PeakDetector.DataFormat3D=1");
    EXPECT_EQ(configOf(readable).data_format_3d, 1);
}

TEST_F(Gige, GrabberFailureEndsConstructionBeforeAnyFeature) {
    EXPECT_THROW(Camera("not a simulator"), tev3d::Error);
    acqtest_fail_next("tev3d_frame_grabber_new_from_file", -4, "no grabber", 10, 0);
    expectCameraError([] { Camera camera(kRx73); }, -4, "no grabber");
}

// Each of the ten lookups (and the driver data before them) ends
// construction when it fails; the grabber is released exactly once.
TEST_F(Gige, FailedLookupReleasesTheGrabberOnce) {
    for (int skip = 0; skip < 10; ++skip) {
        SCOPED_TRACE(skip);
        acqtest_fail_next("tev3d_frame_grabber_get_function_pointer", -31, "lookup failed", 13,
                          skip);
        expectCameraError([] { GigeFrameGrabber grabber(kRx73); }, -31, "lookup failed");
        EXPECT_EQ(acqtest_live_objects(), 0);
    }
    acqtest_fail_next("tev3d_frame_grabber_get_driver_data", -32, "no driver data", 14, 0);
    expectCameraError([] { GigeFrameGrabber grabber(kRx73); }, -32, "no driver data");
    // A lookup that reports success without a function is refused too.
    acqtest_fail_next("tev3d_frame_grabber_get_function_pointer", 0, nullptr, 0, 9);
    expectCameraError([] { GigeFrameGrabber grabber(kRx73); }, -1101,
                      "Frame grabber has no function saveConfigFile");
}

TEST_F(Gige, FeaturesAreReadAndWrittenThroughTheGrabber) {
    Camera camera(kRx73);
    char name[64] = {};
    EXPECT_GE(camera.getCameraPropertyS("CameraName", name, sizeof name), 0);
    EXPECT_STREQ(name, "RX73 demo");
    int width = 0;
    EXPECT_GE(camera.getCameraPropertyI("Window.W", &width), 0);
    EXPECT_EQ(width, 640);
    EXPECT_GE(camera.setCameraPropertyF("ExposureTime", 500.0f), 0);
    float exposure = 0;
    EXPECT_GE(camera.getCameraPropertyF("ExposureTime", &exposure), 0);
    EXPECT_FLOAT_EQ(exposure, 500.0f);
    // The buffer size reaches the grabber unchanged: the simulator refuses
    // a value that does not fit and names the size it was given.
    char small[4] = {'s', 's', 's', 's'};
    try {
        camera.getCameraPropertyS("CameraName", small, 4);
        ADD_FAILURE();
    } catch (const tev3d::Error& e) {
        EXPECT_NE(std::string(e.what()).find("4 bytes"), std::string::npos) << e.what();
    }
    // A failing read carries the simulator's error.
    int missing = 0;
    EXPECT_THROW(camera.getCameraPropertyI("NoSuchFeature", &missing), tev3d::Error);
    // Null names are refused before the grabber sees them.
    expectCameraError([&] { camera.getCameraPropertyI(nullptr, &missing); }, -1101,
                      "Feature name is null");
    expectCameraError([&] { camera.setCameraPropertyS(nullptr, "x"); }, -1101,
                      "Feature name is null");
}

TEST(SyncFeature, NamesThatBeginWithALayoutFeatureMatch) {
    for (const char* name : {"Window.X", "Window.Y", "Window.W", "Window.H", "Window.Max",
                             "DataResolution", "EnStatusLine", "PeakDetector.Mode",
                             "PeakDetector.NrOfPeaks", "PeakDetector.DataFormat3D",
                             "Window.Height", "PeakDetector.ModeExtra"}) {
        EXPECT_TRUE(vm3dcam::impl::isSyncFeature(name)) << name;
    }
    for (const char* name : {"", "Window", "Window.Z", "ExposureTime", "PeakDetector.NrOf",
                             "PeakDetector.DataFormat", "CameraName", "window.h"}) {
        EXPECT_FALSE(vm3dcam::impl::isSyncFeature(name)) << name;
    }
    EXPECT_FALSE(vm3dcam::impl::isSyncFeature(nullptr));
}

// A successful write of a layout feature replaces the peak finder (a new
// handle, as the old one goes only after the new one exists); other writes
// and rejected writes leave it.
TEST_F(Gige, LayoutWritesSynchroniseTheConfiguration) {
    Camera camera(kRx71);
    tev3d_vlm_peak_finder before = camera.peakFinder().handle();
    EXPECT_GE(camera.setCameraPropertyF("ExposureTime", 200.0f), 0);
    EXPECT_EQ(camera.peakFinder().handle(), before);

    EXPECT_GE(camera.setCameraPropertyI("Window.H", 20), 0);
    EXPECT_NE(camera.peakFinder().handle(), before);
    EXPECT_EQ(camera.profileLength(), 20);
    expectConfig(configOf(camera), {0, 1, 0, 0, 40, 20, 0});

    before = camera.peakFinder().handle();
    EXPECT_THROW(camera.setCameraPropertyI("Window.H", 100000), tev3d::Error);
    EXPECT_EQ(camera.peakFinder().handle(), before);
    EXPECT_EQ(camera.profileLength(), 20);

    EXPECT_GE(camera.setCameraPropertyI("PeakDetector.Mode", 2), 0);
    EXPECT_FALSE(camera.has2D());
    expectConfig(configOf(camera), {0, 2, 0, 0, 0, 20, 0});

    before = camera.peakFinder().handle();
    camera.syncConfig();
    EXPECT_NE(camera.peakFinder().handle(), before);
}

TEST_F(Gige, WindowsAndSavingOnlyOnKnownRequests) {
    camtest::TempDir dir;
    Camera camera(kRx73);
    for (GIGE_Win window : {GIGE_WIN_DEVICE, GIGE_WIN_COMMUNICATION, GIGE_WIN_STREAM}) {
        EXPECT_NO_THROW(camera.showWindow(window)) << window;
    }
    expectCameraError([&] { camera.showWindow(7); }, -1101,
                      "Unknown configuration window 7");
    // Through the C interface, any number a C caller passes.
    vm3dcam_camera handle = nullptr;
    ASSERT_EQ(vm3dcam_camera_new_gige(kRx73, &handle, nullptr), 0);
    vm3dcam_error err{};
    EXPECT_EQ(call_show_window(handle, -3, &err), -1);
    EXPECT_EQ(err.error.code, -1101);
    EXPECT_STREQ(err.error.message, "Unknown configuration window -3");
    EXPECT_EQ(call_show_window(handle, 2, &err), 0);
    EXPECT_EQ(vm3dcam_camera_release(handle, nullptr), 0);
    expectCameraError([&] { camera.saveConfigFile(nullptr); }, -1101,
                      "Configuration file name is null");

    const std::string path = dir.file("camera.cfg");
    camera.saveConfigFile(path.c_str());
    ASSERT_TRUE(std::filesystem::exists(path));
    Camera reopened(("config=" + path).c_str());
    EXPECT_EQ(reopened.type(), VM3DCAM_RX73);
    expectConfig(configOf(reopened), {2, 1, 0, 0, 640, 200, 0});
}

// Decoding follows the simulator's truth; the grey image refreshed by the
// profile is the one frame(true) hands out.
TEST_F(Gige, Rx73FramesDecodeToTheSimulatedTruth) {
    Camera camera(kRx73);
    camera.grab();
    camera.wait(2000);
    std::vector<float> profile(640, -1.0f), truth(640, -2.0f), second(640), secondTruth(640);
    std::vector<short> linescan(640), linescanTruth(640);
    camera.profile(profile.data(), 640, false, 0);
    camera.profile(second.data(), 640, true, 1);
    camera.linescan(linescan.data(), 640, true, 0);
    tev3d_frame raw = camera.rawFrame(true);
    ASSERT_EQ(acqtest_sim_truth(raw, 0, truth.data(), nullptr, nullptr, linescanTruth.data(), 640),
              640);
    ASSERT_EQ(acqtest_sim_truth(raw, 1, secondTruth.data(), nullptr, nullptr, nullptr, 640), 640);
    EXPECT_EQ(profile, truth);
    EXPECT_EQ(second, secondTruth);
    EXPECT_EQ(linescan, linescanTruth);

    tev3d_frame grey = camera.frame(true);
    EXPECT_EQ(grey, camera.currentFrame()->handle());
    EXPECT_EQ(tev3d_frame_get_height(grey, nullptr), 200);
    tev3d_frame_release(grey, nullptr);
    tev3d_frame_release(raw, nullptr);
    camera.freeze();
}

// Without a grey image the profile family marks the frame decoded although
// no sub-frame exists; frame(true) then fails instead of dereferencing one.
TEST_F(Gige, FrameWithoutGreyImageFails) {
    Camera camera("sim:CameraName=RX71;Window.W=40;Window.H=30;PeakDetector.Mode=2");
    EXPECT_FALSE(camera.has2D());
    camera.grab();
    camera.wait(2000);
    std::vector<float> profile(30);
    camera.profile(profile.data(), 30, false, 0);
    EXPECT_TRUE(camera.currentFrameValid());
    EXPECT_EQ(camera.currentFrame(), nullptr);
    expectCameraError([&] { camera.frame(true); }, -1101,
                      "No grey image was decoded for the current frame");
    // The peak finder refuses the grey image of a frame without one.
    EXPECT_THROW(camera.frame(false), tev3d::Error);
    camera.freeze();
}

// The lost-frame counter is a value function, yet its failure is reported
// through the record and -1 rather than escaping.
TEST_F(Gige, LostCountFailureIsTranslated) {
    vm3dcam_camera handle = nullptr;
    ASSERT_EQ(vm3dcam_camera_new_gige(kRx73, &handle, nullptr), 0);
    vm3dcam_error err{};
    EXPECT_EQ(vm3dcam_camera_lost_count(handle, &err), 0);
    EXPECT_EQ(err.failed, 0);
    acqtest_fail_next("tev3d_frame_grabber_get_lost_frames_counter", -12, "counter gone", 12, 0);
    EXPECT_EQ(vm3dcam_camera_lost_count(handle, &err), -1);
    EXPECT_EQ(err.failed, 1);
    EXPECT_EQ(err.port_code, 0);
    EXPECT_EQ(err.error.code, -12);
    EXPECT_STREQ(err.error.message, "counter gone");
    EXPECT_EQ(vm3dcam_camera_get_profile_length(handle, &err), 640);
    EXPECT_EQ(err.failed, 0);
    EXPECT_EQ(vm3dcam_camera_release(handle, nullptr), 0);
}

TEST_F(Gige, LostFramesComeFromTheGrabber) {
    Camera camera(
        "sim:CameraName=RX72;Window.W=16;Window.H=10;Sim.DropEvery=2;AcquisitionFrameRate=10000");
    camera.grab();
    for (int i = 0; i < 4; ++i) camera.wait(2000);
    EXPECT_GT(camera.lostCount(), 0);
    camera.freeze();
}

}  // namespace
