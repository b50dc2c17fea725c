#include "SimOptics.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <mutex>

#include "driver.h"

namespace acquire::gige::sim {

namespace {

constexpr double kPi = 3.14159265358979323846;

// The GigE test camera shares this file, without the driver's own helpers.
[[noreturn]] void refuseOptics(const std::string& message) { throw Failure{TEV3D_ERR_GENERAL, message}; }

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}
// Positions are sent as v / 64 in 16 bits: 0 is no peak, and 1024 does not fit.
constexpr double kLargestPosition = 1023.984375;

struct Vec {
    double x, y, z;
};
Vec operator+(Vec a, Vec b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec operator*(double s, Vec a) { return {s * a.x, s * a.y, s * a.z}; }

// World: the laser plane is y = 0, X across it, Z up from the stage's base.
// The camera looks down at the point (0, 0, kAxisHeight) from the side, its
// line of sight tilted by the triangulation angle from the laser's.
class Camera {
public:
    Camera(const Optics& o, const Sensor& s) : optics_(o), sensor_(s) {
        focal_ = o.focalLength / (o.pixelSize * 1e-3);
        a0_ = s.points / 2.0 + o.principalPoint;
        b0_ = s.positions / 2.0 + o.principalPosition;
        const double angle = o.angle * kPi / 180.0;
        forward_ = {0.0, std::sin(angle), -std::cos(angle)};
        alongPoints_ = {1.0, 0.0, 0.0};
        // Right-handed, and a higher object at a smaller position.
        alongPositions_ = {0.0, -std::cos(angle), -std::sin(angle)};
        centre_ = {0.0, -o.standOff * std::sin(angle), kAxisHeight + o.standOff * std::cos(angle)};
    }

    // Radial slope of the distortion at r (in focal lengths).
    double slope(double r) const {
        const double r2 = r * r;
        return 1.0 + r2 * (3.0 * optics_.k1 + 5.0 * optics_.k2 * r2);
    }
    // r of the sensor's corner farthest from the principal point.
    double farthest() const {
        const double da = std::max(std::fabs(a0_), std::fabs(sensor_.points - a0_));
        const double db = std::max(std::fabs(b0_), std::fabs(sensor_.positions - b0_));
        return std::hypot(da, db) / focal_;
    }

    // The laser-plane point seen at sensor point (a, b); false when the line
    // of sight does not reach the plane in front of the camera.
    bool world(double a, double b, double& X, double& Z) const {
        if (optics_.mirror & 1) a = sensor_.points - 1 - a;
        if (optics_.mirror & 2) b = sensor_.positions - 1 - b;
        const double xa = (a - a0_) / focal_, xb = (b - b0_) / focal_;
        const double r2 = xa * xa + xb * xb;
        const double g = 1.0 + r2 * (optics_.k1 + r2 * optics_.k2);
        const Vec ray = forward_ + (g * xa) * alongPoints_ + (g * xb) * alongPositions_;
        if (!(ray.y > 0.0)) return false;
        const double distance = -centre_.y / ray.y;
        X = centre_.x + distance * ray.x;
        Z = centre_.z + distance * ray.z;
        return true;
    }

private:
    Optics optics_;
    Sensor sensor_;
    double focal_, a0_, b0_;
    Vec forward_, alongPoints_, alongPositions_, centre_;
};

// The top of what lies on the stage at X.
double surface(const Optics& o, double X) {
    const double base = o.stageHeight;
    switch (o.scene) {
        case Scene::Sawtooth: {
            const double f = (X - o.targetX) / o.pitch - std::floor((X - o.targetX) / o.pitch);
            return base + o.depth * (1.0 - std::fabs(2.0 * f - 1.0));
        }
        case Scene::Cylinder: {
            // Lying along the scan on the stage; the laser sees its upper half.
            const double d = X - o.objectX;
            if (std::fabs(d) >= o.radius) return base;
            return base + o.radius + std::sqrt(o.radius * o.radius - d * d);
        }
        case Scene::Steps: {
            // Four gauge blocks side by side, one to four steps high.
            const double k = std::floor((X - o.objectX) / o.stepWidth + 2.0);
            if (k < 0.0 || k > 3.0) return base;
            return base + (k + 1.0) * o.stepHeight;
        }
        case Scene::Plane:
        case Scene::Builtin: break;
    }
    return base;
}

// Where the line of sight of profile point `a` meets the surface: the
// sensor position b at which the plane point seen lies on the surface,
// the highest such point where several are seen.
double positionAt(const Camera& camera, const Optics& o, const Sensor& s, double a) {
    // Height of the seen plane point above the surface (NaN where nothing
    // is seen), and the point's own height.
    struct Sample {
        double gap, z;
    };
    auto sample = [&](double b) {
        double X, Z;
        if (!camera.world(a, b, X, Z)) return Sample{std::nan(""), std::nan("")};
        return Sample{Z - surface(o, X), Z};
    };
    constexpr double kStep = 4.0;
    const double last = s.positions - 1.0;
    double best = 0.0, bestZ = -HUGE_VAL;
    Sample previous = sample(0.0);
    for (double start = 0.0; start < last; start += kStep) {
        const double end = std::min(start + kStep, last);
        const Sample current = sample(end);
        const bool bracketed = std::isfinite(previous.gap) && std::isfinite(current.gap) &&
                               (previous.gap <= 0.0) != (current.gap <= 0.0);
        if (bracketed) {
            double lo = start, hi = end;
            bool loBelow = previous.gap <= 0.0;
            for (int i = 0; i < 60; ++i) {
                const double mid = 0.5 * (lo + hi);
                const Sample m = sample(mid);
                if (!std::isfinite(m.gap)) break;
                if ((m.gap <= 0.0) == loBelow) {
                    lo = mid;
                } else {
                    hi = mid;
                }
            }
            const double found = 0.5 * (lo + hi);
            const Sample f = sample(found);
            if (std::isfinite(f.z) && f.z > bestZ) {
                bestZ = f.z;
                best = found;
            }
        }
        previous = current;
    }
    if (!(bestZ > -HUGE_VAL)) return 0.0;
    const double position = best - s.positionOffset;
    return position > 0.0 && position <= kLargestPosition ? position : 0.0;
}

struct Cached {
    Optics optics;
    Sensor sensor;
    std::shared_ptr<const std::vector<double>> profile;
};

bool sameSensor(const Sensor& a, const Sensor& b) {
    return a.points == b.points && a.positions == b.positions && a.pointOffset == b.pointOffset &&
           a.positionOffset == b.positionOffset && a.windowPoints == b.windowPoints;
}

}  // namespace

bool Optics::sameProfile(const Optics& o) const {
    return scene == o.scene && focalLength == o.focalLength && pixelSize == o.pixelSize &&
           principalPoint == o.principalPoint && principalPosition == o.principalPosition && k1 == o.k1 &&
           k2 == o.k2 && angle == o.angle && standOff == o.standOff && mirror == o.mirror &&
           stageHeight == o.stageHeight && pitch == o.pitch && depth == o.depth && targetX == o.targetX &&
           radius == o.radius && objectX == o.objectX && stepHeight == o.stepHeight && stepWidth == o.stepWidth;
}

Scene sceneNamed(const std::string& name, bool& known) {
    known = true;
    for (Scene s : {Scene::Builtin, Scene::Sawtooth, Scene::Plane, Scene::Cylinder, Scene::Steps})
        if (name == sceneName(s)) return s;
    known = false;
    return Scene::Builtin;
}

const char* sceneName(Scene scene) {
    switch (scene) {
        case Scene::Builtin: return "builtin";
        case Scene::Sawtooth: return "sawtooth";
        case Scene::Plane: return "plane";
        case Scene::Cylinder: return "cylinder";
        case Scene::Steps: return "steps";
    }
    return "builtin";
}

void checkOptics(const Optics& optics, const Sensor& sensor) {
    const Camera camera(optics, sensor);
    // The distortion must map the sensor one to one.
    const double r = camera.farthest();
    for (int i = 0; i <= 200; ++i)
        if (!(camera.slope(r * i / 200.0) > 0.0))
            refuseOptics("Sim.K1 (" + number(optics.k1) + ") and Sim.K2 (" + number(optics.k2) +
                         ") fold the image over inside the sensor");
    double X, Z;
    if (!camera.world(sensor.points / 2.0, sensor.positions / 2.0, X, Z))
        refuseOptics("The simulated camera does not see the laser plane (Sim.Angle " + number(optics.angle) + ")");
}

std::shared_ptr<const std::vector<double>> opticsProfile(const Optics& optics, const Sensor& sensor) {
    // Finding a profile takes a few milliseconds; a scene in millimetres
    // stands still, so frames share it until a setting changes.
    static std::mutex mutex;
    static std::deque<Cached> cache;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const Cached& c : cache)
            if (c.optics.sameProfile(optics) && sameSensor(c.sensor, sensor)) return c.profile;
    }
    const Camera camera(optics, sensor);
    auto profile = std::make_shared<std::vector<double>>(static_cast<size_t>(std::max(0, sensor.windowPoints)));
    for (int i = 0; i < sensor.windowPoints; ++i)
        (*profile)[static_cast<size_t>(i)] = positionAt(camera, optics, sensor, sensor.pointOffset + i);
    std::lock_guard<std::mutex> lock(mutex);
    if (cache.size() >= 4) cache.pop_front();
    cache.push_back(Cached{optics, sensor, profile});
    return profile;
}

}  // namespace acquire::gige::sim
