// The view with a calibration: profiles and range rows in millimetres, a
// window changed from the page that re-applies the calibration or says it
// no longer fits, recordings of the calibrated window, and calibrations
// that do not fit the camera refused before the view starts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "calibration/window.hpp"
#include "calibration_sim.hpp"
#include "fixture.hpp"
#include "image/pgm.hpp"
#include "vm3dcal.h"

using namespace viewtest;

namespace {

// The RX71's own target: its 512 lines see too few of the 8 mm teeth.
const std::string kRx71 = "sim:CameraName=RX71 view test;PeakDetector.Mode=1;AcquisitionFrameRate=2000;"
                          "Sim.Scene=sawtooth;Sim.Pitch=4;Sim.Depth=2";

// Planes are measured this well over the calibrated width (the accuracy
// promise: 0.05% of the 64 mm covered).
constexpr double kPlaneTolerance = 0.032;

// Fits the camera to the sawtooth at the accuracy work's six heights and
// saves the result at `path`; without `withWindow` the calibration names no
// camera.
void fitAndSave(const std::string& camera, double pitch, double depth, const std::string& path,
                bool withWindow = true) {
    // Heights and profiles are paired by index in the fit, so a profile is taken after each stage
    // move and stored in the order of poseHeights().
    calsim::Camera cam(camera);
    std::vector<std::vector<float>> profiles;
    for (double h : calsim::poseHeights()) {
        cam.setStage(h);
        profiles.push_back(cam.profile());
    }
    // These pointers borrow the storage of `profiles`, which therefore has to stay alive and
    // unchanged until the fit returns. Their number is also the pose count given to the fit.
    std::vector<const float*> pointers;
    for (const auto& p : profiles) pointers.push_back(p.data());
    const vm3dcal_window window = profileWindow(cam.handle(), parseCameraSpec(camera), nullptr);
    vm3dcal_calibration c = nullptr;
    vm3dcal_error err;
    if (vm3dcal_calibration_fit(pitch, depth, static_cast<int>(pointers.size()), calsim::poseHeights().data(),
                                pointers.data(), cam.points(), withWindow ? &window : nullptr, &c, &err) != VM3DCAL_OK)
        throw std::runtime_error(camera + ": the fit failed: " + err.message);
    // The save's result is kept until the handle has been released, so a failed save throws
    // without leaking it. Release gets no error struct, which leaves the save's message in `err`
    // intact.
    const int saved = vm3dcal_calibration_save(c, path.c_str(), &err);
    vm3dcal_calibration_release(c, nullptr);
    if (saved != VM3DCAL_OK) throw std::runtime_error(err.message);
}

// Calibrations made once for the program, in a folder removed at its end.
struct Calibrations {
    // `noCamera` comes from the same poses as `rx73` but is fitted without a window. `narrow`
    // covers columns 400 to 1599 (400 + 1200 - 1), the range quoted by the refusal test.
    std::string dir, rx73, rx71, noCamera, narrow;
    Calibrations() {
        // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array
        // and `dir` is set after the call.
        char pattern[] = "/tmp/vm3d_view_cal_XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
        dir = pattern;
        rx73 = dir + "/rx73.cal.json";
        rx71 = dir + "/rx71.cal.json";
        noCamera = dir + "/nocamera.cal.json";
        narrow = dir + "/narrow.cal.json";
        fitAndSave(calsim::cameraName(""), calsim::kPitch, calsim::kDepth, rx73);
        fitAndSave(kRx71, 4.0, 2.0, rx71);
        fitAndSave(calsim::cameraName(""), calsim::kPitch, calsim::kDepth, noCamera, false);
        fitAndSave(calsim::cameraName("Window.X=400;Window.W=1200"), calsim::kPitch, calsim::kDepth, narrow);
    }
    // This also removes what the refusal test adds to the folder: its recording and its file that
    // is no calibration.
    ~Calibrations() { std::filesystem::remove_all(dir); }
};
// Built on the first call, so the four fits cost time in whichever test asks first; later calls
// share the files. Tests must leave them unchanged.
const Calibrations& calibrations() {
    static const Calibrations made;
    return made;
}

// Raw frames of `camera` as a recording at `path`.
void record(const std::string& camera, const std::string& path, int frames) {
    Camera cam(parseCameraSpec(camera));
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) throw std::runtime_error("cannot write " + path);
    // Acquisition has to be running before the first wait. Each pass waits for a frame before
    // copying the raw image to the file, so `frames` images follow one another in a single PGM
    // stream.
    cam.grab();
    for (int i = 0; i < frames; ++i) {
        waitForFrame(cam, 5000);
        writePgmFrame(file, frameImage(cam.rawFrame(false).get()), path);
    }
    cam.freeze();
    std::fclose(file);
}

