// Profiles of known truth for the calibration's unit tests: a pinhole
// camera in the library's own model terms, and the profile it sees of a
// sawtooth (or a plane) at a height, found by searching each profile
// point's line of sight.
#ifndef TESTS_CALIBRATION_SYNTHETIC_HPP
#define TESTS_CALIBRATION_SYNTHETIC_HPP

#include <functional>
#include <vector>

#include "Model.hpp"

namespace synthetic {

struct Camera {
    double angle = 30.0;      // degrees between laser and line of sight
    double standOff = 220.0;  // mm, to the point 32 mm above the base
    double focal = 4545.45;   // px
    double cu = 1047.5, cv = 494.75;
    double k1 = -0.15, k2 = 0.3;  // in focal lengths
    bool mirrorPoints = false;
};

// The camera as a calibration model (distortion radius 1024 px).
vm3dcal::Model model(const Camera& camera);

using Surface = std::function<double(double X)>;
Surface sawtooth(double height, double pitch, double depth, double valleyX = 0.0);
Surface plane(double height);

// Positions of profile points 0 .. points-1 (0 where nothing is seen), with
// Gaussian noise of `noise` px from `seed`.
std::vector<float> profile(const vm3dcal::Model& truth, const Surface& surface, int points, double noise = 0.0,
                           unsigned seed = 1);

}  // namespace synthetic

#endif
