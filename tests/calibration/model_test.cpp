// The model and the fast map: forward and inverse agree, the float kernels
// agree with the model and with each other, and NaN marks exactly the
// points outside what a calibration covers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "MapKernels.hpp"
#include "Model.hpp"
#include "synthetic.hpp"

namespace {

using vm3dcal::MapKernel;
using vm3dcal::MapPath;
using vm3dcal::Model;

Model camera() { return synthetic::model(synthetic::Camera{}); }

// A fault in the inverse (a wrong Newton step, the adjugate's sign) shows
// as a sensor point that does not come back from the plane.
TEST(Model, SensorToPlaneAndBackOverTheSensor) {
    const Model m = camera();
    double worst = 0.0;
    for (double u = 0; u <= 2047; u += 89.3) {
        for (double v = 100; v <= 900; v += 47.1) {
            double X, Z, u2, v2;
            ASSERT_TRUE(m.toWorld(u, v, X, Z));
            ASSERT_TRUE(m.toSensor(X, Z, u2, v2));
            worst = std::max(worst, std::hypot(u2 - u, v2 - v));
        }
    }
    EXPECT_LT(worst, 1e-9);
}

// Beyond the fold of a strong barrel distortion no sensor point has the
// ideal point: the inverse must say so instead of returning the other branch.
TEST(Model, InverseRefusesBeyondTheFold) {
    Model m;
    m.cu = m.cv = 0.0;
    m.radius = 1.0;
    m.k1 = -0.5;  // rho (1 - 0.5 rho^2) peaks at rho = 0.816, value 0.544
    double u, v;
    EXPECT_TRUE(m.fromIdeal(0.5, 0.0, u, v));
    double x, y;
    m.toIdeal(u, v, x, y);
    EXPECT_NEAR(x, 0.5, 1e-12);
    EXPECT_FALSE(m.fromIdeal(0.6, 0.0, u, v));
}

// A calibration that covers points 10 .. 2000 and heights 0 .. 64.
MapKernel covering(const Model& m) { return vm3dcal::makeKernel(m, 10.0, 2000.0, 0.0, 64.0); }

std::vector<vm3dcal::MapPath> paths() {
    std::vector<MapPath> out;
    for (MapPath p : {MapPath::Portable, MapPath::Sse2, MapPath::Avx2})
        if (vm3dcal::mapFunctionFor(p)) out.push_back(p);
    return out;
}

// Every kernel against the model in double precision, on lengths that are
// not multiples of the vector widths, by index and by explicit points.
TEST(MapKernels, AgreeWithTheModelOnOddLengths) {
    const Model m = camera();
    const MapKernel k = covering(m);
    for (MapPath path : paths()) {
        const vm3dcal::MapFunction f = vm3dcal::mapFunctionFor(path);
        for (size_t n : {size_t{0}, size_t{1}, size_t{3}, size_t{7}, size_t{9}, size_t{35}, size_t{1001}}) {
            SCOPED_TRACE(testing::Message() << "path " << static_cast<int>(path) << ", n " << n);
            std::vector<float> points(n), positions(n), x(n, -1.0f), z(n, -1.0f), x2(n), z2(n);
            for (size_t i = 0; i < n; ++i) {
                points[i] = 20.0f + static_cast<float>(i) * 1.9f;
                positions[i] = 300.0f + static_cast<float>((i * 37) % 400);
            }
            f(k, n, points.data(), 0.0f, positions.data(), x.data(), z.data());
            f(k, n, nullptr, 20.0f, positions.data(), x2.data(), z2.data());
            for (size_t i = 0; i < n; ++i) {
                double X, Z;
                ASSERT_TRUE(m.toWorld(points[i], positions[i], X, Z));
                EXPECT_NEAR(x[i], X, 2e-4) << i;
                EXPECT_NEAR(z[i], Z, 2e-4) << i;
                double Xi, Zi;
                ASSERT_TRUE(m.toWorld(20.0 + static_cast<double>(i), positions[i], Xi, Zi));
                EXPECT_NEAR(x2[i], Xi, 2e-4) << i;
                EXPECT_NEAR(z2[i], Zi, 2e-4) << i;
            }
        }
    }
}

// The vector kernels do the portable loop's float operations in its order,
// so on SSE arithmetic (x86-64) they agree bit for bit.
TEST(MapKernels, VectorKernelsEqualThePortableLoop) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the portable loop uses x87 arithmetic on 32-bit x86";
#else
    const MapKernel k = covering(camera());
    const size_t n = 4099;
    std::vector<float> positions(n), x0(n), z0(n), x(n), z(n);
    for (size_t i = 0; i < n; ++i) positions[i] = 200.0f + static_cast<float>((i * 7919) % 6000) / 10.0f;
    vm3dcal::mapPointsPortable(k, n, nullptr, 3.0f, positions.data(), x0.data(), z0.data());
    for (MapPath path : paths()) {
        SCOPED_TRACE(static_cast<int>(path));
        vm3dcal::mapFunctionFor(path)(k, n, nullptr, 3.0f, positions.data(), x.data(), z.data());
        for (size_t i = 0; i < n; ++i) {
            ASSERT_EQ(std::isnan(x[i]), std::isnan(x0[i])) << i;
            if (!std::isnan(x0[i])) {
                ASSERT_EQ(x[i], x0[i]) << i;
                ASSERT_EQ(z[i], z0[i]) << i;
            }
        }
    }
#endif
}

