// A calibration from sensor units to millimetres (libvm3dcal), held by one
// owned handle; every failure of the library becomes a KitError with its
// code and message. Also the sawtooth target as users name it, and the
// window a camera's profiles come from.
//
//     vm3d::Calibration cal = vm3d::Calibration::load("rx73.cal.json");
//     cal.applyCameraWindow(camera);   // the camera's present window
//     cal.mapProfile(0, n, positions, x, z);
#ifndef VM3D_CALIBRATION_CALIBRATION_HPP
#define VM3D_CALIBRATION_CALIBRATION_HPP

#include <string>
#include <vector>

#include "vm3dcal.h"

namespace vm3d {

class Camera;

struct SawtoothTarget {
    double pitch = 0.0;  // valley to valley, mm
    double depth = 0.0;  // valley to tip, mm
};

// "sawtooth:P,D" with P and D finite and above 0; anything else throws
// ToolError naming what is wrong (the target is input, not syntax).
SawtoothTarget parseTarget(const std::string& text);

// A height of the target's valleys in mm: finite and 0 or more; `what`
// names it in the ToolError otherwise.
double parseHeight(const std::string& text, const std::string& what);

// The window the camera's profiles come from ("Window.X", "Window.Y",
// "Window.W", "SensorWidth" and the model's name), for a calibration made
// with it. A recording (file:) has no window features: it is taken as an
// RX71 sensor as wide as its grey image.
vm3dcal_window cameraWindow(Camera& camera);

class Calibration {
public:
    Calibration() = default;
    ~Calibration();
    Calibration(Calibration&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    Calibration& operator=(Calibration&& other) noexcept;
    Calibration(const Calibration&) = delete;
    Calibration& operator=(const Calibration&) = delete;

    // `path` names the file in the message of a file that is not one.
    static Calibration load(const std::string& path);
    // One profile per pose (`points` positions each, 0 for no peak); a null
    // window records an unknown camera.
    static Calibration fit(const SawtoothTarget& target, const std::vector<double>& heights,
                           const std::vector<std::vector<float>>& profiles, const vm3dcal_window* window);

    // Atomic: a failure leaves what was at `path`.
    void save(const std::string& path) const;
    vm3dcal_report report() const;
    // Those of a fit; a loaded calibration has none.
    std::vector<vm3dcal_feature> features() const;

    // Maps profiles of this window from now on; refused (KitError,
    // VM3DCAL_ERR_WINDOW) unless the library accepts it.
    void setWindow(const vm3dcal_window& window);
    // The camera's present window (see calibration/window.hpp): a
    // calibration that names no camera (made from images without one) is
    // refused for every camera, a recording takes the calibrated window.
    void applyCameraWindow(Camera& camera);
    // Profile points a profile must have for this calibration as made:
    // "Window.W" of an RX72, RX73 or unknown camera; an RX71's lines are not
    // recorded, so 0 (any, as long as it reaches the covered points).
    int profilePoints() const;
    // Refuses (ToolError) profiles of `points` points from `source` that
    // this calibration, in its calibrated window, cannot map.
    void checkProfileLength(int points, const std::string& source) const;

    void mapProfile(int firstPoint, size_t n, const float* positions, float* x, float* z) const;
    void map(size_t n, const float* points, const float* positions, float* x, float* z) const;

    vm3dcal_calibration handle() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    explicit Calibration(vm3dcal_calibration handle) : handle_(handle) {}
    vm3dcal_calibration handle_ = nullptr;
};

// The lines `vm3d calibrate` prints: residuals, range covered, target.
std::string describeReport(const vm3dcal_report& report);

}  // namespace vm3d

#endif
