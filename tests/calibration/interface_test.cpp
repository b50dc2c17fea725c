// The C interface of libvm3dcal as a program sees it: handles, error
// records, the report and the features, mapping, windows, and threads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "calibration_sim.hpp"
#include "vm3dcal.h"

namespace {

// A record no call leaves like this, to see that every call writes it.
vm3dcal_error dirty() {
    vm3dcal_error e;
    e.code = -77;
    std::memset(e.message, 'x', sizeof e.message);
    // The terminator keeps the message a valid string, so a test can still print or search it when
    // a call fails to write the record.
    e.message[sizeof e.message - 1] = '\0';
    return e;
}

// A new handle on the same calibration, through a file.
vm3dcal_calibration copyOf(vm3dcal_calibration calibration) {
    char path[] = "/tmp/vm3dcal_copy_XXXXXX";
    // mkstemp creates the file and returns it open. Only the unique name is needed, so the
    // descriptor is closed at once and the save then replaces an existing regular file.
    close(mkstemp(path));
    vm3dcal_calibration copy = nullptr;
    // The load runs only if the save succeeded, and any failure ends in a null handle, which the
    // callers check with ASSERT. Being loaded from a file, the copy has no features.
    if (vm3dcal_calibration_save(calibration, path, nullptr) != VM3DCAL_OK ||
        vm3dcal_calibration_load(path, &copy, nullptr) != VM3DCAL_OK)
        copy = nullptr;
    // The handle holds all it needs once loaded, so the file can go before the copy is used.
    unlink(path);
    return copy;
}

// One calibration from the simulated camera for the whole program, and the
// profiles it was made from.
class Interface : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Unlike the calibration and the profile alone, the tests here also ask the camera for its
        // window, so it stays alive until the suite ends.
        camera_ = new calsim::Camera(calsim::cameraName(""));
        calibration_ = calsim::calibrate(*camera_, calsim::poseHeights(), calsim::kPitch, calsim::kDepth);
        // The stage moves after the calibration is made. The profile then shows the sawtooth from
        // 20 to 24 mm, the heights MapAndMapProfileAgree expects.
        camera_->setStage(20.0);
        profile_ = new std::vector<float>(camera_->profile());
    }
    static void TearDownTestSuite() {
        vm3dcal_calibration_release(calibration_, nullptr);
        delete camera_;
        delete profile_;
    }
    static calsim::Camera* camera_;
    // Shared by all tests of the suite, so a test that sets a window or releases a handle works on
    // a copy from copyOf.
    static vm3dcal_calibration calibration_;
    static std::vector<float>* profile_;
};
calsim::Camera* Interface::camera_ = nullptr;
vm3dcal_calibration Interface::calibration_ = nullptr;
std::vector<float>* Interface::profile_ = nullptr;

