// vm3d on the simulated GigE camera: the decoded outputs must be what the
// simulator encoded into the frames, and recordings must play back.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "acqsim_testing.h"
#include "camera/camera.hpp"
#include "image/pgm.hpp"
#include "image/png.hpp"
#include "run_tool.hpp"
#include "tev3d_acquire.h"

using namespace vm3d;

namespace {

class SimToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vm3d_sim_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    ToolRun run(const std::vector<std::string>& args) const { return runTool(args, dir_); }
    std::string dir_;
};

// A small RX73 whose scene pass is as long as the scan, fast enough that a
// scan takes milliseconds.
std::string simCamera(const std::string& extra = "") {
    std::string s = "sim:CameraName=RX73 tool test;Window.W=96;Window.H=30;PeakDetector.Mode=1;"
                    "PeakDetector.NrOfPeaks=2;AcquisitionFrameRate=5000;Sim.SceneLength=24";
    if (!extra.empty()) s += ";" + extra;
    return s;
}

struct Truth {
    std::vector<float> position, width, quality;
    std::vector<short> linescan;
};

// Opens the same simulated camera in this process and reads what it
// encodes into its first `frames` frames; the simulator numbers frames
// from 0 after opening, so these are the frames the tool saw.
std::vector<Truth> simulatorTruth(const std::string& parameters, int frames, int peak, int points) {
    std::vector<Truth> truth;
    tev3d_frame_grabber grabber = nullptr;
    tev3d_error err{-1, {}};
    if (tev3d_frame_grabber_new_from_file("gige.fgd", parameters.c_str(), &grabber, &err) < 0) {
        ADD_FAILURE() << err.message;
        return truth;
    }
    tev3d_frame_grabber_grab(grabber, nullptr);
    for (int i = 0; i < frames; ++i) {
        Truth t;
        t.position.resize(points);
        t.width.resize(points);
        t.quality.resize(points);
        t.linescan.resize(points);
        tev3d_frame frame = nullptr;
        EXPECT_GE(tev3d_frame_grabber_wait(grabber, 2000, nullptr), 0);
        EXPECT_GE(tev3d_frame_grabber_get_frame(grabber, &frame, nullptr), 0);
        EXPECT_EQ(acqtest_sim_frame_number(frame), i);
        EXPECT_EQ(acqtest_sim_truth(frame, peak, t.position.data(), t.width.data(), t.quality.data(),
                                    t.linescan.data(), points),
                  points);
        tev3d_frame_release(frame, nullptr);
        truth.push_back(std::move(t));
    }
    tev3d_frame_grabber_freeze(grabber, nullptr);
    tev3d_frame_grabber_release(grabber);
    return truth;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) result.push_back(line);
    return result;
}

}  // namespace

// Both peaks: the range image must hold round(position * 64) of every point
// the simulator encoded with a laser return, 0 in the bore; the CSV must
// carry width, quality and line scan of the same peak.
TEST_F(SimToolTest, ScanHoldsTheSimulatedSceneForEitherPeak) {
    constexpr int kFrames = 24, kPoints = 96;
    for (int peak : {0, 1}) {
        const std::string out = path("scan" + std::to_string(peak));
        const ToolRun r = run({"scan", simCamera(), "--frames", std::to_string(kFrames), "--peak",
                               std::to_string(peak), "--out", out});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("lost frames: 0"), std::string::npos) << r.out;
        const std::vector<Truth> truth = simulatorTruth(simCamera(), kFrames, peak, kPoints);
        ASSERT_EQ(truth.size(), static_cast<size_t>(kFrames));

        const Image range = readPng(out + "/range.png");
        ASSERT_EQ(range.width, kPoints);
        ASSERT_EQ(range.height, kFrames);
        ASSERT_EQ(range.depth, 16);
        int holes = 0;
        for (int f = 0; f < kFrames; ++f)
            for (int x = 0; x < kPoints; ++x) {
                const bool valid = truth[f].position[x] > 0 && truth[f].quality[x] > 0;
                holes += valid ? 0 : 1;
                const long expected = valid ? std::lround(truth[f].position[x] * 64) : 0;
                ASSERT_EQ(range.at(x, f), expected) << "peak " << peak << " frame " << f << " point " << x;
            }
        EXPECT_GT(holes, 0) << "peak " << peak << ": the scene has no point without a return";
        EXPECT_LT(holes, kFrames * kPoints) << "peak " << peak;

        const auto csv = lines(readText(out + "/scan.csv"));
        ASSERT_EQ(csv.size(), 1u + kFrames * kPoints);
        EXPECT_EQ(csv[0], "frame,column,profile,width,quality,linescan");
        const Truth& last = truth.back();
        for (int x = 0; x < kPoints; x += 7) {
            int frame = 0, column = 0, scan = 0;
            float position = 0, width = 0, quality = 0;
            ASSERT_EQ(std::sscanf(csv[1 + (kFrames - 1) * kPoints + x].c_str(), "%d,%d,%f,%f,%f,%d", &frame,
                                  &column, &position, &width, &quality, &scan),
                      6);
            EXPECT_EQ(frame, kFrames - 1);
            EXPECT_EQ(column, x);
            EXPECT_EQ(position, last.position[x]) << x;
            EXPECT_EQ(width, last.width[x]) << x;
            EXPECT_EQ(quality, last.quality[x]) << x;
            EXPECT_EQ(scan, last.linescan[x]) << x;
        }
    }
}

