// A calibration as the library holds it: the model, what the fit found and
// reports, what it was made for, and the window applied for mapping.
#ifndef VM3DCAL_CALIBRATION_HPP
#define VM3DCAL_CALIBRATION_HPP

#include <string>
#include <vector>

#include "Model.hpp"
#include "vm3dcal.h"

namespace vm3dcal {

// The most profile points, and the largest window coordinate, a
// calibration holds; its file refuses more.
constexpr int kMaxPoints = 1 << 20;

struct Window {
    int x = 0, y = 0, width = 1, sensorWidth = 1;
    std::string camera;  // model name, e.g. "RX73"

    static Window from(const vm3dcal_window& record);
    // Throws Error (VM3DCAL_ERR_ARGUMENT) for a window no camera has, which
    // a calibration file could not hold.
    void check() const;
    vm3dcal_window record() const;
};

struct Residuals {
    double rmsMm = 0.0, maxMm = 0.0, rmsPx = 0.0, maxPx = 0.0;
    int features = 0;
};

// What the model was fitted to, so that mapping stays inside it.
struct Coverage {
    int pointFirst = 0, pointLast = 0;  // profile points, calibrated window
    double vMin = 0.0, vMax = 0.0;      // positions, pixels
    double zMin = 0.0, zMax = 0.0;      // heights, mm
    double xMin = 0.0, xMax = 0.0;      // X of the features, mm
};

struct Target {
    double pitch = 0.0, depth = 0.0;
    std::vector<double> heights;  // one per pose
};

// Mapping accepts heights this share of the covered span beyond either end,
// so that a surface at the lowest or highest pose does not lose half its
// points to noise.
constexpr double kHeightMargin = 0.01;

class Calibration {
public:
    Model model;
    Coverage coverage;
    Target target;
    Residuals residuals;
    Window window;
    int points = 1;  // profile points of the calibrated window
    std::string time;
    std::vector<vm3dcal_feature> features;  // from a fit only

    // Whether the model maps the covered region one to one.
    bool oneToOne() const;
    // Rebuilds the map from the model, the coverage and the applied window.
    void prepare();
    // Checks a window and applies it; throws Error (VM3DCAL_ERR_WINDOW).
    void applyWindow(const Window& applied);
    const MapKernel& kernel() const { return kernel_; }
    vm3dcal_report report() const;

private:
    MapKernel kernel_{};
    double pointShift_ = 0.0, positionShift_ = 0.0;
};

}  // namespace vm3dcal

#endif
