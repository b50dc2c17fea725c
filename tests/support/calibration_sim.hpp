// Calibration from end to end through the simulated camera: profiles of
// the sawtooth target at stage heights, and measurements of planes, a
// lying cylinder and gauge blocks with the result. Shared by the accuracy
// tests and the accuracy benchmark, so both measure the same way.
#ifndef TESTS_SUPPORT_CALIBRATION_SIM_HPP
#define TESTS_SUPPORT_CALIBRATION_SIM_HPP

#include <string>
#include <vector>

#include "vm3dcal.h"
#include "vm3dcam.h"

namespace calsim {

// The simulated RX73 of the accuracy work: 2048 columns, peak data only.
// `settings` adds or overrides ';'-separated simulator settings.
std::string cameraName(const std::string& settings);

// Target and poses of the accuracy work: pitch 8 mm, depth 4 mm, six stage
// heights from 0 to 60 mm, so that the poses cover 64 mm.
constexpr double kPitch = 8.0;
constexpr double kDepth = 4.0;
const std::vector<double>& poseHeights();

// A simulated camera held open; throws std::runtime_error on any failure.
class Camera {
public:
    explicit Camera(const std::string& name);
    ~Camera();
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    int points() const { return points_; }
    vm3dcam_camera handle() const { return camera_; }
    void setStage(double height);
    // One frame's profile (0: no peak).
    std::vector<float> profile();
    // The window the profiles come from, as the calibration records it.
    vm3dcal_window window();

private:
    vm3dcam_camera camera_ = nullptr;
    int points_ = 0;
};

// A fit from one profile per pose; throws std::runtime_error with the
// library's message when the fit fails.
vm3dcal_calibration calibrate(Camera& camera, const std::vector<double>& heights, double pitch, double depth);

// Z error of the points of a flat surface at `height`, in mm.
struct PlaneError {
    double rms = 0.0, max = 0.0;
    int points = 0;
};
PlaneError planeError(const std::vector<float>& x, const std::vector<float>& z, double height);

// A circle fitted to the points whose X lies within `halfWidth` of `centreX`.
struct Circle {
    double x = 0.0, z = 0.0, radius = 0.0;
    double rms = 0.0;  // of the points' distances from the circle
};
Circle fitCircle(const std::vector<float>& x, const std::vector<float>& z, double centreX, double halfWidth);

// Mean Z of the points with X in [from, to].
double meanZ(const std::vector<float>& x, const std::vector<float>& z, double from, double to);

// The best straight-line scale Z = a + b position over all points of the
// given profiles of planes at known heights, and its error there, in mm.
struct LineScale {
    double a = 0.0, b = 0.0;
    double rms = 0.0, max = 0.0;
};
LineScale lineScale(const std::vector<std::vector<float>>& profiles, const std::vector<double>& heights);

// Mapped profile.
struct Mapped {
    std::vector<float> x, z;
};
Mapped map(vm3dcal_calibration calibration, const std::vector<float>& profile);

// The accuracy work's measurements with a calibration, in mm: flat planes
// at heights between and beside the poses', a lying cylinder (radius 20 mm,
// axis 3 mm from X = 0, on the stage at 10 mm), gauge blocks of four 5 mm
// steps on the stage at 12 mm, and the best straight-line scale fitted to
// the same planes.
struct Figures {
    std::vector<double> planeHeights;
    std::vector<PlaneError> planes;
    double planeRms = 0.0, planeMax = 0.0;  // the worst plane's
    double cylinderRadius = 0.0, cylinderX = 0.0, cylinderZ = 0.0;  // errors
    std::vector<double> stepErrors;  // of each step's height, and of the stage
    double stepWorst = 0.0;
    LineScale line;
};
constexpr double kCylinderStage = 10.0, kCylinderRadius = 20.0, kCylinderX = 3.0;
constexpr double kStepStage = 12.0, kStepHeight = 5.0, kStepWidth = 16.0;
Figures measure(vm3dcal_calibration calibration);

}  // namespace calsim

#endif
