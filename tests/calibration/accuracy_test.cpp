// Calibration from end to end: the simulated camera (its optics, 0.03 px of
// noise per point) and the sawtooth on its stage at six heights across
// 64 mm, then objects measured in millimetres. The limits are the kit's
// accuracy promise; bench_calibration reports the figures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "calibration_sim.hpp"

namespace {

constexpr double kRange = 64.0;

class Accuracy : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        calsim::Camera camera(calsim::cameraName(""));
        calibration_ = calsim::calibrate(camera, calsim::poseHeights(), calsim::kPitch, calsim::kDepth);
    }
    static void TearDownTestSuite() { vm3dcal_calibration_release(calibration_, nullptr); }
    static vm3dcal_calibration calibration_;
};
vm3dcal_calibration Accuracy::calibration_ = nullptr;

// Flat planes between and beside the poses' heights: RMS at most 0.02% and
// the largest error at most 0.05% of the range, over the calibrated width.
TEST_F(Accuracy, FlatPlanes) {
    calsim::Camera plane(calsim::cameraName("Sim.Scene=plane"));
    for (double height : {1.0, 6.5, 17.0, 29.3, 41.8, 55.5, 63.0}) {
        SCOPED_TRACE(height);
        plane.setStage(height);
        const calsim::Mapped m = calsim::map(calibration_, plane.profile());
        const calsim::PlaneError e = calsim::planeError(m.x, m.z, height);
        EXPECT_GT(e.points, 2000);
        EXPECT_LE(e.rms, 0.0002 * kRange);
        EXPECT_LE(e.max, 0.0005 * kRange);
    }
}

// A lying cylinder: radius and axis within 30 um.
TEST_F(Accuracy, LyingCylinder) {
    const double stage = 10.0, radius = 20.0, axisX = 3.0;
    calsim::Camera camera(calsim::cameraName("Sim.Scene=cylinder;Sim.Radius=20;Sim.ObjectX=3;Sim.StageHeight=10"));
    const calsim::Mapped m = calsim::map(calibration_, camera.profile());
    // The upper part, away from where the laser grazes the sides.
    const calsim::Circle c = calsim::fitCircle(m.x, m.z, axisX, 0.8 * radius);
    EXPECT_NEAR(c.radius, radius, 0.030);
    EXPECT_NEAR(c.x, axisX, 0.030);
    EXPECT_NEAR(c.z, stage + radius, 0.030);
}

// Gauge blocks one to four steps of 5 mm high: each step within 20 um.
TEST_F(Accuracy, GaugeBlockSteps) {
    const double stage = 12.0, step = 5.0, width = 16.0;
    calsim::Camera camera(calsim::cameraName("Sim.Scene=steps;Sim.StageHeight=12"));
    const calsim::Mapped m = calsim::map(calibration_, camera.profile());
    // Plateau means away from the edges; the stage left of the blocks first.
    double previous = calsim::meanZ(m.x, m.z, -2 * width - 8.0, -2 * width - 2.0);
    EXPECT_NEAR(previous, stage, 0.020);
    for (int k = 0; k < 4; ++k) {
        const double from = (k - 2) * width;
        const double level = calsim::meanZ(m.x, m.z, from + 2.0, from + width - 2.0);
        EXPECT_NEAR(level - previous, step, 0.020) << "step " << k + 1;
        EXPECT_NEAR(level, stage + (k + 1) * step, 0.020) << "block " << k + 1;
        previous = level;
    }
}

// The calibrated camera in another window: profiles of a window that
// starts at column 400 measure the same plane as the full window did.
TEST_F(Accuracy, AnotherWindow) {
    calsim::Camera narrow(calsim::cameraName("Sim.Scene=plane;Sim.StageHeight=25;Window.X=400;Window.W=1200"));
    vm3dcal_window w = narrow.window();
    char path[] = "/tmp/vm3dcal_accuracy_XXXXXX";
    close(mkstemp(path));
    vm3dcal_calibration c = nullptr;
    ASSERT_EQ(vm3dcal_calibration_save(calibration_, path, nullptr), VM3DCAL_OK);
    ASSERT_EQ(vm3dcal_calibration_load(path, &c, nullptr), VM3DCAL_OK);
    unlink(path);
    ASSERT_EQ(vm3dcal_calibration_set_window(c, &w, nullptr), VM3DCAL_OK);
    const calsim::Mapped m = calsim::map(c, narrow.profile());
    const calsim::PlaneError e = calsim::planeError(m.x, m.z, 25.0);
    EXPECT_EQ(e.points, 1200);
    EXPECT_LE(e.max, 0.0005 * kRange);
    vm3dcal_calibration_release(c, nullptr);
}

// A straight-line scale, fitted as well as it can be to the same planes,
// is off by millimetres: what the calibration is for.
TEST_F(Accuracy, AStraightLineScaleIsFarOff) {
    calsim::Camera plane(calsim::cameraName("Sim.Scene=plane"));
    std::vector<std::vector<float>> profiles;
    const std::vector<double> heights = {1.0, 12.0, 23.0, 34.0, 45.0, 56.0, 63.0};
    for (double h : heights) {
        plane.setStage(h);
        profiles.push_back(plane.profile());
    }
    const calsim::LineScale line = calsim::lineScale(profiles, heights);
    EXPECT_GT(line.max, 0.02 * kRange);
}

}  // namespace