TEST_F(Interface, ReportDescribesTheFit) {
    vm3dcal_report r;
    // Starting from a filled record shows that a successful call clears it as well: code 0 and an
    // empty message.
    vm3dcal_error err = dirty();
    ASSERT_EQ(vm3dcal_calibration_get_report(calibration_, &r, &err), VM3DCAL_OK);
    EXPECT_EQ(err.code, 0);
    EXPECT_STREQ(err.message, "");
    EXPECT_STREQ(r.model, "plane-projective-radial2");
    EXPECT_TRUE(std::regex_match(r.time, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"))) << r.time;
    EXPECT_EQ(r.poses, 6);
    EXPECT_GT(r.features, 100);
    EXPECT_EQ(r.z_min, 0.0);
    // The covered heights end at the tips of the highest pose, one depth above its valleys: a pose
    // at 60 mm with a depth of 4 mm gives 64.
    EXPECT_EQ(r.z_max, 64.0);
    EXPECT_LT(r.x_min, -40.0);
    EXPECT_GT(r.x_max, 40.0);
    EXPECT_EQ(r.pitch, 8.0);
    EXPECT_EQ(r.depth, 4.0);
    EXPECT_GT(r.rms_px, 0.0);
    EXPECT_LT(r.rms_px, 0.05);
    // A root mean square cannot exceed the largest single value, which holds for the pixel and the
    // millimetre residuals alike.
    EXPECT_LE(r.rms_px, r.max_px);
    EXPECT_LE(r.rms_mm, r.max_mm);
    EXPECT_LT(r.max_mm, 0.01);
    EXPECT_LE(r.point_first, 10);
    // The last of 2048 points is 2047, so the covered range may stop at most 10 points short of
    // either end.
    EXPECT_GE(r.point_last, 2037);
    EXPECT_EQ(r.window.x, 0);
    EXPECT_EQ(r.window.width, 2048);
    EXPECT_EQ(r.window.sensor_width, 2048);
    EXPECT_STREQ(r.window.camera_model, "RX73");
}

// The features for a report picture: all of them, in pose order, with the
// residuals the report sums up.
TEST_F(Interface, FeaturesCopyOutAsAsked) {
    int count = -1;
    ASSERT_EQ(vm3dcal_calibration_get_features(calibration_, nullptr, 0, &count, nullptr), VM3DCAL_OK);
    vm3dcal_report r;
    vm3dcal_calibration_get_report(calibration_, &r, nullptr);
    ASSERT_EQ(count, r.features);

    // There is room for five records but the call below is told three. The fill pattern makes a
    // write to the fourth visible.
    std::vector<vm3dcal_feature> few(5);
    std::memset(few.data(), 0x7f, few.size() * sizeof few[0]);
    int again = 0;
    ASSERT_EQ(vm3dcal_calibration_get_features(calibration_, few.data(), 3, &again, nullptr), VM3DCAL_OK);
    // The count is the total available, not the number copied, so a caller can see that its array
    // was too small.
    EXPECT_EQ(again, count);
    unsigned char untouched[sizeof(vm3dcal_feature)];
    std::memset(untouched, 0x7f, sizeof untouched);
    EXPECT_EQ(std::memcmp(&few[3], untouched, sizeof untouched), 0) << "written beyond the capacity";

    std::vector<vm3dcal_feature> all(static_cast<size_t>(count));
    ASSERT_EQ(vm3dcal_calibration_get_features(calibration_, all.data(), count, &again, nullptr), VM3DCAL_OK);
    // A shorter copy must be the beginning of the full one. Comparing bytes includes any padding
    // in the records.
    EXPECT_EQ(std::memcmp(all.data(), few.data(), 3 * sizeof(vm3dcal_feature)), 0);
    double largestMm = 0, largestPx = 0;
    int lastPose = 0;
    for (const vm3dcal_feature& f : all) {
        // Pose numbers may repeat but not go down. Together with the check that the last one is 5,
        // this shows that the list runs through to the final pose.
        EXPECT_GE(f.pose, lastPose);
        lastPose = f.pose;
        EXPECT_TRUE(f.kind == VM3DCAL_VALLEY || f.kind == VM3DCAL_TIP);
        // These are the target's own coordinates, not measured ones, so they are compared exactly:
        // a valley lies at the pose height and a tip 4 mm above it.
        EXPECT_EQ(f.z, calsim::poseHeights()[static_cast<size_t>(f.pose)] + (f.kind == VM3DCAL_TIP ? 4.0 : 0.0));
        // Valleys lie at multiples of the pitch, such as -8, 0 and 8, and tips half a pitch away,
        // such as 4 and -12. fmod keeps the sign of its first argument, so without fabs -12 would
        // give -4.
        EXPECT_EQ(std::fmod(std::fabs(f.x), 8.0), f.kind == VM3DCAL_TIP ? 4.0 : 0.0);
        // Both residuals are recomputed as straight distances, in millimetres on the target and in
        // pixels on the sensor, to compare with the maxima in the report.
        largestMm = std::max(largestMm, std::hypot(f.mapped_x - f.x, f.mapped_z - f.z));
        largestPx = std::max(largestPx, std::hypot(f.expected_point - f.point, f.expected_position - f.position));
    }
    EXPECT_EQ(lastPose, 5);
    // EXPECT_DOUBLE_EQ allows a few units in the last place, so a different order of arithmetic in
    // the report does not fail the test.
    EXPECT_DOUBLE_EQ(largestMm, r.max_mm);
    EXPECT_DOUBLE_EQ(largestPx, r.max_px);
}

// map and map_profile are the same map; NaN where there is no peak.
TEST_F(Interface, MapAndMapProfileAgree) {
    const std::vector<float>& p = *profile_;
    std::vector<float> points(p.size()), x(p.size()), z(p.size()), x2(p.size()), z2(p.size());
    // map takes the point numbers explicitly, while map_profile counts them from its first point,
    // here 0. With i as point i both calls get the same input.
    for (size_t i = 0; i < p.size(); ++i) points[i] = static_cast<float>(i);
    // The change goes into a copy, because the profile is shared with the other tests. A position
    // of 0 means no peak at that point.
    std::vector<float> positions = p;
    positions[100] = 0.0f;
    ASSERT_EQ(vm3dcal_calibration_map(calibration_, p.size(), points.data(), positions.data(), x.data(), z.data(),
                                      nullptr),
              VM3DCAL_OK);
    ASSERT_EQ(vm3dcal_calibration_map_profile(calibration_, 0, p.size(), positions.data(), x2.data(), z2.data(),
                                              nullptr),
              VM3DCAL_OK);
    EXPECT_TRUE(std::isnan(x[100]) && std::isnan(z[100]));
    int valid = 0;
    for (size_t i = 0; i < p.size(); ++i) {
        // NaN would fail the equality checks, so points without a result are skipped. The count of
        // valid ones keeps the loop from passing with almost nothing compared.
        if (std::isnan(x[i])) continue;
        ++valid;
        EXPECT_EQ(x[i], x2[i]);
        EXPECT_EQ(z[i], z2[i]);
        EXPECT_GE(z[i], 20.0 - 0.03);  // the sawtooth on the stage at 20 mm
        EXPECT_LE(z[i], 24.0 + 0.03);
    }
    EXPECT_GT(valid, 2000);
}

// Surfaces at the ends of the covered heights keep their points; beyond
// the 1% margin they are NaN.
TEST_F(Interface, HeightMarginAtTheEnds) {
    calsim::Camera plane(calsim::cameraName("Sim.Scene=plane;Sim.Noise=0"));
    // The covered heights are 0 to 64 mm, so 1% is 0.64 mm and the limits are -0.64 and 64.64.
    // Heights of -0.5 and 64.5 fall inside them, -0.8 and 64.8 outside.
    const struct {
        double height;
        bool valid;
    } cases[] = {{0.0, true}, {-0.5, true}, {-0.8, false}, {64.0, true}, {64.5, true}, {64.8, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.height);
        plane.setStage(c.height);
        const calsim::Mapped m = calsim::map(calibration_, plane.profile());
        int valid = 0;
        for (size_t i = 100; i < 1900; ++i) valid += std::isnan(m.z[i]) ? 0 : 1;
        // A flat surface without noise is at one height throughout, so the 1800 points from 100 to
        // 1899 must be all valid or all NaN.
        EXPECT_EQ(valid, c.valid ? 1800 : 0);
    }
}

// Every function refuses a handle it did not make or already released,
// and arrays that are missing; an empty map needs no arrays.
TEST_F(Interface, HandlesAndArguments) {
    int notAHandle = 0;
    // The address is valid memory but was never handed out by the library, which must tell that
    // from its own handles.
    vm3dcal_calibration foreign = reinterpret_cast<vm3dcal_calibration>(&notAHandle);
    // A copy of the calibration, released at once.
    vm3dcal_calibration released = copyOf(calibration_);
    ASSERT_NE(released, nullptr);
    ASSERT_EQ(vm3dcal_calibration_release(released, nullptr), VM3DCAL_OK);
    // The arrays are complete and serve as both points and positions, so in the loop below only
    // the handle can cause the refusal.
    float in[4] = {100, 200, 300, 400}, out[4], out2[4];
    vm3dcal_report report;
    vm3dcal_window window = camera_->window();
    int count;
    for (vm3dcal_calibration bad : {vm3dcal_calibration(nullptr), foreign, released}) {
        vm3dcal_error err = dirty();
        EXPECT_EQ(vm3dcal_calibration_map(bad, 4, in, in, out, out2, &err), VM3DCAL_ERR_NOT_A_CALIBRATION);
        EXPECT_NE(std::string(err.message).find("Not a calibration"), std::string::npos) << err.message;
        EXPECT_EQ(vm3dcal_calibration_map_profile(bad, 0, 4, in, out, out2, nullptr), VM3DCAL_ERR_NOT_A_CALIBRATION);
        EXPECT_EQ(vm3dcal_calibration_get_report(bad, &report, nullptr), VM3DCAL_ERR_NOT_A_CALIBRATION);
        EXPECT_EQ(vm3dcal_calibration_get_features(bad, nullptr, 0, &count, nullptr), VM3DCAL_ERR_NOT_A_CALIBRATION);
        EXPECT_EQ(vm3dcal_calibration_set_window(bad, &window, nullptr), VM3DCAL_ERR_NOT_A_CALIBRATION);
        EXPECT_EQ(vm3dcal_calibration_save(bad, "/tmp/never_written.json", nullptr), VM3DCAL_ERR_NOT_A_CALIBRATION);
        // Null is left out here because releasing it is allowed, as the check after the loop
        // shows.
        if (bad) {
            EXPECT_EQ(vm3dcal_calibration_release(bad, nullptr), VM3DCAL_ERR_NOT_A_CALIBRATION);
        }
    }
    EXPECT_EQ(vm3dcal_calibration_release(nullptr, nullptr), VM3DCAL_OK);

    const int ARG = VM3DCAL_ERR_ARGUMENT;
    // From here the handle is good and each call has one wrong argument, so the code can only come
    // from that argument.
    vm3dcal_calibration c = calibration_;
    EXPECT_EQ(vm3dcal_calibration_map(c, 4, nullptr, in, out, out2, nullptr), ARG);
    EXPECT_EQ(vm3dcal_calibration_map(c, 4, in, nullptr, out, out2, nullptr), ARG);
    EXPECT_EQ(vm3dcal_calibration_map(c, 4, in, in, nullptr, out2, nullptr), ARG);
    EXPECT_EQ(vm3dcal_calibration_map_profile(c, 0, 4, in, out, nullptr, nullptr), ARG);
    EXPECT_EQ(vm3dcal_calibration_map(c, 0, nullptr, nullptr, nullptr, nullptr, nullptr), VM3DCAL_OK);
    EXPECT_EQ(vm3dcal_calibration_map_profile(c, 0, 0, nullptr, nullptr, nullptr, nullptr), VM3DCAL_OK);
    EXPECT_EQ(vm3dcal_calibration_get_report(c, nullptr, nullptr), ARG);
    EXPECT_EQ(vm3dcal_calibration_get_features(c, nullptr, 0, nullptr, nullptr), ARG);
    // A null array is accepted with capacity 0, to ask for the count, but not with room for one
    // record. A negative capacity is refused too.
    EXPECT_EQ(vm3dcal_calibration_get_features(c, nullptr, 1, &count, nullptr), ARG);
    EXPECT_EQ(vm3dcal_calibration_get_features(c, nullptr, -1, &count, nullptr), ARG);
    EXPECT_EQ(vm3dcal_calibration_set_window(c, nullptr, nullptr), ARG);
    EXPECT_EQ(vm3dcal_calibration_save(c, nullptr, nullptr), ARG);
    // The failing calls below share this handle, so the single check at the end covers every one
    // that was given it.
    vm3dcal_calibration made = nullptr;
    EXPECT_EQ(vm3dcal_calibration_load(nullptr, &made, nullptr), ARG);
    EXPECT_EQ(vm3dcal_calibration_load("/tmp/x.json", nullptr, nullptr), ARG);
    EXPECT_EQ(vm3dcal_calibration_parse(nullptr, 10, &made, nullptr), ARG);
    const double heights[2] = {0, 10};
    const float* profiles[2] = {in, in};
    EXPECT_EQ(vm3dcal_calibration_fit(8, 4, 2, heights, profiles, 4, nullptr, nullptr, nullptr), ARG);
    EXPECT_EQ(vm3dcal_calibration_fit(8, 4, 2, nullptr, profiles, 4, nullptr, &made, nullptr), ARG);
    EXPECT_EQ(vm3dcal_calibration_fit(8, 4, 2, heights, nullptr, 4, nullptr, &made, nullptr), ARG);
    EXPECT_EQ(vm3dcal_calibration_fit(8, 4, -1, heights, profiles, 4, nullptr, &made, nullptr), ARG);
    EXPECT_EQ(made, nullptr) << "a failed call handed out a handle";
}

// A fit through the C interface that fails leaves the handle untouched and
// says why.
TEST_F(Interface, FitFailureLeavesNoHandle) {
    calsim::Camera plane(calsim::cameraName("Sim.Scene=plane"));
    std::vector<std::vector<float>> profiles;
    // Two different heights satisfy the rule of at least two poses, so the refusal must come from
    // the plane, which shows no sawtooth.
    for (double h : {0.0, 30.0}) {
        plane.setStage(h);
        profiles.push_back(plane.profile());
    }
    // The fit takes one pointer per pose. They point into `profiles`, which has to stay alive and
    // unchanged until the call returns.
    const float* pointers[2] = {profiles[0].data(), profiles[1].data()};
    const double heights[2] = {0.0, 30.0};
    // Starting from a real handle instead of null shows that a failed fit does not even clear the
    // output. This is a second name for the shared calibration and must not be released here.
    vm3dcal_calibration made = calibration_;
    vm3dcal_error err = dirty();
    EXPECT_EQ(vm3dcal_calibration_fit(8, 4, 2, heights, pointers, 2048, nullptr, &made, &err), VM3DCAL_ERR_TARGET);
    EXPECT_EQ(err.code, VM3DCAL_ERR_TARGET);
    EXPECT_STREQ(err.message, "Pose 0 (height 0 mm): no sawtooth target found in the profile");
    EXPECT_EQ(made, calibration_);
}

// Another window of the same camera: a Window.X shift inside the calibrated
// columns maps as the same sensor columns did; anything else is refused
// and keeps the window applied before.
TEST_F(Interface, AnotherWindow) {
    vm3dcal_calibration c = copyOf(calibration_);
    ASSERT_NE(c, nullptr);

    const std::vector<float>& p = *profile_;
    std::vector<float> fullX(p.size()), fullZ(p.size());
    // The mapping with the calibrated window is the reference for everything below, so it is taken
    // before any other window is set.
    vm3dcal_calibration_map_profile(c, 0, p.size(), p.data(), fullX.data(), fullZ.data(), nullptr);
    const vm3dcal_window calibrated = camera_->window();
    auto shifted = [&](int x, int width) {
        vm3dcal_window w = calibrated;
        w.x = x;
        w.width = width;
        return w;
    };
    // The window of columns 300 .. 1499: its point 0 is the calibrated point 300.
    const vm3dcal_window part = shifted(300, 1200);
    ASSERT_EQ(vm3dcal_calibration_set_window(c, &part, nullptr), VM3DCAL_OK);
    std::vector<float> x(1200), z(1200);
    // Point 0 of the new window is column 300, so the positions are read from p[300] onward and
    // the result must equal the reference from index 300, bit for bit.
    vm3dcal_calibration_map_profile(c, 0, 1200, p.data() + 300, x.data(), z.data(), nullptr);
    EXPECT_EQ(std::memcmp(x.data(), fullX.data() + 300, x.size() * sizeof x[0]), 0);
    EXPECT_EQ(std::memcmp(z.data(), fullZ.data() + 300, z.size() * sizeof z[0]), 0);

    vm3dcal_window other = calibrated;
    std::strcpy(other.camera_model, "RX72");
    vm3dcal_window sensor = calibrated;
    sensor.sensor_width = 1024;
    vm3dcal_window lines = calibrated;
    lines.y = 4;
    // Each window differs from the calibrated one in a single respect or has impossible columns. A
    // start of 1000 and a width of 1100 end at column 2099, past the last calibrated column 2047.
    const struct {
        const char* name;
        vm3dcal_window window;
        const char* message;
    } refused[] = {
        {"another model", other, "model \"RX73\", not \"RX72\""},
        {"another sensor", sensor, "SensorWidth"},
        {"another Window.Y", lines, "Window.Y 0, not 4"},
        {"beyond the last column", shifted(1000, 1100), "columns 1000 .. 2099"},
        {"before the first column", shifted(-10, 100), "not inside the calibrated columns 0 .. 2047"},
        {"no columns", shifted(10, 0), "not inside"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        vm3dcal_error err = dirty();
        EXPECT_EQ(vm3dcal_calibration_set_window(c, &r.window, &err), VM3DCAL_ERR_WINDOW);
        EXPECT_NE(std::string(err.message).find(r.message), std::string::npos) << err.message;
        // Still the window of columns 300 ..
        float x1, z1;
        // Point 0 with the position of column 300 gives the reference value only while the shift
        // of 300 is in force. A refused call that changed the window would map it as some other
        // column.
        vm3dcal_calibration_map_profile(c, 0, 1, p.data() + 300, &x1, &z1, nullptr);
        EXPECT_EQ(x1, fullX[300]);
    }
    ASSERT_EQ(vm3dcal_calibration_set_window(c, &calibrated, nullptr), VM3DCAL_OK);
    float x0, z0;
    // The second argument is the number of the first point, so a single position can be mapped as
    // point 100. With the calibrated window back, that is column 100 again.
    vm3dcal_calibration_map_profile(c, 100, 1, p.data() + 100, &x0, &z0, nullptr);
    EXPECT_EQ(x0, fullX[100]);
    vm3dcal_calibration_release(c, nullptr);
}

// Threads may map through one handle while others make and release
// calibrations of their own.
TEST_F(Interface, ThreadsShareAHandle) {
    const std::vector<float>& p = *profile_;
    std::vector<float> x0(p.size()), z0(p.size());
    // The reference is computed before any thread starts, so it cannot be affected by the
    // concurrent calls it is compared with.
    vm3dcal_calibration_map_profile(calibration_, 0, p.size(), p.data(), x0.data(), z0.data(), nullptr);
    char path[] = "/tmp/vm3dcal_threads_XXXXXX";
    close(mkstemp(path));
    ASSERT_EQ(vm3dcal_calibration_save(calibration_, path, nullptr), VM3DCAL_OK);
    std::vector<std::thread> threads;
    // Each thread adds only to its own element, so the counters need no lock. googletest checks
    // them after the threads have ended.
    std::vector<int> failures(6, 0);
    for (int t = 0; t < 6; ++t) {
        // `t` is captured by value because the loop changes it while threads start. The rest is
        // captured by reference and must outlive the threads, which the join below ensures.
        threads.emplace_back([&, t] {
            std::vector<float> x(p.size()), z(p.size());
            for (int i = 0; i < 200; ++i) {
                // Threads 0, 2 and 4 map through the shared handle while 1, 3 and 5 load and
                // release their own, 200 times each.
                if (t % 2 == 0) {
                    vm3dcal_calibration_map_profile(calibration_, 0, p.size(), p.data(), x.data(), z.data(), nullptr);
                    failures[static_cast<size_t>(t)] += std::memcmp(x.data(), x0.data(), x.size() * 4) != 0;
                } else {
                    vm3dcal_calibration own = nullptr;
                    failures[static_cast<size_t>(t)] += vm3dcal_calibration_load(path, &own, nullptr) != 0;
                    // If the load failed, `own` is still null and its release succeeds, so one
                    // failure is counted once.
                    failures[static_cast<size_t>(t)] += vm3dcal_calibration_release(own, nullptr) != 0;
                }
            }
        });
    }
    // The loading threads open the file until their last round, so it may be removed only after
    // all have been joined.
    for (auto& th : threads) th.join();
    unlink(path);
    for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
