// The fit of a calibration to profiles of a sawtooth target at known
// heights.
#ifndef VM3DCAL_FIT_HPP
#define VM3DCAL_FIT_HPP

#include <memory>
#include <vector>

#include "Calibration.hpp"

namespace vm3dcal {

struct Pose {
    double height = 0.0;
    const float* positions = nullptr;  // `points` of them
};

// Throws Error: VM3DCAL_ERR_ARGUMENT, VM3DCAL_ERR_TARGET or VM3DCAL_ERR_FIT.
std::unique_ptr<Calibration> fit(double pitch, double depth, const std::vector<Pose>& poses, int points,
                                 const Window& window);

}  // namespace vm3dcal

#endif
