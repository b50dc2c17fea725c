// The fit on profiles of known truth: it recovers the camera, places X and
// Z as the target defines them, and refuses every case it must refuse with
// a message that names the cause.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Error.hpp"
#include "Fit.hpp"
#include "synthetic.hpp"

namespace {

using vm3dcal::Model;

constexpr int kPoints = 2048;
constexpr double kPitch = 8.0, kDepth = 4.0;

struct Poses {
    std::vector<double> heights;
    std::vector<std::vector<float>> profiles;

    std::vector<vm3dcal::Pose> list() const {
        std::vector<vm3dcal::Pose> out;
        for (size_t k = 0; k < heights.size(); ++k) out.push_back({heights[k], profiles[k].data()});
        return out;
    }
};

Poses posesOf(const Model& truth, const std::vector<double>& heights, double noise, double valleyX = 0.0) {
    Poses p;
    p.heights = heights;
    unsigned seed = 11;
    for (double h : heights)
        p.profiles.push_back(
            synthetic::profile(truth, synthetic::sawtooth(h, kPitch, kDepth, valleyX), kPoints, noise, seed++));
    return p;
}

vm3dcal::Window rx73() {
    vm3dcal::Window w;
    w.width = w.sensorWidth = kPoints;
    w.camera = "RX73";
    return w;
}

// Largest distance between the fitted and the true plane point over the
// covered sensor region, with the true X shifted by `xShift` (and turned
// round where the profile runs against the camera's X).
double largestError(const vm3dcal::Calibration& c, const Model& truth, double xShift = 0.0, double xSign = 1.0) {
    double worst = 0.0;
    for (int u = c.coverage.pointFirst; u <= c.coverage.pointLast; u += 37) {
        for (double v = c.coverage.vMin; v <= c.coverage.vMax; v += 13.0) {
            double X, Z, tX, tZ;
            EXPECT_TRUE(c.model.toWorld(u, v, X, Z));
            EXPECT_TRUE(truth.toWorld(u, v, tX, tZ));
            worst = std::max(worst, std::hypot(X - xSign * (tX - xShift), Z - tZ));
        }
    }
    return worst;
}

const std::vector<double> kSix = {0, 12, 24, 36, 48, 60};

// Without noise the fit must land on the true camera: any error in the
// model, the residuals or the Jacobian leaves a visible difference.
TEST(Fit, RecoversTheCameraExactly) {
    const Model truth = synthetic::model(synthetic::Camera{});
    const Poses poses = posesOf(truth, kSix, 0.0);
    const auto c = vm3dcal::fit(kPitch, kDepth, poses.list(), kPoints, rx73());
    EXPECT_LT(largestError(*c, truth), 1e-5);
    EXPECT_LT(c->residuals.rmsPx, 1e-4);
    EXPECT_NEAR(c->coverage.zMin, 0.0, 0.0);
    EXPECT_NEAR(c->coverage.zMax, 64.0, 0.0);
    EXPECT_LE(c->coverage.pointFirst, 10);
    EXPECT_GE(c->coverage.pointLast, kPoints - 10);
    EXPECT_EQ(c->residuals.features, static_cast<int>(c->features.size()));
}

// Cases of the camera the model must hold: mirrored profile points, little
// or no distortion (the centre then rests on its prior), another angle,
// only two poses.
TEST(Fit, RecoversCamerasOfEveryKind) {
    struct Case {
        const char* name;
        synthetic::Camera camera;
        std::vector<double> heights;
    };
    std::vector<Case> cases;
    synthetic::Camera c;
    cases.push_back({"default", c, kSix});
    c.mirrorPoints = true;
    cases.push_back({"mirrored points", c, kSix});
    c = synthetic::Camera{};
    c.k1 = c.k2 = 0.0;
    cases.push_back({"no distortion", c, kSix});
    c = synthetic::Camera{};
    c.angle = 45.0;
    c.standOff = 300.0;
    c.k1 = 0.1;
    cases.push_back({"45 degrees, pincushion", c, kSix});
    cases.push_back({"two poses", synthetic::Camera{}, {5.0, 50.0}});
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const Model truth = synthetic::model(k.camera);
        const Poses poses = posesOf(truth, k.heights, 0.0);
        const auto fitted = vm3dcal::fit(kPitch, kDepth, poses.list(), kPoints, rx73());
        // X grows with the profile point, whichever way the camera's X runs.
        EXPECT_LT(largestError(*fitted, truth, 0.0, k.camera.mirrorPoints ? -1.0 : 1.0), 1e-4);
    }
}

// With the accuracy work's noise the model stays within a few micrometres
// of the truth everywhere it covers.
TEST(Fit, UnderNoise) {
    const Model truth = synthetic::model(synthetic::Camera{});
    const Poses poses = posesOf(truth, kSix, 0.03);
    const auto c = vm3dcal::fit(kPitch, kDepth, poses.list(), kPoints, rx73());
    EXPECT_LT(largestError(*c, truth), 0.005);
    EXPECT_GT(c->residuals.rmsPx, 0.001);
    EXPECT_LT(c->residuals.rmsPx, 0.05);
    EXPECT_LT(c->residuals.maxMm, 0.01);
}

