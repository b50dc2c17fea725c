// The simulated camera's optics, when a scene in millimetres is chosen: a
// pinhole camera with radial lens distortion looking at the laser plane at
// the triangulation angle, and the objects the laser line falls on. Not the
// default: the built-in scene stays in sensor units.
//
// Distortion is defined in the sensor-to-ideal direction about the
// principal point (ideal = centre + d (1 + k1 r^2 + k2 r^4), r = |d| in
// focal lengths), so that a sensor point's place in the laser plane is
// closed form; profiles are found by searching each profile point's line
// of sight for the surface.
#ifndef ACQUIRE_GIGE_SIM_OPTICS_HPP
#define ACQUIRE_GIGE_SIM_OPTICS_HPP

#include <memory>
#include <string>
#include <vector>

namespace acquire::gige::sim {

enum class Scene { Builtin, Sawtooth, Plane, Cylinder, Steps };

// The optics and the scene, in the units of their settings.
struct Optics {
    Scene scene = Scene::Builtin;
    double focalLength = 25.0;  // mm
    double pixelSize = 5.5;     // um
    double principalPoint = 23.5, principalPosition = -17.25;  // px from the sensor's middle
    double k1 = -0.15, k2 = 0.3;
    double angle = 30.0;     // degrees between the laser and the line of sight
    double standOff = 220.0; // mm from the lens to the laser plane along the line of sight
    int mirror = 0;          // 1: profile points run the other way, 2: positions, 3: both
    double noise = 0.03;     // px, standard deviation per point
    // The stage, and what lies on it.
    double stageHeight = 0.0;                  // mm
    double pitch = 8.0, depth = 4.0;           // sawtooth, mm
    double targetX = 0.0;                      // a valley of the sawtooth, mm
    double radius = 20.0, objectX = 0.0;       // cylinder (axis at objectX), steps (middle), mm
    double stepHeight = 5.0, stepWidth = 16.0; // gauge blocks, mm

    bool optical() const { return scene != Scene::Builtin; }
    bool sameProfile(const Optics& other) const;  // all but the noise
};

// The line of sight meets the laser plane this high above the stage's base.
constexpr double kAxisHeight = 32.0;  // mm

// The sensor as a profile sees it: a profile point runs along `points`
// (columns for RX72 and RX73, lines for RX71), a position along `positions`.
struct Sensor {
    int points = 0, positions = 0;  // sensor size along each
    int pointOffset = 0;            // the window's first profile point on the sensor
    int positionOffset = 0;         // the window's first position on the sensor
    int windowPoints = 0;
};

Scene sceneNamed(const std::string& name, bool& known);
const char* sceneName(Scene scene);

// Throws Failure when the lens distortion folds inside the sensor or the
// camera does not look down at the laser plane.
void checkOptics(const Optics& optics, const Sensor& sensor);

// Positions (pixels in the window, 0 = no peak) of the window's profile
// points without noise; shared, kept for a few recent settings.
std::shared_ptr<const std::vector<double>> opticsProfile(const Optics& optics, const Sensor& sensor);

}  // namespace acquire::gige::sim

#endif