// A plane seen in mm: every point that has one at `height`.
void expectPlane(const Update& u, double height, int atLeast) {
    // Equal lengths let one index address a point in the position and millimetre arrays. A failed
    // ASSERT leaves this helper but not the calling test.
    ASSERT_EQ(u.x[0].size(), u.profile[0].size());
    ASSERT_EQ(u.z[0].size(), u.profile[0].size());
    int seen = 0;
    for (size_t i = 0; i < u.z[0].size(); ++i) {
        // Points without a height are skipped here, so the count checked at the end is what stops
        // a profile of nothing but NaN from passing.
        if (!std::isfinite(u.z[0][i])) continue;
        ++seen;
        EXPECT_NEAR(u.z[0][i], height, kPlaneTolerance) << "point " << i;
    }
    EXPECT_GE(seen, atLeast);
}

// The decoder leaves x empty when the update carries no "x0" array, which is how an uncalibrated
// profile shows.
bool mapped(const Update& u) { return !u.x[0].empty(); }

// The simulated plane stands at 25 mm with the default RX73 window, the one the calibration was
// made with, so the whole width can be mapped from the start.
class CalibratedViewTest : public ViewServerTest {
protected:
    std::string camera() const override {
        return calsim::cameraName("Sim.Scene=plane;Sim.StageHeight=25;AcquisitionFrameRate=100");
    }
    void adjust(view::ServerConfig&, view::Acquisition::Options& options) const override {
        options.calibration = calibrations().rx73;
    }
};

// Checks the same calibration along three paths: its description in the hello reply, the
// millimetres sent beside a profile, and the scaled heights in the range rows.
TEST_F(CalibratedViewTest, ProfilesAndRangeRowsInMillimetres) {
    WsClient client(port_);
    const json hello = client.join();
    ASSERT_TRUE(hello.contains("calibration"));
    const json& c = hello["calibration"];
    EXPECT_EQ(c["file"], calibrations().rx73);
    EXPECT_EQ(c["camera"], "RX73");
    EXPECT_EQ(c["window"], json::array({0, 0, 2048, 2048}));
    EXPECT_EQ(c["zRange"], json::array({0.0, 64.0}));
    EXPECT_LT(c["rmsPx"].get<double>(), 0.05);

    // An update may lack range rows or mapped points, so the test waits for one that has both and
    // checks them together.
    const Update u = updateWhere(client, [](const Update& x) { return mapped(x) && !x.range.empty(); });
    EXPECT_EQ(u.header["shape"]["calibration"], json({{"applied", true}, {"note", ""}}));
    expectPlane(u, 25.0, 2000);
    // The millimetres are those of the very profile sent with them.
    vm3dcal_calibration check = nullptr;
    // The file is loaded a second time and applied here to the received positions. Exact equality
    // is asked for below, since the same input and calibration must give the same floats.
    ASSERT_EQ(vm3dcal_calibration_load(calibrations().rx73.c_str(), &check, nullptr), VM3DCAL_OK);
    const size_t n = u.profile[0].size();
    std::vector<float> x(n), z(n);
    ASSERT_EQ(vm3dcal_calibration_map_profile(check, 0, n, u.profile[0].data(), x.data(), z.data(), nullptr), VM3DCAL_OK);
    vm3dcal_calibration_release(check, nullptr);
    for (size_t i = 0; i < n; ++i) {
        // The negated test skips a NaN quality as well as zero, which `quality <= 0` would let
        // through.
        if (!(u.quality[0][i] > 0)) continue;
        // NaN is unequal to itself, so the two sides are first compared for being NaN and their
        // values only where the expected one is finite.
        EXPECT_EQ(std::isnan(u.x[0][i]), std::isnan(x[i])) << i;
        if (std::isfinite(x[i])) {
            EXPECT_EQ(u.x[0][i], x[i]) << i;
            EXPECT_EQ(u.z[0][i], z[i]) << i;
        }
    }
    EXPECT_TRUE(u.x[1].empty()) << "one peak sent, one mapped";

    // Range rows hold heights: 25 mm wherever the plane was seen.
    const json& range = u.header["arrays"]["range"];
    ASSERT_EQ(range["unit"], "mm");
    const double origin = range["origin"], step = range["step"];
    EXPECT_LT(step, 0.0015) << "about a micrometre a step";
    int heights = 0;
    // The last n values form one row as wide as the profile; starting there leaves out earlier
    // rows.
    for (size_t i = u.range.size() - n; i < u.range.size(); ++i) {
        // Zero marks a point without a height, so stored values count from 1. With origin 0 and a
        // step of 0.001 mm, 25 mm would be stored as 25001: 0 + (25001 - 1) * 0.001.
        if (!u.range[i]) continue;
        ++heights;
        // One step is added to the tolerance for the rounding to whole steps.
        EXPECT_NEAR(origin + (u.range[i] - 1) * step, 25.0, kPlaneTolerance + step) << i;
    }
    EXPECT_GE(heights, 2000);
    // The first updates may report no mapping time yet, so this waits for one that does;
    // updateWhere is the real check.
    EXPECT_GT(updateWhere(client, [](const Update& x) { return x.stats()["mapMicros"] > 0; }).stats()["mapMicros"], 0);
}

