#include "Model.hpp"

#include <cmath>
#include <limits>

namespace vm3dcal {

double Model::factor(double du, double dv) const {
    const double r2 = (du * du + dv * dv) / (radius * radius);
    return 1.0 + r2 * (k1 + r2 * k2);
}

void Model::toIdeal(double u, double v, double& x, double& y) const {
    const double du = u - cu, dv = v - cv;
    const double g = factor(du, dv);
    x = cu + g * du;
    y = cv + g * dv;
}

bool Model::fromIdeal(double x, double y, double& u, double& v) const {
    // Along the ray from the centre only the radius changes: solve
    // rho (1 + k1 rho^2 + k2 rho^4) = target for rho by Newton's method,
    // on the branch that starts at the centre (where the slope is 1).
    const double dx = x - cu, dy = y - cv;
    const double target = std::sqrt(dx * dx + dy * dy) / radius;
    if (target == 0.0) {
        u = cu;
        v = cv;
        return true;
    }
    double rho = target;
    for (int i = 0; i < 50; ++i) {
        const double r2 = rho * rho;
        const double value = rho * (1.0 + r2 * (k1 + r2 * k2)) - target;
        const double slope = 1.0 + r2 * (3.0 * k1 + 5.0 * k2 * r2);
        if (!(slope > 0.0)) return false;
        const double step = value / slope;
        rho -= step;
        if (!(rho > 0.0)) return false;
        if (std::fabs(step) <= 1e-15 * rho) break;
    }
    const double r2 = rho * rho;
    if (!(1.0 + r2 * (3.0 * k1 + 5.0 * k2 * r2) > 0.0)) return false;
    if (std::fabs(rho * (1.0 + r2 * (k1 + r2 * k2)) - target) > 1e-9 * (1.0 + target)) return false;
    const double scale = rho / target;
    u = cu + dx * scale;
    v = cv + dy * scale;
    return true;
}

bool Model::toWorld(double u, double v, double& X, double& Z) const {
    double x, y;
    toIdeal(u, v, x, y);
    const double w = h[6] * x + h[7] * y + h[8];
    if (w == 0.0 || !std::isfinite(w)) return false;
    X = (h[0] * x + h[1] * y + h[2]) / w;
    Z = (h[3] * x + h[4] * y + h[5]) / w;
    return std::isfinite(X) && std::isfinite(Z);
}

bool Model::toSensor(double X, double Z, double& u, double& v) const {
    // The inverse of H by its adjugate; the scale does not matter.
    const double* m = h;
    const double a[9] = {m[4] * m[8] - m[5] * m[7], m[2] * m[7] - m[1] * m[8], m[1] * m[5] - m[2] * m[4],
                         m[5] * m[6] - m[3] * m[8], m[0] * m[8] - m[2] * m[6], m[2] * m[3] - m[0] * m[5],
                         m[3] * m[7] - m[4] * m[6], m[1] * m[6] - m[0] * m[7], m[0] * m[4] - m[1] * m[3]};
    const double w = a[6] * X + a[7] * Z + a[8];
    if (w == 0.0 || !std::isfinite(w)) return false;
    const double x = (a[0] * X + a[1] * Z + a[2]) / w;
    const double y = (a[3] * X + a[4] * Z + a[5]) / w;
    if (!std::isfinite(x) || !std::isfinite(y)) return false;
    return fromIdeal(x, y, u, v);
}

bool oneToOne(const Model& m, double uMin, double uMax, double vMin, double vMax) {
    // The distortion's radial slope is smallest or largest at the
    // rectangle's extremes of r, its W at its corners; a fine grid covers both.
    int sign = 0;
    const int steps = 32;
    for (int i = 0; i <= steps; ++i) {
        for (int j = 0; j <= steps; ++j) {
            const double u = uMin + (uMax - uMin) * i / steps;
            const double v = vMin + (vMax - vMin) * j / steps;
            const double du = u - m.cu, dv = v - m.cv;
            const double r2 = (du * du + dv * dv) / (m.radius * m.radius);
            if (!(1.0 + r2 * (3.0 * m.k1 + 5.0 * m.k2 * r2) > 0.0)) return false;
            double x, y;
            m.toIdeal(u, v, x, y);
            const double w = m.h[6] * x + m.h[7] * y + m.h[8];
            const int s = w > 0 ? 1 : w < 0 ? -1 : 0;
            if (s == 0 || (sign != 0 && s != sign)) return false;
            sign = s;
        }
    }
    return true;
}

MapKernel makeKernel(const Model& model, double uMin, double uMax, double zMin, double zMax) {
    // (X, Z, W) = H (centre + g d, 1) = H T (g d, 1) with T the shift by the
    // centre; scaled so that W = 1 at the centre, which keeps the float
    // coefficients near their own magnitudes.
    const double* m = model.h;
    double t[9];
    for (int r = 0; r < 3; ++r) {
        t[3 * r + 0] = m[3 * r + 0];
        t[3 * r + 1] = m[3 * r + 1];
        t[3 * r + 2] = m[3 * r + 0] * model.cu + m[3 * r + 1] * model.cv + m[3 * r + 2];
    }
    const double w = t[8] != 0.0 ? t[8] : 1.0;
    MapKernel k{};
    for (int i = 0; i < 9; ++i) k.h[i] = static_cast<float>(t[i] / w);
    k.h[8] = 1.0f;
    k.cu = static_cast<float>(model.cu);
    k.cv = static_cast<float>(model.cv);
    k.invRadius2 = static_cast<float>(1.0 / (model.radius * model.radius));
    k.k1 = static_cast<float>(model.k1);
    k.k2 = static_cast<float>(model.k2);
    k.uMin = static_cast<float>(uMin);
    k.uMax = static_cast<float>(uMax);
    k.zMin = static_cast<float>(zMin);
    k.zMax = static_cast<float>(zMax);
    return k;
}

}  // namespace vm3dcal