// The grey image follows the sub-frame: 8 or 16 bits as the camera sends
// it, and none in the peak-data-only mode.
TEST_F(SimToolTest, GreyImageFollowsModeAndResolution) {
    const struct { const char* settings; int depth; } cases[] = {
        {"DataResolution=0", 8}, {"DataResolution=2", 16}, {"PeakDetector.Mode=2", 0}};
    for (const auto& c : cases) {
        // One folder for all: a grey image left from an earlier scan must go.
        const std::string out = path("scan");
        const ToolRun r = run({"scan", simCamera(c.settings), "--frames", "3", "--out", out});
        ASSERT_EQ(r.status, 0) << c.settings << ": " << r.err;
        if (c.depth == 0) {
            EXPECT_FALSE(std::filesystem::exists(out + "/grey.png"));
            EXPECT_NE(r.out.find("no grey image"), std::string::npos) << r.out;
            continue;
        }
        const Image grey = readPng(out + "/grey.png");
        EXPECT_EQ(grey.width, 96) << c.settings;
        EXPECT_EQ(grey.height, 30 - 10) << c.settings;
        EXPECT_EQ(grey.depth, c.depth) << c.settings;
    }
}

// A record that fails half-way removed the recording it was to replace.
TEST_F(SimToolTest, FailedRecordLeavesTheOldRecording) {
    std::ofstream(path("rec.pgm")) << "the recording of yesterday";
    const ToolRun r = run({"record", simCamera("AcquisitionFrameRate=2"), "--frames", "3", "--timeout", "5",
                           path("rec.pgm")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("error -16"), std::string::npos) << r.err;
    EXPECT_EQ(readText(path("rec.pgm")), "the recording of yesterday");
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
        EXPECT_NE(entry.path().filename().string().rfind(".rec.pgm.", 0), 0u) << "left behind: " << entry.path();
}

// 16-bit frames go into the recording big-endian and come back out of the
// recording player pixel for pixel.
TEST_F(SimToolTest, RecordPlaysBackThroughTheRecordingPlayer) {
    const std::string camera = simCamera("DataResolution=2");
    const ToolRun r = run({"record", camera, "--frames", "3", path("rec.pgm")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("recorded 3 frames of 96 x 30 pixels (16-bit)"), std::string::npos) << r.out;

    tev3d_frame_grabber player = nullptr;
    ASSERT_GE(tev3d_frame_grabber_new_from_file("file.fgd", path("rec.pgm").c_str(), &player, nullptr), 0);
    tev3d_frame_grabber_grab(player, nullptr);
    PgmReader file(path("rec.pgm"));
    for (int i = 0; i < 3; ++i) {
        Image written;
        ASSERT_TRUE(file.next(written));
        ASSERT_GE(tev3d_frame_grabber_wait(player, 1000, nullptr), 0);
        tev3d_frame frame = nullptr;
        ASSERT_GE(tev3d_frame_grabber_get_frame(player, &frame, nullptr), 0);
        EXPECT_EQ(tev3d_frame_get_data_type(frame, 0, nullptr), TEV3D_DATA_TYPE_16BIT);
        char* base = nullptr;
        tev3d_frame_vpa_entry* table = nullptr;
        ASSERT_GE(tev3d_frame_get_vpa(frame, 0, &base, &table, nullptr), 0);
        int mismatches = 0;
        for (int y = 0; y < written.height; ++y)
            for (int x = 0; x < written.width; ++x) {
                uint16_t value;
                std::memcpy(&value, base + table[x].x_offset + table[y].y_offset, 2);
                mismatches += value != written.at(x, y);
            }
        EXPECT_EQ(mismatches, 0) << "frame " << i;
        // 12-bit data: nothing above bit 11, and not all zero.
        EXPECT_LT(*std::max_element(written.samples.begin(), written.samples.end()), 4096);
        EXPECT_GT(*std::max_element(written.samples.begin(), written.samples.end()), 255);
        tev3d_frame_release(frame, nullptr);
    }
    tev3d_frame_grabber_freeze(player, nullptr);
    tev3d_frame_grabber_release(player);
}

// A recording names the rate its frames came at, so that the view plays it
// back at that rate: the camera's setting, and a recording recorded again
// keeps the rate it names.
TEST_F(SimToolTest, RecordNamesTheRateItRecordedAt) {
    ToolRun r = run({"record", simCamera("AcquisitionFrameRate=1234.5"), "--frames", "3", path("rec.pgm")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string recorded = readText(path("rec.pgm"));
    EXPECT_EQ(recorded.rfind("P5\n# frame-rate 1234.5\n96 30\n255\n", 0), 0u) << recorded.substr(0, 40);
    EXPECT_EQ(recorded.find("frame-rate", 6), std::string::npos) << "only the first header names it";
    EXPECT_EQ(recordedFrameRate(path("rec.pgm")), 1234.5);
    EXPECT_EQ(countPgmFrames(path("rec.pgm")), 3u);

    r = run({"record", "file:" + path("rec.pgm") + ":96x30", "--frames", "3", path("copy.pgm")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readText(path("copy.pgm")), recorded);
}

TEST_F(SimToolTest, InfoGetAndSetOnTheSimulator) {
    ToolRun r = run({"info", simCamera()});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* expected : {"model         RX73", "interface     GigE", "window        96 x 30",
                                 "peaks         2", "profile       96 points", "lost frames   0",
                                 "AcquisitionFrameRate", "RX73 tool test"})
        EXPECT_NE(r.out.find(expected), std::string::npos) << expected << "\n" << r.out;

    r = run({"get", simCamera(), "Window.W", "CameraName", "AcquisitionFrameRate", "ExposureTime:float"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Window.W=96\nCameraName=RX73 tool test\nAcquisitionFrameRate=5000\nExposureTime=1000\n");

    // ExposureTime is a float feature: the integer-looking value is written as one.
    r = run({"set", simCamera(), "ExposureTime=500", "Window.W:int=64"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ExposureTime=500 (float)\nWindow.W=64 (int)\n");

    r = run({"set", simCamera(), "SensorWidth=5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("vm3d set: error -"), std::string::npos) << r.err;
}

TEST_F(SimToolTest, CameraErrorsReachTheUser) {
    const struct { std::vector<std::string> args; const char* says; } cases[] = {
        {{"info", "sim:CameraName=XY99 tool test"}, "error -1101: Unsupported camera XY99 tool test"},
        {{"scan", simCamera("PeakDetector.Mode=0"), "--frames", "2"}, "2D-only mode"},
        {{"scan", simCamera("PeakDetector.NrOfPeaks=1;Window.H=20"), "--peak", "1"}, "NrOfPeaks=2"},
        {{"info", "sim:Window.W=99999"}, "error -"},
    };
    for (const auto& c : cases) {
        const ToolRun r = run(c.args);
        EXPECT_NE(r.status, 0) << c.args[1];
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args[1] << ": " << r.err;
    }
}

// Frames the camera loses are counted in the summary, not hidden.
TEST_F(SimToolTest, LostFramesReachTheSummary) {
    const ToolRun r = run({"scan", simCamera("Sim.DropEvery=4"), "--frames", "12", "--out", path("o")});
    ASSERT_EQ(r.status, 0) << r.err;
    int lost = -1;
    const auto at = r.out.find("lost frames: ");
    ASSERT_NE(at, std::string::npos) << r.out;
    ASSERT_EQ(std::sscanf(r.out.c_str() + at, "lost frames: %d", &lost), 1);
    EXPECT_EQ(lost, 3) << r.out;  // frames 3, 7 and 11 of the first 15
    EXPECT_NE(r.out.find("scanned 12 frames"), std::string::npos) << r.out;
}

// The demo: no camera named, outputs in scan-output/ of the current folder.
TEST_F(SimToolTest, ScanWithoutACameraUsesTheDemoCamera) {
    const ToolRun r = run({"scan", "--frames", "15"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("from GigE RX73"), std::string::npos) << r.out;
    const Image range = readPng(path("scan-output/range.png"));
    EXPECT_EQ(range.width, 640);
    EXPECT_EQ(range.height, 15);
    const Image preview = readPng(path("scan-output/preview.png"));
    EXPECT_EQ(preview.channels, 3);
    EXPECT_TRUE(std::filesystem::exists(path("scan-output/grey.png")));
}

namespace {

// Waits until the tool has its temporaries and has had time for a few
// frames; false when none appear.
bool waitForTemporaries(const std::string& folder) {
    for (int i = 0; i < 2000 && hiddenEntries(folder).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (hiddenEntries(folder).empty()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return true;
}

long numberAfter(const std::string& text, const std::string& before) {
    const auto at = text.find(before);
    return at == std::string::npos ? -1 : std::atol(text.c_str() + at + before.size());
}

}  // namespace

// Ctrl-C threw away everything received. SIGINT, SIGTERM and SIGHUP end a
// scan and a recording as reaching --frames does: complete files of the
// frames received, "stopped after N frames", status 0 for SIGINT (the
// user's own stop) and 128 + the signal otherwise, no temporaries.
TEST_F(SimToolTest, StoppingSignalsEndARunWithWhatArrived) {
    const std::string camera = simCamera("AcquisitionFrameRate=200;Sim.SceneLength=100000");
    const struct { int signal; int status; } cases[] = {{SIGINT, 0}, {SIGTERM, 128 + SIGTERM}, {SIGHUP, 128 + SIGHUP}};
    for (const auto& c : cases) {
        const std::string name = strsignal(c.signal);
        const std::string out = path("scan");
        ToolProcess p = startTool({"scan", camera, "--frames", "1000000", "--out", out}, dir_);
        std::filesystem::create_directory(out);
        ASSERT_TRUE(waitForTemporaries(out)) << name;
        kill(p.pid, c.signal);
        ToolRun r = finishTool(p);
        EXPECT_EQ(r.status, c.status) << name << ": " << r.err;
        const long frames = numberAfter(r.out, "stopped after ");
        EXPECT_GT(frames, 0) << name << ": " << r.out;
        EXPECT_EQ(numberAfter(r.out, "scanned "), frames) << r.out;
        const Image range = readPng(out + "/range.png");
        EXPECT_EQ(range.height, frames) << name;
        EXPECT_EQ(lines(readText(out + "/scan.csv")).size(), 1u + static_cast<size_t>(frames) * 96) << name;
        EXPECT_TRUE(std::filesystem::exists(out + "/grey.png")) << name;
        EXPECT_EQ(hiddenEntries(out), std::vector<std::string>{}) << name;
        if (c.signal == SIGINT) {
            // The frames are the camera's first ones, decoded as ever.
            const std::vector<Truth> truth = simulatorTruth(camera, static_cast<int>(frames), 0, 96);
            for (long f = 0; f < frames && f < static_cast<long>(truth.size()); ++f)
                for (int x = 0; x < 96; ++x) {
                    const bool valid = truth[f].position[x] > 0 && truth[f].quality[x] > 0;
                    ASSERT_EQ(range.at(x, static_cast<int>(f)), valid ? std::lround(truth[f].position[x] * 64) : 0)
                        << "frame " << f << " point " << x;
                }
        }

        p = startTool({"record", camera, "--frames", "1000000", path("rec.pgm")}, dir_);
        ASSERT_TRUE(waitForTemporaries(dir_)) << name;
        kill(p.pid, c.signal);
        r = finishTool(p);
        EXPECT_EQ(r.status, c.status) << name << ": " << r.err;
        const long recorded = numberAfter(r.out, "stopped after ");
        EXPECT_GT(recorded, 0) << name << ": " << r.out;
        EXPECT_EQ(numberAfter(r.out, "recorded "), recorded) << r.out;
        EXPECT_EQ(PgmReader(path("rec.pgm")).frames(), static_cast<size_t>(recorded)) << name;
        EXPECT_EQ(hiddenEntries(dir_), std::vector<std::string>{}) << name;
    }
}

// Any other signal that ends the tool takes its temporaries along (several
// MB of them stayed), and leaves the earlier files; only SIGKILL leaves
// them, for the next run to remove.
TEST_F(SimToolTest, OtherSignalsLeaveNoTemporaries) {
    const std::string camera = simCamera("AcquisitionFrameRate=200;Sim.SceneLength=100000");
    const std::string out = path("scan");
    ASSERT_EQ(run({"scan", camera, "--frames", "5", "--out", out}).status, 0);
    const std::string earlier = readText(out + "/scan.csv");
    std::vector<int> signals = {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGABRT, SIGKILL};
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A sanitizer reports a SIGSEGV itself and ends the program with SIGABRT.
    signals.push_back(SIGSEGV);
#endif
    for (int signal : signals) {
        const std::string name = strsignal(signal);
        ToolProcess p = startTool({"scan", camera, "--frames", "1000000", "--out", out}, dir_);
        ASSERT_TRUE(waitForTemporaries(out)) << name;
        kill(p.pid, signal);
        const ToolRun r = finishTool(p);
        EXPECT_EQ(r.signal, signal) << name << ": " << r.err;
        EXPECT_EQ(readText(out + "/scan.csv"), earlier) << name;
        EXPECT_EQ(hiddenEntries(out).size(), signal == SIGKILL ? 1u : 0u) << name;
    }
    ASSERT_EQ(run({"scan", camera, "--frames", "3", "--out", out}).status, 0);
    EXPECT_EQ(hiddenEntries(out), std::vector<std::string>{});
}

// A disk slower than the camera (each write of the recording made slow):
// the queue fills, frames are dropped and counted, and what was recorded is
// frames as the camera sent them, in order.
TEST_F(SimToolTest, ASlowDiskDropsFramesAndSaysSo) {
    constexpr int kFrames = 300;
    const std::string camera = simCamera("AcquisitionFrameRate=2000;Sim.SceneLength=100000");
    const ToolRun r = runTool({"record", camera, "--frames", std::to_string(kFrames), path("rec.pgm")}, dir_,
                              withFaults({"VM3D_FAULT_SLOW=.rec.pgm.:20000"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const long recorded = numberAfter(r.out, "recorded ");
    const long dropped = numberAfter(r.out, "dropped frames: ");
    EXPECT_GT(dropped, 0) << r.out;
    EXPECT_NE(r.out.find("the disk did not keep up"), std::string::npos) << r.out;
    EXPECT_EQ(recorded + dropped, kFrames) << r.out;

    // The simulator's frames in order, here; the recording must be some of
    // them, each pixel for pixel, in the same order.
    tev3d_frame_grabber grabber = nullptr;
    ASSERT_GE(tev3d_frame_grabber_new_from_file("gige.fgd", camera.c_str(), &grabber, nullptr), 0);
    tev3d_frame_grabber_grab(grabber, nullptr);
    PgmReader file(path("rec.pgm"));
    ASSERT_EQ(file.frames(), static_cast<size_t>(recorded));
    Image written;
    ASSERT_TRUE(file.next(written));
    int matched = 0;
    for (int i = 0; i < kFrames + 10 && matched < recorded; ++i) {
        ASSERT_GE(tev3d_frame_grabber_wait(grabber, 2000, nullptr), 0);
        tev3d_frame frame = nullptr;
        ASSERT_GE(tev3d_frame_grabber_get_frame(grabber, &frame, nullptr), 0);
        const Image sent = frameImage(frame);
        tev3d_frame_release(frame, nullptr);
        if (sent.samples != written.samples) continue;
        if (++matched < recorded) {
            ASSERT_TRUE(file.next(written));
        }
    }
    tev3d_frame_grabber_freeze(grabber, nullptr);
    tev3d_frame_grabber_release(grabber);
    EXPECT_EQ(matched, recorded) << "frame " << matched << " of the recording is none the camera sent after the last";
}