TEST_F(CalibratedViewTest, WindowWritesReapplyTheCalibrationOrSayItNoLongerFits) {
    WsClient client(port_);
    client.join();
    const Update full = updateWhere(client, mapped);
    ASSERT_EQ(full.length(), 2048);

    // A narrower window further right: points shift by Window.X.
    for (const auto& [name, value] : {std::pair{"Window.W", 1200}, std::pair{"Window.X", 400}}) {
        // The width is written first: 400 + 1200 ends at column 1600, inside the 2048, whereas
        // moving X at full width would run past the last column. Waiting for each reply keeps the
        // writes in order.
        client.send({{"type", "write"}, {"name", name}, {"value", value}});
        const json reply = client.expect("written");
        EXPECT_EQ(reply["calibration"], json({{"applied", true}, {"note", ""}})) << name;
    }
    // Updates of the old window may still be on their way after the replies, so both the new width
    // and the new X are awaited.
    const Update narrow = updateWhere(client, [](const Update& x) {
        return mapped(x) && x.length() == 1200 && x.header["shape"]["window"][0] == 400;
    });
    expectPlane(narrow, 25.0, 1150);
    // Point 0 is compared with column 400, point 300 with 700 and point 1199 with 1599, the two
    // ends and one between. A calibration applied without the X shift would miss by 400 columns.
    for (size_t i : {0u, 300u, 1199u}) {
        if (!std::isfinite(narrow.x[0][i]) || !std::isfinite(full.x[0][400 + i])) continue;
        EXPECT_NEAR(narrow.x[0][i], full.x[0][400 + i], 0.02) << "point " << i << " sees column " << 400 + i;
    }

    // Positions of another Window.Y are not those calibrated: said, and the
    // profiles go on in pixels.
    client.send({{"type", "write"}, {"name", "Window.Y"}, {"value", 4}});
    json reply = client.expect("written");
    EXPECT_FALSE(reply["calibration"]["applied"].get<bool>());
    EXPECT_NE(reply["calibration"]["note"].get<std::string>().find("Window.Y"), std::string::npos) << reply.dump();
    // Profile and range data are required too, because an update without them would pass the "not
    // mapped" check below without showing anything.
    const Update unfit = updateWhere(client, [](const Update& x) {
        return x.header["shape"]["window"][1] == 4 && !x.profile[0].empty() && !x.range.empty();
    });
    EXPECT_FALSE(unfit.header["shape"]["calibration"]["applied"].get<bool>());
    EXPECT_EQ(unfit.header["shape"]["calibration"]["note"], reply["calibration"]["note"]);
    EXPECT_FALSE(mapped(unfit));
    EXPECT_FALSE(unfit.header["arrays"]["range"].contains("unit")) << "range rows in positions again";
    EXPECT_EQ(unfit.stats()["error"], "") << "acquisition goes on";

    // Going back to Y = 0 must restore the mapping without a restart. X and the width stay as
    // written above, hence 1150 points again rather than 2000.
    client.send({{"type", "write"}, {"name", "Window.Y"}, {"value", 0}});
    reply = client.expect("written");
    EXPECT_TRUE(reply["calibration"]["applied"].get<bool>());
    expectPlane(updateWhere(client, [](const Update& x) { return mapped(x) && x.header["shape"]["window"][1] == 0; }),
                25.0, 1150);
}

