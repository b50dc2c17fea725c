#include "synthetic.hpp"

#include <cmath>
#include <random>

namespace synthetic {

vm3dcal::Model model(const Camera& c) {
    const double a = c.angle * M_PI / 180.0;
    // World: laser plane y = 0, Z up; the camera looks down at (0, 0, 32)
    // from y < 0. Sensor axes: profile points along X, positions so that a
    // higher point has a smaller position.
    const double centre[3] = {0.0, -c.standOff * std::sin(a), 32.0 + c.standOff * std::cos(a)};
    const double forward[3] = {0.0, std::sin(a), -std::cos(a)};
    const double alongPoints[3] = {c.mirrorPoints ? -1.0 : 1.0, 0.0, 0.0};
    const double alongPositions[3] = {0.0, -std::cos(a), -std::sin(a)};
    // The ray through ideal pixel (x, y) is linear in (x, y, 1).
    double ray[3][3];
    for (int k = 0; k < 3; ++k) {
        ray[k][0] = alongPoints[k] / c.focal;
        ray[k][1] = alongPositions[k] / c.focal;
        ray[k][2] = forward[k] - c.cu * alongPoints[k] / c.focal - c.cv * alongPositions[k] / c.focal;
    }
    vm3dcal::Model m;
    m.cu = c.cu;
    m.cv = c.cv;
    m.radius = 1024.0;
    const double s = m.radius / c.focal;
    m.k1 = c.k1 * s * s;
    m.k2 = c.k2 * s * s * s * s;
    for (int j = 0; j < 3; ++j) {
        // (X, Z) = centre + t ray with t = -centre.y / ray.y.
        m.h[0 + j] = centre[0] * ray[1][j] - centre[1] * ray[0][j];
        m.h[3 + j] = centre[2] * ray[1][j] - centre[1] * ray[2][j];
        m.h[6 + j] = ray[1][j];
    }
    return m;
}

Surface sawtooth(double height, double pitch, double depth, double valleyX) {
    return [=](double X) {
        const double f = (X - valleyX) / pitch - std::floor((X - valleyX) / pitch);
        return height + depth * (1.0 - std::fabs(2.0 * f - 1.0));
    };
}

Surface plane(double height) {
    return [=](double) { return height; };
}

std::vector<float> profile(const vm3dcal::Model& truth, const Surface& surface, int points, double noise,
                           unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<float> out(static_cast<size_t>(points), 0.0f);
    auto gap = [&](double u, double v) {
        double X, Z;
        if (!truth.toWorld(u, v, X, Z)) return std::nan("");
        return Z - surface(X);
    };
    for (int i = 0; i < points; ++i) {
        // The first crossing from the top of the sensor is the highest point.
        double v0 = 0.0, g0 = gap(i, v0);
        for (double v1 = 2.0; v1 < 1024.0; v1 += 2.0) {
            const double g1 = gap(i, v1);
            if (std::isfinite(g0) && std::isfinite(g1) && (g0 > 0) != (g1 > 0)) {
                double lo = v0, hi = v1;
                for (int k = 0; k < 60; ++k) {
                    const double mid = 0.5 * (lo + hi);
                    ((gap(i, mid) > 0) == (g0 > 0) ? lo : hi) = mid;
                }
                out[static_cast<size_t>(i)] = static_cast<float>(0.5 * (lo + hi) + noise * gauss(random));
                break;
            }
            v0 = v1;
            g0 = g1;
        }
    }
    return out;
}

}  // namespace synthetic
