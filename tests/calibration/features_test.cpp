// The feature finder on profiles of known truth: corners to a small part of
// a pixel, the lens's curvature allowed for once the distortion is known,
// and nothing found where there is no sawtooth.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Features.hpp"
#include "synthetic.hpp"

namespace {

using vm3dcal::Model;

constexpr int kPoints = 2048;
constexpr double kPitch = 8.0, kDepth = 4.0;

// Distance of each found corner from the nearest true one (valleys at
// X = k P, tips half a pitch on), on the sensor.
std::vector<double> cornerErrors(const Model& truth, const vm3dcal::ProfileFeatures& found, double height) {
    std::vector<double> errors;
    for (const vm3dcal::Corner& c : found.corners) {
        double X, Z;
        EXPECT_TRUE(truth.toWorld(c.u, c.v, X, Z));
        const double half = std::round(X / (kPitch / 2.0));
        const bool tip = std::fmod(std::fabs(half), 2.0) == 1.0;
        double u, v;
        EXPECT_TRUE(truth.toSensor(half * kPitch / 2.0, height + (tip ? kDepth : 0.0), u, v));
        errors.push_back(std::hypot(c.u - u, c.v - v));
    }
    return errors;
}

double largest(const std::vector<double>& v) {
    double m = 0;
    for (double e : v) m = std::max(m, e);
    return m;
}

double rms(const std::vector<double>& v) {
    double s = 0;
    for (double e : v) s += e * e;
    return v.empty() ? 0.0 : std::sqrt(s / v.size());
}

// Straight lines through curved facets put the corners off by what the lens
// bends them; with the true distortion the corners are exact. A finder that
// ignored the distortion it was given would fail the second half.
TEST(Features, CornersExactOnceTheDistortionIsKnown) {
    synthetic::Camera strong;
    strong.k1 = -0.6;  // a strong barrel lens, so the curvature shows
    strong.k2 = 0.0;
    const Model truth = synthetic::model(strong);
    const double height = 20.0;
    const std::vector<float> p = synthetic::profile(truth, synthetic::sawtooth(height, kPitch, kDepth), kPoints);
    const auto facets = vm3dcal::findFacets(p.data(), kPoints);
    EXPECT_GE(facets.size(), 24u);

    const auto straight = vm3dcal::findCorners(p.data(), kPoints, facets, Model{});
    const auto corrected = vm3dcal::findCorners(p.data(), kPoints, facets, truth);
    ASSERT_EQ(straight.corners.size(), facets.size() - 1);
    ASSERT_EQ(corrected.corners.size(), facets.size() - 1);
    EXPECT_GT(largest(cornerErrors(truth, straight, height)), 0.005);
    EXPECT_LT(largest(cornerErrors(truth, corrected, height)), 2e-4);
    EXPECT_LT(corrected.noise, 1e-4);
}

// With 0.03 px of noise per point a corner from two line fits is far better
// than a point; the noise estimate finds the noise.
TEST(Features, CornersUnderNoise) {
    const Model truth = synthetic::model(synthetic::Camera{});
    const double height = 40.0;
    const std::vector<float> p =
        synthetic::profile(truth, synthetic::sawtooth(height, kPitch, kDepth), kPoints, 0.03, 7);
    const auto facets = vm3dcal::findFacets(p.data(), kPoints);
    const auto found = vm3dcal::findCorners(p.data(), kPoints, facets, truth);
    ASSERT_GE(found.corners.size(), 20u);
    const std::vector<double> errors = cornerErrors(truth, found, height);
    EXPECT_LT(rms(errors), 0.015);
    EXPECT_LT(largest(errors), 0.05);
    EXPECT_NEAR(found.noise, 0.03, 0.005);
}

// Tips and valleys alternate along the profile, and a gap in the profile
// (points without a peak) never makes a corner across it.
TEST(Features, CornersAlternateAndStopAtGaps) {
    const Model truth = synthetic::model(synthetic::Camera{});
    std::vector<float> p = synthetic::profile(truth, synthetic::sawtooth(10.0, kPitch, kDepth), kPoints);
    for (int i = 1000; i < 1150; ++i) p[static_cast<size_t>(i)] = 0.0f;
    const auto facets = vm3dcal::findFacets(p.data(), kPoints);
    const auto found = vm3dcal::findCorners(p.data(), kPoints, facets, truth);
    ASSERT_GE(found.corners.size(), 10u);
    for (size_t i = 0; i + 1 < found.corners.size(); ++i) {
        const auto& a = found.corners[i];
        const auto& b = found.corners[i + 1];
        EXPECT_LT(a.u, b.u);
        if (b.left == a.right) {
            EXPECT_NE(a.extremumLow, b.extremumLow) << "at point " << a.u;
        }
        EXPECT_FALSE(a.u > 990 && a.u < 1160) << "a corner at " << a.u << " inside the gap";
    }
}

// Flat ground, a profile without peaks, and one too short have no facets.
TEST(Features, NothingWithoutATarget) {
    const Model truth = synthetic::model(synthetic::Camera{});
    const struct {
        const char* name;
        std::vector<float> profile;
    } cases[] = {
        {"a plane", synthetic::profile(truth, synthetic::plane(30.0), kPoints, 0.03)},
        {"no peaks", std::vector<float>(kPoints, 0.0f)},
        {"four points", {500.0f, 501.0f, 502.0f, 503.0f}},
        {"nothing", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto facets = vm3dcal::findFacets(c.profile.data(), static_cast<int>(c.profile.size()));
        const auto found = vm3dcal::findCorners(c.profile.data(), static_cast<int>(c.profile.size()), facets, truth);
        EXPECT_LT(found.corners.size(), 2u);
    }
}

}  // namespace