// A recording plays as RX71 data; made with the calibrated RX71 window, it
// maps as the camera did.
class CalibratedPlaybackTest : public ViewServerTest {
protected:
    // camera() builds its name from `path_`, so the path must be set and the recording written
    // before the camera is opened. The appended Sim.Scene has to win over the sawtooth in kRx71.
    void prepare() override {
        path_ = dir_ + "/plane.pgm";
        record(kRx71 + ";Sim.Scene=plane;Sim.StageHeight=25", path_, 3);
    }
    std::string camera() const override { return "file:" + path_ + ":1024x512"; }
    void adjust(view::ServerConfig&, view::Acquisition::Options& options) const override {
        options.calibration = calibrations().rx71;
    }
    std::string path_;
};

// At least 500 of the 1024 recorded columns must map to the 25 mm at which the plane was recorded.
TEST_F(CalibratedPlaybackTest, RecordingOfTheCalibratedWindowInMillimetres) {
    WsClient client(port_);
    client.join();
    expectPlane(updateWhere(client, mapped), 25.0, 500);
}

// Refused before the view starts, each with what does not fit.
TEST(CalibratedViewStart, RefusesWhatDoesNotFitTheCamera) {
    const Calibrations& cals = calibrations();
    const std::string recording = cals.dir + "/rx71.pgm";
    // One frame 800 columns wide serves two cases: with the RX73 calibration the model is wrong,
    // with the RX71 one the width is.
    record(kRx71 + ";Window.W=800;Sim.Scene=plane", recording, 1);
    const std::string notCalibration = cals.dir + "/not.json";
    // The temporary stream is closed at the end of this statement, so the text is on file before a
    // case reads it. It is well-formed JSON, which leaves the content as the ground for refusal.
    std::ofstream(notCalibration) << "{\"format\": \"something else\"}\n";
    struct Case {
        const char* what;
        std::string camera, calibration;
        int code;
        const char* says;
    } cases[] = {
        {"another model", "sim:CameraName=RX72 view test;Sim.Scene=plane", cals.rx73, VM3DCAL_ERR_WINDOW,
         "not \"RX72\""},
        {"another Window.Y", calsim::cameraName("Window.Y=4;Sim.Scene=plane"), cals.rx73, VM3DCAL_ERR_WINDOW,
         "Window.Y"},
        {"columns outside the calibrated ones", calsim::cameraName("Sim.Scene=plane"), cals.narrow,
         VM3DCAL_ERR_WINDOW, "not inside the calibrated columns 400 .. 1599"},
        {"a calibration naming no camera", calsim::cameraName("Sim.Scene=plane"), cals.noCamera, VM3DCAL_ERR_WINDOW,
         "names no camera"},
        {"a recording, RX73 calibration", "file:" + recording + ":800x512", cals.rx73, VM3DCAL_ERR_WINDOW,
         "a recording plays as RX71 data"},
        {"a recording of another width", "file:" + recording + ":800x512", cals.rx71, VM3DCAL_ERR_WINDOW,
         "hold 800 grey-image columns"},
        {"not a calibration", calsim::cameraName(""), notCalibration, VM3DCAL_ERR_FORMAT, "not a calibration file"},
        {"no file", calsim::cameraName(""), cals.dir + "/missing.json", VM3DCAL_ERR_FILE, "missing.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        view::Acquisition::Options options;
        options.calibration = c.calibration;
        const CameraSpec spec = parseCameraSpec(c.camera);
        // Set from inside the camera factory, this tells whether the refusal came before or after
        // the view asked for its camera.
        bool opened = false;
        try {
            view::Acquisition acquisition(
                [&] {
                    // Set before the camera is built, so an attempt to open that throws counts as
                    // well.
                    opened = true;
                    return std::make_unique<Camera>(spec);
                },
                options);
            ADD_FAILURE() << "accepted";
        } catch (const KitError& e) {
            // Code and text are both checked, since six of the eight cases share
            // VM3DCAL_ERR_WINDOW and differ just in what the message says.
            EXPECT_EQ(e.code(), c.code);
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
            // A window can be judged against the camera after opening it, so `opened` is left
            // unchecked for these cases. File and format errors need no camera and must come
            // first.
            if (c.code == VM3DCAL_ERR_WINDOW)
                EXPECT_NE(std::string(e.what()).find(c.calibration), std::string::npos) << "names the file";
            else
                EXPECT_FALSE(opened) << "a file that is no calibration stops the view before the camera opens";
        }
    }
}

}  // namespace
