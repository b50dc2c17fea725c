// The calibration model: a sensor point (profile point u, position v) to a
// point (X, Z) of the laser plane in millimetres.
//
// Radial distortion is defined in the sensor-to-ideal direction,
//     d = (u, v) - centre,  r^2 = |d|^2 / radius^2,  ideal = centre + d (1 + k1 r^2 + k2 r^4),
// so that mapping is closed form; a plane-to-plane projective map then
// carries the ideal point into the laser plane, (X, Z, W) = H (ideal, 1). A
// pinhole camera viewing the plane at any angle, with either sensor axis
// mirrored, is such a map.
#ifndef VM3DCAL_MODEL_HPP
#define VM3DCAL_MODEL_HPP

#include <cstddef>

namespace vm3dcal {

constexpr const char* kModelName = "plane-projective-radial2";

struct Model {
    double cu = 0.0, cv = 0.0;  // distortion centre, pixels
    double radius = 1000.0;     // pixels; the unit of r in k1 and k2
    double k1 = 0.0, k2 = 0.0;
    double h[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // row-major

    // The distortion factor 1 + k1 r^2 + k2 r^4 at d = (du, dv).
    double factor(double du, double dv) const;
    void toIdeal(double u, double v, double& x, double& y) const;
    // The sensor point whose ideal point is (x, y); false where the
    // distortion cannot be inverted (beyond its fold).
    bool fromIdeal(double x, double y, double& u, double& v) const;
    // False where the projective map sends the point to infinity.
    bool toWorld(double u, double v, double& X, double& Z) const;
    bool toSensor(double X, double Z, double& u, double& v) const;
};

// Whether the model maps the sensor rectangle one to one: the distortion
// does not fold and the projective map sends no point to infinity.
bool oneToOne(const Model& model, double uMin, double uMax, double vMin, double vMax);

// What the fast map needs, in floats and relative to the distortion centre.
struct MapKernel {
    float cu, cv;
    float invRadius2, k1, k2;
    float h[9];             // the projective map of the centred ideal point, h[8] == 1
    float uMin, uMax;       // points covered
    float zMin, zMax;       // heights accepted
    float pointShift = 0.0f, positionShift = 0.0f;  // window applied
};

MapKernel makeKernel(const Model& model, double uMin, double uMax, double zMin, double zMax);

// x[i], z[i] for point (points ? points[i] : first + i, positions[i]); NaN
// outside what the kernel accepts. Fastest kernel of this CPU.
void mapPoints(const MapKernel& kernel, size_t n, const float* points, float first,
               const float* positions, float* x, float* z);

// The portable loop the fast kernels must agree with (tests).
void mapPointsPortable(const MapKernel& kernel, size_t n, const float* points, float first,
                       const float* positions, float* x, float* z);

}  // namespace vm3dcal

#endif
