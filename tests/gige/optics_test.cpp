// The simulated camera's optics and scenes in millimetres: their settings,
// the stage that moves while the camera runs, noise, and profiles that
// follow the window and the mirrored axes as a real sensor's would.
#include <cmath>
#include <string>
#include <vector>

#include "sim_support.hpp"

namespace {

using simtest::Camera;
using simtest::SimTest;

using Optics = SimTest;

const std::string kBase = "sim:CameraName=RX73 optics;Window.W=2048;Window.H=10;PeakDetector.Mode=2;"
                          "AcquisitionFrameRate=10000;";

// The positions of the next frame, as the simulator encoded them.
std::vector<float> positions(Camera& camera, int points) {
    tev3d_frame frame = camera.next();
    std::vector<float> p = simtest::truth(frame, 0, points).position;
    tev3d_frame_release(frame, nullptr);
    return p;
}

// Each bad setting is refused with a message naming it.
TEST_F(Optics, SettingsAreChecked) {
    const struct {
        const char* settings;
        const char* message;
    } cases[] = {
        {"Sim.K1=0.1", "Sim.K1 needs a scene in millimetres"},
        {"Sim.Scene=builtin;Sim.StageHeight=3", "Sim.StageHeight needs a scene in millimetres"},
        {"Sim.Scene=moon", "Sim.Scene is builtin, sawtooth, plane, cylinder or steps, not \"moon\""},
        {"Sim.Scene=plane;Sim.Angle=95", "Sim.Angle must lie in 1 .. 89"},
        {"Sim.Scene=plane;Sim.Noise=abc", "\"abc\" is not a number"},
        {"Sim.Scene=plane;Sim.PrincipalOffset=12", "Sim.PrincipalOffset is two numbers"},
        {"Sim.Scene=plane;Sim.Mirror=4", "Sim.Mirror is 0, 1"},
        {"Sim.Scene=plane;Sim.Pitch=0", "Sim.Pitch must lie in"},
        {"Sim.Scene=plane;Sim.K1=-8", "Sim.K1 (-8) and Sim.K2 (0.3) fold the image over inside the sensor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        Camera camera(kBase + c.settings);
        EXPECT_FALSE(camera.opened());
        EXPECT_NE(std::string(camera.err.message).find(c.message), std::string::npos) << camera.err.message;
    }
}

// "Sim.StageHeight" is a float feature of a scene in millimetres that may
// change while the camera runs; the next frame shows the stage there.
TEST_F(Optics, StageMovesWhileAcquiring) {
    Camera camera(kBase + "Sim.Scene=plane;Sim.Noise=0;Sim.StageHeight=10");
    ASSERT_TRUE(camera.opened()) << camera.err.message;
    EXPECT_FLOAT_EQ(camera.getF("Sim.StageHeight"), 10.0f);
    const std::vector<float> low = positions(camera, 2048);
    tev3d_error err = simtest::dirty();
    ASSERT_EQ(camera.set_f(camera.data, "Sim.StageHeight", 30.5f, &err), 0) << err.message;
    EXPECT_FLOAT_EQ(camera.getF("Sim.StageHeight"), 30.5f);
    const std::vector<float> high = positions(camera, 2048);
    for (size_t i = 0; i < low.size(); i += 97) {
        ASSERT_GT(low[i], 0.0f);
        ASSERT_GT(high[i], 0.0f);
        EXPECT_LT(high[i], low[i] - 100.0f) << "a higher stage is seen higher on the sensor, at " << i;
    }
    err = simtest::dirty();
    EXPECT_NE(camera.set_f(camera.data, "Sim.StageHeight", 1e6f, &err), 0);
    EXPECT_NE(std::string(err.message).find("out of range"), std::string::npos) << err.message;

    Camera builtin(kBase);
    ASSERT_TRUE(builtin.opened());
    float value = 0;
    err = simtest::dirty();
    EXPECT_NE(builtin.get_f(builtin.data, "Sim.StageHeight", &value, &err), 0);
    EXPECT_NE(std::string(err.message).find("exists only with a scene in millimetres"), std::string::npos)
        << err.message;
}

// Noise per point and frame with the standard deviation asked for; none at
// 0, so that frames repeat exactly.
TEST_F(Optics, NoisePerPoint) {
    for (double sigma : {0.0, 0.03, 0.2}) {
        SCOPED_TRACE(sigma);
        Camera camera(kBase + "Sim.Scene=plane;Sim.StageHeight=20;Sim.Noise=" + std::to_string(sigma));
        ASSERT_TRUE(camera.opened()) << camera.err.message;
        const std::vector<float> a = positions(camera, 2048), b = positions(camera, 2048);
        double squares = 0;
        for (size_t i = 0; i < a.size(); ++i) squares += (a[i] - b[i]) * (a[i] - b[i]);
        // The difference of two frames has sqrt(2) sigma; positions go in steps of 1/64.
        const double measured = std::sqrt(squares / a.size() / 2.0);
        if (sigma == 0.0)
            EXPECT_EQ(measured, 0.0);
        else
            EXPECT_NEAR(measured, sigma, 0.1 * sigma + 0.002);
    }
}

// A window sees the sensor's own columns and lines: profile point i of a
// window at Window.X is sensor column Window.X + i, and positions count from
// Window.Y. Mirrored axes turn the sensor round.
TEST_F(Optics, ProfilesFollowTheSensor) {
    const std::string scene = "Sim.Scene=sawtooth;Sim.Noise=0;Sim.StageHeight=15;";
    Camera full(kBase + scene);
    ASSERT_TRUE(full.opened()) << full.err.message;
    const std::vector<float> whole = positions(full, 2048);
    int valid = 0;
    for (float p : whole) valid += p > 0.0f ? 1 : 0;
    EXPECT_EQ(valid, 2048);

    Camera window(kBase + scene + "Window.X=500;Window.W=800;Window.Y=100");
    ASSERT_TRUE(window.opened()) << window.err.message;
    const std::vector<float> part = positions(window, 800);
    for (size_t i = 0; i < part.size(); ++i) ASSERT_EQ(part[i], whole[i + 500] - 100.0f) << i;

    Camera points(kBase + scene + "Sim.Mirror=1");
    Camera rows(kBase + scene + "Sim.Mirror=2");
    const std::vector<float> reversed = positions(points, 2048), flipped = positions(rows, 2048);
    for (size_t i = 0; i < whole.size(); ++i) {
        ASSERT_EQ(reversed[i], whole[2047 - i]) << i;
        ASSERT_NEAR(flipped[i], 1023.0f - whole[i], 1.0f / 64) << i;
    }
}

// An RX71 sees its profile down the sensor lines, positions along the
// columns.
TEST_F(Optics, Rx71AlongTheLines) {
    Camera camera("sim:CameraName=RX71 optics;PeakDetector.Mode=2;AcquisitionFrameRate=10000;"
                  "Sim.Scene=plane;Sim.StageHeight=30");
    ASSERT_TRUE(camera.opened()) << camera.err.message;
    const std::vector<float> p = positions(camera, 512);
    for (float v : p) {
        ASSERT_GT(v, 0.0f);
        ASSERT_LT(v, 1024.0f);
    }
}

}  // namespace
