// vm3d calibrate, vm3d cloud and vm3d scan --calibration on the simulated
// camera's optics, run as a user runs them: the files they write read back
// against the scene's truth in millimetres, and bad input refused without
// a calibration file written or a good one replaced.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "image/png.hpp"
#include "image/tiff.hpp"
#include "run_tool.hpp"

using namespace vm3d;

namespace {

// Fast, small frames of the target on the stage (peak data only).
std::string sim(const std::string& settings) {
    return "sim:CameraName=RX73 cal test;Window.H=10;PeakDetector.Mode=2;AcquisitionFrameRate=5000;" + settings;
}

class CalibrateToolTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/vm3d_calibrate_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        shared_ = pattern;
        // One calibration for the tests that only use one, made as the
        // README's newcomer makes it: live, the stage moving itself.
        const ToolRun r = runTool({"calibrate", sim("Sim.Scene=sawtooth"), "--target", "sawtooth:8,4", "--heights",
                                   "0,12,24,36,48,60", "--out", "good.json", "--report", "report"},
                                  shared_);
        ASSERT_EQ(r.status, 0) << r.err;
        calibrateOutput_ = r.out;
        calibrateErrors_ = r.err;
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(shared_); }
    void SetUp() override {
        char pattern[] = "/tmp/vm3d_calibrate_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        std::filesystem::copy_file(shared_ + "/good.json", path("good.json"));
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    ToolRun run(const std::vector<std::string>& args, const RunOptions& options = {}) const {
        return runTool(args, dir_, options);
    }
    // A scan of the simulated scene into a folder of this test.
    void scan(const std::string& settings, const std::string& out, int frames = 4,
              const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> args = {"scan", sim(settings), "--frames", std::to_string(frames), "--out", path(out)};
        args.insert(args.end(), extra.begin(), extra.end());
        const ToolRun r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // Names in the test's folder, hidden ones too: what a failure left.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    static std::string shared_, calibrateOutput_, calibrateErrors_;
    std::string dir_;
};
std::string CalibrateToolTest::shared_, CalibrateToolTest::calibrateOutput_, CalibrateToolTest::calibrateErrors_;

void spit(const std::string& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

struct Ply {
    uint64_t vertices = 0;
    std::vector<float> xyz;
};

Ply readPly(const std::string& file) {
    const std::string bytes = readText(file);
    Ply ply;
    const size_t end = bytes.find("end_header\n");
    EXPECT_NE(end, std::string::npos);
    EXPECT_NE(bytes.find("format binary_little_endian 1.0"), std::string::npos);
    const size_t at = bytes.find("element vertex ");
    ply.vertices = std::stoull(bytes.substr(at + 15));
    const size_t data = end + 11;
    EXPECT_EQ(bytes.size() - data, 12 * ply.vertices);
    ply.xyz.resize((bytes.size() - data) / 4);
    std::memcpy(ply.xyz.data(), bytes.data() + data, 4 * ply.xyz.size());
    return ply;
}

}  // namespace

// The newcomer's path: the live calibration above prints its residuals
// and range and a picture; a scan of a lying cylinder (radius 20 mm on the
// stage at 10 mm) with it gives a height map whose crest stands at 50 mm
// and whose flanks follow the circle, a cloud in mm and a CSV with x and z.
TEST_F(CalibrateToolTest, NewcomerCalibratesTheSimulatorAndGetsAHeightMapInMillimetres) {
    EXPECT_NE(calibrateOutput_.find("residuals:"), std::string::npos) << calibrateOutput_;
    EXPECT_NE(calibrateOutput_.find("covered:     Z 0.000 to 64.000 mm"), std::string::npos) << calibrateOutput_;
    EXPECT_NE(calibrateErrors_.find("pose 6 of 6: the simulated stage moves to 60 mm"), std::string::npos)
        << calibrateErrors_;
    const Image picture = readPng(shared_ + "/report/poses.png");
    EXPECT_EQ(picture.channels, 3);
    EXPECT_GT(picture.height, 6 * 150);
    const std::string features = readText(shared_ + "/report/features.csv");
    EXPECT_EQ(features.rfind("pose,height,kind,", 0), 0u);
    EXPECT_GT(std::count(features.begin(), features.end(), '\n'), 100);

    constexpr int kFrames = 3;
    scan("Sim.Scene=cylinder;Sim.StageHeight=10", "cylinder", kFrames, {"--calibration", path("good.json")});
    const FloatImage map = readFloatTiff(path("cylinder/heightmap.tiff"));
    ASSERT_EQ(map.height, kFrames);
    EXPECT_GT(map.info.xSpacingMm, 0.03);
    EXPECT_LT(map.info.xSpacingMm, 0.07);
    int nan = 0, onCylinder = 0;
    double crest = 0.0;
    // Column i lies at X = first + i x step, as the description says.
    const std::string& d = map.info.description;
    const double x0 = std::stod(d.substr(d.find("X = ") + 4));
    for (int y = 0; y < map.height; ++y)
        for (int i = 0; i < map.width; ++i) {
            const float z = map.at(i, y);
            if (std::isnan(z)) {
                ++nan;
                continue;
            }
            const double x = x0 + i * map.info.xSpacingMm;
            crest = std::max(crest, static_cast<double>(z));
            if (std::fabs(x) < 16.0) {  // on the cylinder's upper part, axis at X = 0, Z = 30
                EXPECT_NEAR(z, 30.0 + std::sqrt(400.0 - x * x), 0.03) << "X " << x;
                ++onCylinder;
            } else if (std::fabs(x) > 22.0) {
                EXPECT_NEAR(z, 10.0, 0.03) << "X " << x;  // the stage
            }
        }
    EXPECT_NEAR(crest, 50.0, 0.03);
    EXPECT_GT(onCylinder, kFrames * 600);
    EXPECT_GT(nan, 0);  // the outer columns lie beyond what the calibration covers

    const Ply ply = readPly(path("cylinder/cloud.ply"));
    EXPECT_GT(ply.vertices, static_cast<uint64_t>(kFrames) * 2000);
    for (size_t v = 0; v < ply.vertices; v += 97) {
        const float x = ply.xyz[3 * v], y = ply.xyz[3 * v + 1], z = ply.xyz[3 * v + 2];
        EXPECT_GE(z, 9.9f);
        EXPECT_LE(z, 50.1f);
        EXPECT_GE(x, -60.0f);
        EXPECT_LE(x, 60.0f);
        EXPECT_EQ(y, std::round(y));  // frame x 1 mm
    }
    const std::string csv = readText(path("cylinder/scan.csv"));
    EXPECT_EQ(csv.substr(0, csv.find('\n')), "frame,column,profile,width,quality,linescan,x,z");
    const Image preview = readPng(path("cylinder/preview.png"));
    EXPECT_EQ(preview.width, 2048);
    EXPECT_EQ(preview.height, kFrames + 34);  // and the scale bar

    // An uncalibrated scan into the same folder takes the height map away.
    scan("Sim.Scene=cylinder;Sim.StageHeight=10", "cylinder", 2);
    EXPECT_FALSE(std::filesystem::exists(path("cylinder/heightmap.tiff")));
}

// From range images: poses scanned one by one, the calibration recording
// the camera named; vm3d cloud of a plane then measures its height, with
// Y in steps of --y-pitch and the grid asked for.
TEST_F(CalibrateToolTest, FromRangeImagesThenCloud) {
    std::vector<std::string> args = {"calibrate", "--target", "sawtooth:8,4", "--out", path("files.json"),
                                     "--camera", sim("Sim.Scene=sawtooth")};
    for (int h : {0, 15, 30, 45, 60}) {
        scan("Sim.Scene=sawtooth;Sim.StageHeight=" + std::to_string(h), "pose" + std::to_string(h));
        args.push_back("--pose");
        args.push_back(std::to_string(h) + "=" + path("pose" + std::to_string(h)));
    }
    const ToolRun c = run(args);
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_NE(c.out.find("(RX73, Window.X 0, Window.W 2048)"), std::string::npos) << c.out;
    EXPECT_NE(readText(path("files.json")).find("\"RX73\""), std::string::npos);

    scan("Sim.Scene=plane;Sim.StageHeight=33.3", "plane", 5);
    const ToolRun r = run({"cloud", path("plane"), "--calibration", path("files.json"), "--y-pitch", "0.25",
                           "--grid", "0.1"});
    ASSERT_EQ(r.status, 0) << r.err;
    const FloatImage map = readFloatTiff(path("plane/heightmap.tiff"));
    EXPECT_EQ(map.height, 5);
    EXPECT_NEAR(map.info.xSpacingMm, 0.1, 1e-6);
    EXPECT_NEAR(map.info.ySpacingMm, 0.25, 1e-6);
    int seen = 0;
    for (float z : map.values)
        if (!std::isnan(z)) {
            EXPECT_NEAR(z, 33.3, 0.03);
            ++seen;
        }
    EXPECT_GT(seen, 5 * 900);
    const Ply ply = readPly(path("plane/cloud.ply"));
    EXPECT_NEAR(ply.xyz[3 * (ply.vertices - 1) + 1], 1.0f, 1e-6);  // the 5th frame at 4 x 0.25 mm
}

// Bad input: a clear message naming what is wrong, status 1, and the good
// calibration file where --out points left as it was, nothing beside it.
TEST_F(CalibrateToolTest, BadInputIsRefusedAndTheGoodFileStays) {
    scan("Sim.Scene=sawtooth", "p0");
    scan("Sim.Scene=sawtooth;Sim.StageHeight=12", "p12");
    scan("Sim.Scene=plane;Sim.StageHeight=12", "flat");
    scan("Sim.Scene=sawtooth;Sim.StageHeight=12;Window.W=1024", "narrow");
    spit(path("notes.json"), "{\"format\": \"something else\"}");
    std::filesystem::copy_file(path("good.json"), path("future.json"));
    {
        std::string text = readText(path("good.json"));
        const size_t at = text.find("\"version\": 1");
        ASSERT_NE(at, std::string::npos) << text.substr(0, 200);
        text.replace(at, 12, "\"version\": 7");
        spit(path("future.json"), text);
    }
    const std::string good = readText(path("good.json"));
    const std::vector<std::string> before = entries();
    const std::string out = path("good.json");
    const std::vector<std::string> poses = {"--pose", "0=" + path("p0"), "--pose", "12=" + path("p12")};
    auto calibrate = [&](std::string target, std::vector<std::string> more) {
        std::vector<std::string> a = {"calibrate", "--target", target, "--out", out};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"no target in the image", calibrate("sawtooth:8,4", {"--pose", "0=" + path("p0"), "--pose", "12=" + path("flat")}),
         "no sawtooth target found in the profile [" + path("flat/range.png") + "]"},
        {"a missing file", calibrate("sawtooth:8,4", {"--pose", "0=" + path("p0"), "--pose", "12=" + path("gone.png")}),
         "gone.png: No such file"},
        {"a folder without a range image", calibrate("sawtooth:8,4", {"--pose", "0=" + path("p0"), "--pose", "12=" + dir_}),
         "holds no range.png"},
        {"an 8-bit RGB PNG", calibrate("sawtooth:8,4", {"--pose", "0=" + path("p0"), "--pose", "12=" + path("p12/preview.png")}),
         "8-bit colour PNG, not a range image"},
        {"not a PNG", calibrate("sawtooth:8,4", {"--pose", "0=" + path("p0"), "--pose", "12=" + path("p12/scan.csv")}),
         "is not a PNG file"},
        {"a pitch of 0", calibrate("sawtooth:0,4", poses), "pitch P must be a finite number"},
        {"a negative depth", calibrate("sawtooth:8,-4", poses), "depth D must be a finite number"},
        {"a pitch not finite", calibrate("sawtooth:nan,4", poses), "not 'nan'"},
        {"a depth not finite", calibrate("sawtooth:8,inf", poses), "not 'inf'"},
        {"another target", calibrate("grid:8,4", poses), "'sawtooth:P,D'"},
        {"a negative height", calibrate("sawtooth:8,4", {"--pose", "-1=" + path("p0"), "--pose", "12=" + path("p12")}),
         "height of --pose -1="},
        {"a height not finite", calibrate("sawtooth:8,4", {"--pose", "0=" + path("p0"), "--pose", "inf=" + path("p12")}),
         "height of --pose inf="},
        {"a height that is no number", calibrate("sawtooth:8,4", {"--pose", "x=" + path("p0"), "--pose", "12=" + path("p12")}),
         "not 'x'"},
        {"live heights", {"calibrate", sim("Sim.Scene=sawtooth"), "--target", "sawtooth:8,4", "--heights", "0,-5", "--out", out},
         "height 2 of --heights"},
        {"one pose", calibrate("sawtooth:8,4", {"--pose", "0=" + path("p0")}), "two heights at least"},
        {"two poses at one height", calibrate("sawtooth:8,4", {"--pose", "0=" + path("p0"), "--pose", "0=" + path("p12")}),
         "both at height 0 mm"},
        {"a depth the data contradict", calibrate("sawtooth:8,4.6", poses), "contradict a sawtooth"},
        {"poses of two widths", calibrate("sawtooth:8,4", {"--pose", "0=" + path("p0"), "--pose", "12=" + path("narrow")}),
         "must come from one window"},
        {"a cloud with a file that is not a calibration", {"cloud", path("p12"), "--calibration", path("p12/scan.csv")},
         "is not a calibration file"},
        {"a cloud with another JSON", {"cloud", path("p12"), "--calibration", path("notes.json")}, "notes.json"},
        {"a cloud with a newer calibration file", {"cloud", path("p12"), "--calibration", path("future.json")}, "version"},
        {"a cloud with a missing calibration", {"cloud", path("p12"), "--calibration", path("none.json")}, "none.json"},
        {"a cloud of another width", {"cloud", path("narrow"), "--calibration", out}, "profiles of 1024 points"},
        {"a cloud of an RGB PNG", {"cloud", path("p12/preview.png"), "--calibration", out}, "not a range image"},
        {"a scan of another model", {"scan", "sim:CameraName=RX72 x;Window.H=10;PeakDetector.Mode=2;Sim.Scene=plane",
                                     "--frames", "1", "--out", path("p12"), "--calibration", out},
         "model \"RX73\", not \"RX72\""},
    };
    for (const Case& c : cases) {
        const ToolRun r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(readText(out), good) << c.what;
        EXPECT_EQ(entries(), before) << c.what;
    }
}