// A point maps alike wherever it stands in the array: a kernel whose last,
// partial block went another way (x87 on 32-bit x86) mapped a profile's
// point differently from the same point mapped alone.
TEST(MapKernels, APointMapsAlikeAnywhereInTheArray) {
    const MapKernel k = covering(camera());
    const size_t n = 45;
    std::vector<float> positions(n), x(n), z(n);
    for (size_t i = 0; i < n; ++i) positions[i] = 250.0f + 13.37f * static_cast<float>(i);
    for (MapPath path : paths()) {
        SCOPED_TRACE(static_cast<int>(path));
        const vm3dcal::MapFunction f = vm3dcal::mapFunctionFor(path);
        f(k, n, nullptr, 100.0f, positions.data(), x.data(), z.data());
        for (size_t i = 0; i < n; ++i) {
            float xi, zi;
            f(k, 1, nullptr, 100.0f + static_cast<float>(i), &positions[i], &xi, &zi);
            EXPECT_EQ(std::memcmp(&xi, &x[i], sizeof xi), 0) << i;
            EXPECT_EQ(std::memcmp(&zi, &z[i], sizeof zi), 0) << i;
        }
    }
}

// Each reason for NaN on its own, in every lane position of a vector.
TEST(MapKernels, NanExactlyOutsideTheCoveredRange) {
    const Model m = camera();
    const MapKernel k = covering(m);
    double X, Z;
    // Positions of heights just inside and outside 0 .. 64 at point 1000.
    auto positionAt = [&](double height) {
        double lo = 0, hi = 1023;
        for (int i = 0; i < 60; ++i) {
            const double mid = 0.5 * (lo + hi);
            m.toWorld(1000.0, mid, X, Z);
            (Z > height ? lo : hi) = mid;
        }
        return static_cast<float>(0.5 * (lo + hi));
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* name;
        float point, position;
        bool valid;
    } cases[] = {
        {"inside", 1000.0f, positionAt(32.0), true},
        {"no peak", 1000.0f, 0.0f, false},
        {"negative position", 1000.0f, -3.0f, false},
        {"NaN position", 1000.0f, nan, false},
        {"infinite position", 1000.0f, std::numeric_limits<float>::infinity(), false},
        {"first covered point", 10.0f, positionAt(32.0), true},
        {"before the covered points", 9.5f, positionAt(32.0), false},
        {"last covered point", 2000.0f, positionAt(32.0), true},
        {"after the covered points", 2000.5f, positionAt(32.0), false},
        {"NaN point", nan, positionAt(32.0), false},
        {"just above the lowest height", 1000.0f, positionAt(0.2), true},
        {"below the lowest height", 1000.0f, positionAt(-0.2), false},
        {"just below the highest height", 1000.0f, positionAt(63.8), true},
        {"above the highest height", 1000.0f, positionAt(64.2), false},
    };
    for (MapPath path : paths()) {
        for (const auto& c : cases) {
            for (size_t lane = 0; lane < 9; ++lane) {
                SCOPED_TRACE(testing::Message() << c.name << ", path " << static_cast<int>(path) << ", lane " << lane);
                std::vector<float> points(9, 1000.0f), positions(9, positionAt(20.0)), x(9), z(9);
                points[lane] = c.point;
                positions[lane] = c.position;
                vm3dcal::mapFunctionFor(path)(k, 9, points.data(), 0.0f, positions.data(), x.data(), z.data());
                for (size_t i = 0; i < 9; ++i) {
                    const bool valid = i == lane ? c.valid : true;
                    EXPECT_EQ(!std::isnan(x[i]), valid) << "X of point " << i;
                    EXPECT_EQ(!std::isnan(z[i]), valid) << "Z of point " << i;
                }
            }
        }
    }
}

// Results may overwrite the inputs.
TEST(MapKernels, InPlace) {
    const MapKernel k = covering(camera());
    std::vector<float> points = {100, 500, 900, 1300, 1700, 1900, 50, 60, 70};
    std::vector<float> positions(points.size(), 500.0f), x(points.size()), z(points.size());
    vm3dcal::mapPoints(k, points.size(), points.data(), 0.0f, positions.data(), x.data(), z.data());
    std::vector<float> a = points, b = positions;
    vm3dcal::mapPoints(k, a.size(), a.data(), 0.0f, b.data(), a.data(), b.data());
    for (size_t i = 0; i < points.size(); ++i) {
        EXPECT_EQ(a[i], x[i]);
        EXPECT_EQ(b[i], z[i]);
    }
}

}  // namespace
