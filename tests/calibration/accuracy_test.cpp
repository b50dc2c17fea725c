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
// the largest error at most 0.05% of the range, over the calibrated width;
// a lying cylinder's radius and axis within 30 um; gauge-block steps within
// 20 um; and a straight-line scale, the best one for the same planes, off by
// millimetres (what the calibration is for).
TEST_F(Accuracy, Measurements) {
    const calsim::Figures f = calsim::measure(calibration_);
    for (size_t i = 0; i < f.planes.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "plane at " << f.planeHeights[i] << " mm");
        EXPECT_GT(f.planes[i].points, 2000);
        EXPECT_LE(f.planes[i].rms, 0.0002 * kRange);
        EXPECT_LE(f.planes[i].max, 0.0005 * kRange);
    }
    EXPECT_LE(std::fabs(f.cylinderRadius), 0.030);
    EXPECT_LE(std::fabs(f.cylinderX), 0.030);
    EXPECT_LE(std::fabs(f.cylinderZ), 0.030);
    ASSERT_EQ(f.stepErrors.size(), 5u);
    for (double e : f.stepErrors) EXPECT_LE(std::fabs(e), 0.020);
    EXPECT_GT(f.line.max, 0.02 * kRange);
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

// Sensors mounted mirrored, in columns, in positions or both: the model
// takes the mirror in, and heights still grow away from the base.
TEST(AccuracyMirrored, PlanesMeasureAsWithoutTheMirror) {
    for (const char* mirror : {"1", "2", "3"}) {
        SCOPED_TRACE(testing::Message() << "Sim.Mirror=" << mirror);
        calsim::Camera camera(calsim::cameraName(std::string("Sim.Mirror=") + mirror));
        vm3dcal_calibration c = calsim::calibrate(camera, calsim::poseHeights(), calsim::kPitch, calsim::kDepth);
        calsim::Camera plane(
            calsim::cameraName(std::string("Sim.Mirror=") + mirror + ";Sim.Scene=plane;Sim.StageHeight=25"));
        const calsim::Mapped m = calsim::map(c, plane.profile());
        const calsim::PlaneError e = calsim::planeError(m.x, m.z, 25.0);
        EXPECT_GT(e.points, 2000);
        EXPECT_LE(e.rms, 0.0002 * kRange);
        EXPECT_LE(e.max, 0.0005 * kRange);
        vm3dcal_calibration_release(c, nullptr);
    }
}

}  // namespace
