/*
 * Calibrates a simulated camera and measures how well the result reproduces known shapes. A Camera
 * is opened from a settings string and grabs from then on; the stage is moved first and a profile
 * taken after it. calibrate turns such profiles at known heights into a calibration handle, and
 * measure maps fresh profiles of a plane, a cylinder and a row of steps through it and compares
 * them with the simulated geometry. Failures of opening, moving, grabbing, fitting and mapping
 * surface as std::runtime_error. The evaluation helpers leave out points without a usable value.
 */
#include "calibration_sim.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <Eigen/Dense>

namespace calsim {

namespace {

// Being noreturn, it can end a failure branch without a return statement after it. The message is
// copied into the exception, so err may go out of scope.
[[noreturn]] void failed(const std::string& what, const vm3dcam_error& err) {
    throw std::runtime_error(what + ": " + err.error.message);
}

}  // namespace

// The caller's settings come last on purpose: measure passes Sim.Scene=plane after the default
// sawtooth and relies on the later entry winning.
std::string cameraName(const std::string& settings) {
    return "sim:CameraName=RX73 calibration;Window.W=2048;Window.H=10;PeakDetector.Mode=2;"
           "PeakDetector.NrOfPeaks=1;AcquisitionFrameRate=10000;Sim.Scene=sawtooth;Sim.Pitch=8;Sim.Depth=4;" +
           settings;
}

// The heights used for fitting. measure takes others, such as 6.5 between two of them and 63
// beyond the last, so its figures do not just repeat the fitted points.
const std::vector<double>& poseHeights() {
    static const std::vector<double> heights = {0.0, 12.0, 24.0, 36.0, 48.0, 60.0};
    return heights;
}

Camera::Camera(const std::string& name) {
    vm3dcam_error err;
    if (vm3dcam_camera_new_gige(name.c_str(), &camera_, &err)) failed("cannot open " + name, err);
    points_ = vm3dcam_camera_get_profile_length(camera_, &err);
    if (err.failed || vm3dcam_camera_grab(camera_, &err)) {
        // A constructor that throws gets no destructor call, so the handle is released here.
        // Passing no error record keeps the text in err for the exception.
        vm3dcam_camera_release(camera_, nullptr);
        failed("cannot start " + name, err);
    }
}

// Grabbing is stopped before the handle goes. Errors are not collected, since a destructor should
// not throw.
Camera::~Camera() {
    vm3dcam_camera_freeze(camera_, nullptr);
    vm3dcam_camera_release(camera_, nullptr);
}

void Camera::setStage(double height) {
    vm3dcam_error err;
    if (vm3dcam_camera_set_property_f(camera_, "Sim.StageHeight", static_cast<float>(height), &err))
        failed("cannot move the stage", err);
}

std::vector<float> Camera::profile() {
    vm3dcam_error err;
    std::vector<float> out(static_cast<size_t>(points_));
    // If the wait fails, the short circuit skips the fetch and err still describes the wait.
    if (vm3dcam_camera_wait(camera_, 5000, &err) ||
        vm3dcam_camera_get_profile(camera_, out.data(), points_, 0, 0, &err))
        failed("cannot take a profile", err);
    return out;
}

vm3dcal_window Camera::window() {
    vm3dcal_window w;
    // Zeroed first, so a field that is not set below reaches the fit as 0 rather than as stack
    // contents.
    std::memset(&w, 0, sizeof w);
    vm3dcam_error err;
    vm3dcam_camera_get_property_i(camera_, "Window.X", &w.x, &err);
    vm3dcam_camera_get_property_i(camera_, "Window.Y", &w.y, &err);
    vm3dcam_camera_get_property_i(camera_, "Window.W", &w.width, &err);
    vm3dcam_camera_get_property_i(camera_, "SensorWidth", &w.sensor_width, &err);
    std::strcpy(w.camera_model, "RX73");
    return w;
}

// Moves the stage and takes one profile per height, so entry k of both lists belongs together. The
// returned handle passes to the caller; nothing here releases it.
vm3dcal_calibration calibrate(Camera& camera, const std::vector<double>& heights, double pitch, double depth) {
    std::vector<std::vector<float>> profiles;
    for (double h : heights) {
        camera.setStage(h);
        profiles.push_back(camera.profile());
    }
    std::vector<const float*> pointers;
    // These pointers borrow the buffers in profiles, which must stay alive and unchanged until the
    // fit returns.
    for (const auto& p : profiles) pointers.push_back(p.data());
    const vm3dcal_window window = camera.window();
    vm3dcal_calibration calibration = nullptr;
    vm3dcal_error err;
    if (vm3dcal_calibration_fit(pitch, depth, static_cast<int>(heights.size()), heights.data(), pointers.data(),
                                camera.points(), &window, &calibration, &err))
        throw std::runtime_error(std::string("the fit failed: ") + err.message);
    return calibration;
}

// Deviation of mapped points from a level plane; x only helps to decide whether a point is valid.
// Deviations of 3 and -4 give max 4 and rms 3.54. Without valid points the rms is 0, so points
// tells that apart from a perfect plane.
PlaneError planeError(const std::vector<float>& x, const std::vector<float>& z, double height) {
    PlaneError e;
    double squares = 0.0;
    for (size_t i = 0; i < z.size(); ++i) {
        if (!std::isfinite(x[i]) || !std::isfinite(z[i])) continue;
        const double d = z[i] - height;
        squares += d * d;
        e.max = std::max(e.max, std::fabs(d));
        ++e.points;
    }
    e.rms = e.points ? std::sqrt(squares / e.points) : 0.0;
    return e;
}

Circle fitCircle(const std::vector<float>& x, const std::vector<float>& z, double centreX, double halfWidth) {
    std::vector<double> xs, zs;
    for (size_t i = 0; i < x.size(); ++i)
        if (std::isfinite(x[i]) && std::isfinite(z[i]) && std::fabs(x[i] - centreX) <= halfWidth) {
            xs.push_back(x[i]);
            zs.push_back(z[i]);
        }
    Circle c;
    const int n = static_cast<int>(xs.size());
    // Three unknowns need at least three points; with fewer, the default Circle is returned.
    if (n < 3) return c;
    // Algebraic fit x^2 + z^2 + D x + E z + F = 0, then Gauss-Newton on the
    // geometric distances, which the algebraic fit biases.
    Eigen::MatrixXd a(n, 3);
    Eigen::VectorXd b(n);
    for (int i = 0; i < n; ++i) {
        a.row(i) << xs[i], zs[i], 1.0;
        b[i] = -(xs[i] * xs[i] + zs[i] * zs[i]);
    }
    const Eigen::Vector3d d = a.colPivHouseholderQr().solve(b);
    // Comparing coefficients gives D = -2 x, E = -2 z and F = x^2 + z^2 - r^2. A circle at (3, 4)
    // with radius 5 has D = -6, E = -8 and F = 0, which leads back to 3, 4 and 5.
    c.x = -d[0] / 2;
    c.z = -d[1] / 2;
    c.radius = std::sqrt(c.x * c.x + c.z * c.z - d[2]);
    for (int iteration = 0; iteration < 20; ++iteration) {
        Eigen::MatrixXd j(n, 3);
        Eigen::VectorXd r(n);
        for (int i = 0; i < n; ++i) {
            const double dx = xs[i] - c.x, dz = zs[i] - c.z;
            const double dist = std::hypot(dx, dz);
            r[i] = dist - c.radius;
            // Derivatives of the residual dist - radius with respect to centre x, centre z and
            // radius, in the order in which step is applied.
            j.row(i) << -dx / dist, -dz / dist, -1.0;
        }
        const Eigen::Vector3d step = j.colPivHouseholderQr().solve(-r);
        c.x += step[0];
        c.z += step[1];
        c.radius += step[2];
        c.rms = std::sqrt(r.squaredNorm() / n);
        if (step.norm() < 1e-12) break;
    }
    return c;
}

// Both limits are inclusive. An interval without valid points gives NaN, which cannot be mistaken
// for a level of 0.
double meanZ(const std::vector<float>& x, const std::vector<float>& z, double from, double to) {
    double sum = 0.0;
    int n = 0;
    for (size_t i = 0; i < x.size(); ++i)
        if (std::isfinite(x[i]) && std::isfinite(z[i]) && x[i] >= from && x[i] <= to) {
            sum += z[i];
            ++n;
        }
    return n ? sum / n : std::nan("");
}

// Least squares line height = a + b * p over all profiles, where p <= 0 counts as no peak. The
// points (100, 0) and (200, 12) give det 10000, b = 0.12 and a = -12.
LineScale lineScale(const std::vector<std::vector<float>>& profiles, const std::vector<double>& heights) {
    double s1 = 0, sp = 0, spp = 0, sz = 0, spz = 0;
    for (size_t k = 0; k < profiles.size(); ++k)
        for (float p : profiles[k])
            if (p > 0.0f) {
                s1 += 1;
                sp += p;
                spp += double(p) * p;
                sz += heights[k];
                spz += p * heights[k];
            }
    LineScale line;
    const double det = s1 * spp - sp * sp;
    // Zero when there are no points or when all p are equal; no slope can be determined then.
    if (det == 0.0) return line;
    line.b = (s1 * spz - sp * sz) / det;
    line.a = (sz - line.b * sp) / s1;
    double squares = 0.0;
    for (size_t k = 0; k < profiles.size(); ++k)
        for (float p : profiles[k])
            if (p > 0.0f) {
                const double e = line.a + line.b * p - heights[k];
                squares += e * e;
                line.max = std::max(line.max, std::fabs(e));
            }
    line.rms = std::sqrt(squares / s1);
    return line;
}

Mapped map(vm3dcal_calibration calibration, const std::vector<float>& profile) {
    Mapped m;
    m.x.resize(profile.size());
    m.z.resize(profile.size());
    vm3dcal_error err;
    if (vm3dcal_calibration_map_profile(calibration, 0, profile.size(), profile.data(), m.x.data(), m.z.data(), &err))
        throw std::runtime_error(std::string("cannot map: ") + err.message);
    return m;
}

Figures measure(vm3dcal_calibration calibration) {
    Figures f;
    f.planeHeights = {1.0, 6.5, 17.0, 29.3, 41.8, 55.5, 63.0};
    std::vector<std::vector<float>> profiles;
    {
        // The block closes this camera before the next one is opened.
        Camera plane(cameraName("Sim.Scene=plane"));
        for (double h : f.planeHeights) {
            plane.setStage(h);
            profiles.push_back(plane.profile());
            const Mapped m = map(calibration, profiles.back());
            f.planes.push_back(planeError(m.x, m.z, h));
            f.planeRms = std::max(f.planeRms, f.planes.back().rms);
            f.planeMax = std::max(f.planeMax, f.planes.back().max);
        }
    }
    // Works on the raw profiles without the calibration, giving a plain straight-line scale to
    // compare the plane figures with.
    f.line = lineScale(profiles, f.planeHeights);
    {
        char settings[160];
        std::snprintf(settings, sizeof settings, "Sim.Scene=cylinder;Sim.Radius=%g;Sim.ObjectX=%g;Sim.StageHeight=%g",
                      kCylinderRadius, kCylinderX, kCylinderStage);
        Camera cylinder(cameraName(settings));
        const Mapped m = map(calibration, cylinder.profile());
        // The upper part, away from where the laser grazes the sides.
        const Circle c = fitCircle(m.x, m.z, kCylinderX, 0.8 * kCylinderRadius);
        f.cylinderRadius = c.radius - kCylinderRadius;
        f.cylinderX = c.x - kCylinderX;
        // The cylinder lies on the stage, so its axis is expected one radius above it.
        f.cylinderZ = c.z - (kCylinderStage + kCylinderRadius);
    }
    {
        char settings[160];
        std::snprintf(settings, sizeof settings, "Sim.Scene=steps;Sim.StepHeight=%g;Sim.StepWidth=%g;Sim.StageHeight=%g",
                      kStepHeight, kStepWidth, kStepStage);
        Camera steps(cameraName(settings));
        const Mapped m = map(calibration, steps.profile());
        // Plateau means away from the edges: the stage left of the blocks, then each block.
        double previous = meanZ(m.x, m.z, -2 * kStepWidth - 8.0, -2 * kStepWidth - 2.0);
        // The first entry is an absolute height error; the later ones compare each block with its
        // predecessor, so an offset common to all levels cancels out there.
        f.stepErrors.push_back(previous - kStepStage);
        for (int k = 0; k < 4; ++k) {
            // The blocks start at -2, -1, 0 and 1 step widths; 2.0 is trimmed at both ends of
            // each.
            const double from = (k - 2) * kStepWidth;
            const double level = meanZ(m.x, m.z, from + 2.0, from + kStepWidth - 2.0);
            f.stepErrors.push_back(level - previous - kStepHeight);
            previous = level;
        }
        for (double e : f.stepErrors) f.stepWorst = std::max(f.stepWorst, std::fabs(e));
    }
    return f;
}

}  // namespace calsim