// Another window of the calibrated camera: inside the calibrated columns
// it measures, beyond them it is refused; a calibration from images that
// named no camera serves no camera, but maps its range images.
TEST_F(CalibrateToolTest, WindowsAfterCalibration) {
    std::vector<std::string> args = {"calibrate", "--target", "sawtooth:8,4", "--out", path("narrow.json"),
                                     "--camera", sim("Sim.Scene=sawtooth;Window.X=512;Window.W=1024")};
    std::vector<std::string> anonymous = {"calibrate", "--target", "sawtooth:8,4", "--out", path("anonymous.json"),
                                          "--window-x", "512"};
    for (int h : {0, 20, 40, 60}) {
        const std::string name = "n" + std::to_string(h);
        scan("Sim.Scene=sawtooth;Window.X=512;Window.W=1024;Sim.StageHeight=" + std::to_string(h), name);
        for (auto* a : {&args, &anonymous}) {
            a->push_back("--pose");
            a->push_back(std::to_string(h) + "=" + path(name));
        }
    }
    ASSERT_EQ(run(args).status, 0);
    ASSERT_EQ(run(anonymous).status, 0);

    scan("Sim.Scene=plane;Sim.StageHeight=25;Window.X=600;Window.W=800", "inside", 2,
         {"--calibration", path("narrow.json")});
    const FloatImage map = readFloatTiff(path("inside/heightmap.tiff"));
    int seen = 0;
    for (float z : map.values)
        if (!std::isnan(z)) {
            EXPECT_NEAR(z, 25.0, 0.03);
            ++seen;
        }
    EXPECT_GT(seen, 2 * 700);

    struct Case {
        const char* what;
        std::string camera, calibration, says;
    };
    const Case cases[] = {
        {"columns beyond the calibrated ones", sim("Sim.Scene=plane;Window.X=256;Window.W=1024"), "narrow.json",
         "not inside the calibrated columns"},
        {"another Window.Y", sim("Sim.Scene=plane;Window.X=512;Window.W=1024;Window.Y=4"), "narrow.json", "Window.Y"},
        {"no camera named", sim("Sim.Scene=plane;Window.X=512;Window.W=1024"), "anonymous.json",
         "names no camera"},
    };
    for (const Case& c : cases) {
        const ToolRun r = run({"scan", c.camera, "--frames", "1", "--out", path("x"), "--calibration", path(c.calibration)});
        EXPECT_EQ(r.status, 1) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ": " << r.err;
        EXPECT_FALSE(std::filesystem::exists(path("x/range.png"))) << c.what;
    }
    scan("Sim.Scene=plane;Sim.StageHeight=25;Window.X=512;Window.W=1024", "own", 1);
    EXPECT_EQ(run({"cloud", path("own"), "--calibration", path("anonymous.json")}).status, 0);
}