// X = 0 at the valley nearest the middle point in the first pose, whatever
// its height, and Z as given; the target's valleys need not lie at the
// camera's X = 0.
TEST(Fit, TheFirstPoseFixesX) {
    const Model truth = synthetic::model(synthetic::Camera{});
    const std::vector<double> shuffled = {36, 0, 12, 60, 24, 48};
    const double valleyX = 2.9;  // the valleys nearest the middle lie at -5.1 and 2.9
    const Poses poses = posesOf(truth, shuffled, 0.0, valleyX);
    const auto c = vm3dcal::fit(kPitch, kDepth, poses.list(), kPoints, rx73());
    double midX, midZ;
    ASSERT_TRUE(truth.toWorld((kPoints - 1) / 2.0, poses.profiles[0][kPoints / 2], midX, midZ));
    const double nearest = valleyX + kPitch * std::round((midX - valleyX) / kPitch);
    EXPECT_LT(largestError(*c, truth, nearest), 1e-4);
    EXPECT_EQ(c->target.heights, shuffled);
}

struct Refusal {
    const char* name;
    int code;
    const char* message;  // a part of it
};

void expectRefusal(const Refusal& r, double pitch, double depth, const std::vector<vm3dcal::Pose>& poses,
                   int points = kPoints, const vm3dcal::Window& window = rx73()) {
    SCOPED_TRACE(r.name);
    try {
        vm3dcal::fit(pitch, depth, poses, points, window);
        ADD_FAILURE() << "accepted";
    } catch (const vm3dcal::Error& e) {
        EXPECT_EQ(e.code(), r.code) << e.what();
        EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
    }
}

// Bad arguments and poses that do not make a calibration.
TEST(Fit, Refusals) {
    const Model truth = synthetic::model(synthetic::Camera{});
    const Poses good = posesOf(truth, kSix, 0.03);
    const auto list = good.list();
    const std::vector<float> flat = synthetic::profile(truth, synthetic::plane(30.0), kPoints, 0.03);
    const std::vector<float> none(kPoints, 0.0f);
    std::vector<float> narrow = good.profiles[2];
    for (int i = 0; i < kPoints; ++i)
        if (i < 900 || i > 1100) narrow[static_cast<size_t>(i)] = 0.0f;
    const double nan = std::nan("");

    const int ARG = VM3DCAL_ERR_ARGUMENT, FIT = VM3DCAL_ERR_FIT, TARGET = VM3DCAL_ERR_TARGET;
    expectRefusal({"zero pitch", ARG, "pitch"}, 0.0, kDepth, list);
    expectRefusal({"NaN pitch", ARG, "pitch"}, nan, kDepth, list);
    expectRefusal({"negative depth", ARG, "depth"}, kPitch, -4.0, list);
    expectRefusal({"infinite depth", ARG, "depth"}, kPitch, HUGE_VAL, list);
    expectRefusal({"no points", ARG, "1 to 1048576 profile points"}, kPitch, kDepth, list, 0);
    vm3dcal::Window named = rx73();
    named.camera = std::string(32, 'R');
    expectRefusal({"a long camera name", ARG, "longer than 31 characters"}, kPitch, kDepth, list, kPoints, named);
    vm3dcal::Window bad = rx73();
    bad.x = 10;
    expectRefusal({"a window beyond the sensor", ARG, "Window.X"}, kPitch, kDepth, list, kPoints, bad);

    auto with = [&](size_t k, vm3dcal::Pose p) {
        auto l = list;
        l[k] = p;
        return l;
    };
    expectRefusal({"NaN height", ARG, "height of pose 3"}, kPitch, kDepth, with(3, {nan, good.profiles[3].data()}));
    expectRefusal({"negative height", ARG, "height of pose 1"}, kPitch, kDepth, with(1, {-1.0, good.profiles[1].data()}));
    expectRefusal({"null positions", ARG, "Pose 2 has no positions"}, kPitch, kDepth, with(2, {24.0, nullptr}));
    expectRefusal({"one pose", FIT, "two heights"}, kPitch, kDepth, {list[0]});
    expectRefusal({"no pose", FIT, "two heights"}, kPitch, kDepth, {});
    expectRefusal({"one height twice", FIT, "Poses 1 and 4 are both at height 12"}, kPitch, kDepth,
                  with(4, {12.0, good.profiles[4].data()}));
    expectRefusal({"a plane", TARGET, "Pose 3 (height 36 mm): no sawtooth"}, kPitch, kDepth,
                  with(3, {36.0, flat.data()}));
    expectRefusal({"no peaks", TARGET, "Pose 5 (height 60 mm) has no peak"}, kPitch, kDepth,
                  with(5, {60.0, none.data()}));
    expectRefusal({"too few teeth", TARGET, "Pose 2 (height 24 mm): the target shows 0 whole teeth; at least 3"}, kPitch,
                  kDepth, with(2, {24.0, narrow.data()}));
    expectRefusal({"a wrong depth", FIT, "contradict a sawtooth of pitch 8 mm and depth 4.5 mm"}, kPitch, 4.5, list);
    expectRefusal({"a wrong height", FIT, "contradict"}, kPitch, kDepth, with(3, {38.0, good.profiles[3].data()}));
    expectRefusal({"profiles that do not move", FIT, "hardly move"}, kPitch, kDepth,
                  {{0.0, good.profiles[0].data()}, {30.0, good.profiles[0].data()}});
}

}  // namespace