// A camera without a stage: the tool asks for each height and reads a
// line for it; standard input at its end stops before the fit.
TEST_F(CalibrateToolTest, AsksForEachHeightWithoutAStage) {
    const std::string good = readText(path("good.json"));
    // The built-in scene has no stage (and no sawtooth).
    const std::string camera = "sim:CameraName=RX73 x;Window.W=256;Window.H=10;PeakDetector.Mode=2;"
                               "AcquisitionFrameRate=5000";
    ToolRun r = run({"calibrate", camera, "--target", "sawtooth:8,4", "--heights", "0,10", "--out", path("good.json")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("pose 1 of 2: put the target at 0 mm and press Enter"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("stopped before pose 1"), std::string::npos) << r.err;

    spit(path("answers"), "\n\n");
    RunOptions options;
    options.stdinPath = path("answers");
    r = run({"calibrate", camera, "--target", "sawtooth:8,4", "--heights", "0,10", "--out", path("good.json"),
             "--frames", "2", "--report", path("failed")},
            options);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("pose 2 of 2: put the target at 10 mm"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the heights cannot be told apart"), std::string::npos) << r.err;
    // The refused fit still shows what the poses looked like.
    EXPECT_TRUE(std::filesystem::exists(path("failed/poses.png")));
    EXPECT_EQ(readText(path("good.json")), good);
}

// Command lines that are wrong as such: status 2 with the usage.
TEST_F(CalibrateToolTest, BadCommandLines) {
    const std::vector<std::vector<std::string>> lines = {
        {"calibrate", "--pose", "0=a", "--pose", "1=b", "--out", "f"},               // no target
        {"calibrate", "--target", "sawtooth:8,4", "--pose", "0=a", "--pose", "1=b"},  // no out
        {"calibrate", "--target", "sawtooth:8,4", "--pose", "a", "--out", "f"},       // no height
        {"calibrate", "--target", "sawtooth:8,4", "--out", "f"},                      // no poses
        {"calibrate", "sim:x", "--target", "sawtooth:8,4", "--out", "f"},             // no heights
        {"calibrate", "sim:x", "--target", "sawtooth:8,4", "--heights", "1,2", "--pose", "0=a", "--out", "f"},
        {"calibrate", "--target", "sawtooth:8,4", "--heights", "1,2", "--out", "f"},
        {"calibrate", "--target", "sawtooth:8,4", "--pose", "0=a", "--window-x", "-1", "--out", "f"},
        {"calibrate", "--target", "sawtooth:8,4", "--pose", "0=a", "--window-x", "1", "--camera", "sim:", "--out", "f"},
        {"cloud", "--calibration", "f"},
        {"cloud", "a", "b", "--calibration", "f"},
        {"cloud", "a"},
        {"cloud", "a", "--calibration", "f", "--y-pitch", "0"},
        {"cloud", "a", "--calibration", "f", "--grid", "-1"},
        {"scan", "--grid", "0.1"},
        {"scan", "--calibration", "f", "--scale-x", "2"},
        {"scan", "--calibration", "f", "--grid", "0"},
    };
    for (const auto& line : lines) {
        const ToolRun r = run(line);
        std::string shown;
        for (const auto& a : line) shown += a + " ";
        EXPECT_EQ(r.status, 2) << shown << r.err;
        EXPECT_NE(r.err.find("usage: vm3d " + line[0]), std::string::npos) << shown << r.err;
    }
}
