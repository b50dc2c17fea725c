// Frames of the simulated camera: geometry per model, mode, resolution,
// peak count and packing; peak data decoded here against the truth; the
// scene and the grey image; truth for frames the simulator does not know.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "sim_support.hpp"

namespace {

using simtest::Camera;
using simtest::Decoded;
using simtest::Layout;
using simtest::SimTest;

// One parameter set of the EveryLayout suite. It turns the layout into the string that opens the
// camera and into the frame size the test then expects, so the two must change together.
struct Case {
    Layout layout;
    int resolution;  // "DataResolution" as the camera numbers it

    // The model travels inside CameraName. The number of peaks and the 3D data format are sent for
    // RX73 only; the other models run with one peak and format 0 in everyLayout().
    std::string parameters() const {
        const Layout& l = layout;
        std::string p = "sim:CameraName=RX" + std::to_string(l.model) + " test;Window.W=" +
                        std::to_string(l.width) + ";Window.H=" + std::to_string(l.height) +
                        ";PeakDetector.Mode=" + std::to_string(l.mode) +
                        ";DataResolution=" + std::to_string(resolution) +
                        ";AcquisitionFrameRate=10000";
        if (l.model == 73)
            p += ";PeakDetector.NrOfPeaks=" + std::to_string(l.peaks) +
                 ";PeakDetector.DataFormat3D=" + std::to_string(l.format);
        return p;
    }
    // RX71 keeps its peak data in five columns beside the grey image, so its width depends on the
    // mode: a window 23 wide gives 23, 28 and 5 pixels for modes 0, 1 and 2. The other models keep
    // the window's width.
    int frameWidth() const {
        const Layout& l = layout;
        if (l.model != 71) return l.width;
        return l.mode == 0 ? l.width : l.mode == 1 ? l.width + 5 : 5;
    }
    // Unlike the columns of RX71, the peak rows of RX72 and RX73 in mode 1 lie inside the window
    // height and add nothing to it. In mode 2 they are the whole frame: 4 rows for RX72, 5 per
    // peak for RX73, so 10 with two peaks.
    int frameHeight() const {
        const Layout& l = layout;
        if (l.model == 71 || l.mode != 2) return l.height;
        return l.model == 72 ? 4 : 5 * l.peaks;
    }
    // Googletest wants parameter names that are unique and made of letters, digits and
    // underscores. Peaks and format are left out for RX71 and RX72, where they don't vary.
    std::string name() const {
        const Layout& l = layout;
        std::string n = "RX" + std::to_string(l.model) + "_mode" + std::to_string(l.mode) + "_" +
                        std::to_string(l.bits) + "bit";
        if (l.model == 73) n += "_peaks" + std::to_string(l.peaks) + "_format" + std::to_string(l.format);
        return n;
    }
};

// Gives 9 cases each for RX71 and RX72 (3 modes by 3 resolutions) and 36 for RX73, which also
// varies peaks and format: 54 in all.
std::vector<Case> everyLayout() {
    std::vector<Case> all;
    for (int model : {71, 72, 73}) {
        for (int mode = 0; mode < 3; ++mode) {
            for (int resolution = 0; resolution < 3; ++resolution) {
                for (int peaks = 1; peaks <= (model == 73 ? 2 : 1); ++peaks) {
                    for (int format = 0; format <= (model == 73 ? 1 : 0); ++format) {
                        Case c;
                        c.resolution = resolution;
                        Layout& l = c.layout;
                        l.model = model;
                        l.mode = mode;
                        // Odd sizes, and RX71 the other way round, so a
                        // swapped width and height shows.
                        l.width = model == 71 ? 23 : 37;
                        l.height = model == 71 ? 41 : 19;
                        // RX71 numbers its resolutions downwards: 0, 1, 2 mean 12, 10, 8 bits
                        // there and 8, 10, 12 bits on the other models.
                        l.bits = 8 + 2 * (model == 71 ? 2 - resolution : resolution);
                        l.peaks = peaks;
                        l.format = format;
                        all.push_back(c);
                    }
                }
            }
        }
    }
    return all;
}

class EveryLayout : public SimTest, public ::testing::WithParamInterface<Case> {};

// Geometry and data type follow the features, every data byte sits in the
// top bits of its pixel, and the bytes decode to the truth: a wrong first
// peak line, packing, shift or byte order shows here.
TEST_P(EveryLayout, FramesCarryTheTruth) {
    const Case& c = GetParam();
    const Layout& l = c.layout;
    Camera cam(c.parameters());
    ASSERT_TRUE(cam.opened()) << cam.err.message;
    // Several frames in a row, so that the frame number is seen to count up from 0 and the truth
    // is checked against the frame it belongs to.
    for (int n = 0; n < 3; ++n) {
        SCOPED_TRACE("frame " + std::to_string(n));
        tev3d_frame frame = cam.next();
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(simtest::frameWidth(frame), c.frameWidth());
        EXPECT_EQ(simtest::frameHeight(frame), c.frameHeight());
        EXPECT_EQ(simtest::dataType(frame), l.bits == 8 ? TEV3D_DATA_TYPE_8BIT : TEV3D_DATA_TYPE_16BIT);
        EXPECT_EQ(acqtest_sim_frame_number(frame), n);

        // A profile runs down the lines on RX71 and along the columns on the others.
        const int points = l.model == 71 ? l.height : l.width;
        if (l.mode == 0) {
            // Mode 0 has a grey image and no peak data, so the truth reports 0 points. All output
            // pointers may be null when just the count is wanted.
            EXPECT_EQ(acqtest_sim_truth(frame, 0, nullptr, nullptr, nullptr, nullptr, points), 0);
            tev3d_frame_release(frame, nullptr);
            continue;
        }
        const int peaks = l.model == 73 ? l.peaks : 1;
        // Largest value a pixel can hold, 1023 for 10 bits.
        const int maxPixel = (1 << l.bits) - 1;
        for (int peak = 0; peak < peaks; ++peak) {
            SCOPED_TRACE("peak " + std::to_string(peak));
            const Decoded d = simtest::decode(frame, l, peak);
            const Decoded t = simtest::truth(frame, peak, points);
            EXPECT_EQ(d.position, t.position);
            EXPECT_EQ(d.width, t.width);
            EXPECT_EQ(d.quality, t.quality);
            EXPECT_EQ(d.linescan, t.linescan);
            // These ranges guard the truth itself, since a simulator that encoded nonsense
            // consistently would pass the comparisons above. truth() fills the arrays with -1
            // first, so a line-scan entry left unwritten fails here.
            for (int i = 0; i < points; ++i) {
                ASSERT_LT(t.position[i], 1024.0f) << i;
                ASSERT_GE(t.linescan[i], 0) << i;
                ASSERT_LE(t.linescan[i], maxPixel) << i;
            }
        }
        // Peaks count from 0, so this index is one past the last and must be refused.
        EXPECT_EQ(acqtest_sim_truth(frame, peaks, nullptr, nullptr, nullptr, nullptr, points), -1);
        // Data pixels: the low bits - 8 bits are zero (the line-scan line
        // of RX73 holds a full pixel).
        const int first = l.mode == 2 ? 0 : l.model == 71 ? l.width : l.height - (l.model == 72 ? 4 : 5 * peaks);
        // 3 for 10 bits and 15 for 12 bits; at 8 bits the mask is 0 and the check below holds for
        // any pixel.
        const int lowMask = (1 << (l.bits - 8)) - 1;
        for (int k = first; k < first + (l.model == 72 ? 4 : 5 * peaks); ++k) {
            // Each RX73 peak block starts with its line-scan row, at offsets 0 and 5 from the
            // first.
            if (l.model == 73 && (k - first) % 5 == 0) continue;
            for (int i = 0; i < points; ++i) {
                // k is a column on RX71 and a row elsewhere, hence the swapped arguments.
                const int p = l.model == 71 ? simtest::pixel(frame, k, i) : simtest::pixel(frame, i, k);
                ASSERT_EQ(p & lowMask, 0) << "row " << k << " point " << i;
            }
        }
        tev3d_frame_release(frame, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Sim, EveryLayout, ::testing::ValuesIn(everyLayout()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name(); });

using Scene = SimTest;

// One pass over the scene shows steps, slopes, a hole and (RX73) a second
// peak in some places only, all inside the sensor: a flat, empty or
// out-of-range scene fails here.
TEST_F(Scene, OnePassShowsTheShapes) {
    // Must match Window.W and Sim.SceneLength in the string below.
    const int width = 64, length = 40;
    Camera cam("sim:CameraName=RX73 scene;Window.W=64;Window.H=30;PeakDetector.NrOfPeaks=2;"
               "AcquisitionFrameRate=10000;Sim.SceneLength=40");
    ASSERT_TRUE(cam.opened()) << cam.err.message;
    float lowest = 1e9f, highest = -1e9f, biggestStep = 0;
    int holes = 0, seconds = 0, firsts = 0;
    std::vector<float> firstPass;
    // One frame more than the scene is long, so that the last one can be compared with the first.
    for (int n = 0; n < length + 1; ++n) {
        tev3d_frame frame = cam.next();
        ASSERT_NE(frame, nullptr);
        const Decoded a = simtest::truth(frame, 0, width);
        const Decoded b = simtest::truth(frame, 1, width);
        if (n == 0) firstPass = a.position;
        if (n == length) {
            EXPECT_EQ(a.position, firstPass) << "the scene loops after Sim.SceneLength frames";
        }
        for (int x = 0; x < width; ++x) {
            // Quality 0 marks a point without a peak; its other values must then be 0 too. Such
            // points are left out of the height statistics, where a position of 0 would count as
            // the lowest.
            if (a.quality[x] == 0) {
                ++holes;
                EXPECT_EQ(a.position[x], 0.0f);
                EXPECT_EQ(a.width[x], 0.0f);
                EXPECT_EQ(a.linescan[x], 0);
                continue;
            }
            ++firsts;
            lowest = std::min(lowest, a.position[x]);
            highest = std::max(highest, a.position[x]);
            // Only neighbours that both have a peak count, or the edge of a hole would pass for a
            // step.
            if (x > 0 && a.quality[x - 1] != 0)
                biggestStep = std::max(biggestStep, std::fabs(a.position[x] - a.position[x - 1]));
            if (b.quality[x] != 0) {
                ++seconds;
                EXPECT_LT(b.quality[x], a.quality[x]) << "the second peak is the weaker one";
                EXPECT_NE(b.position[x], a.position[x]);
            } else {
                EXPECT_EQ(b.position[x], 0.0f);
            }
        }
        tev3d_frame_release(frame, nullptr);
    }
    EXPECT_GT(holes, 0);
    EXPECT_GT(seconds, 0);
    // The second peak has to be the exception: present somewhere, yet at fewer than half of the
    // points with a first peak.
    EXPECT_LT(seconds, firsts / 2);
    EXPECT_GT(highest - lowest, 200.0f);
    EXPECT_GT(biggestStep, 100.0f) << "no step edge";
    EXPECT_GT(lowest, 0.0f);
    EXPECT_LT(highest, 1024.0f);
}

// A person looking at the grey image sees the laser line: in every column
// with a peak, the brightest grey line lies where the peak position falls
// once scaled into the grey image.
TEST_F(Scene, GreyImageShowsTheLaserLine) {
    for (const char* model : {"RX73", "RX72", "RX71"}) {
        SCOPED_TRACE(model);
        const bool rx71 = std::strcmp(model, "RX71") == 0;
        const int points = 48, grey = rx71 ? 90 : 96;
        // The window is sized so that the grey part has exactly the lines wanted. RX72 and RX73
        // need 4 or 5 extra rows for the peak data, giving 100 and 101; on RX71 the height is the
        // number of points and the width the grey size.
        const int windowH = rx71 ? points : grey + (std::strcmp(model, "RX72") == 0 ? 4 : 5);
        Camera cam(std::string("sim:CameraName=") + model + ";Window.W=" +
                   std::to_string(rx71 ? grey : points) + ";Window.H=" + std::to_string(windowH) +
                   ";DataResolution=1;AcquisitionFrameRate=10000");
        ASSERT_TRUE(cam.opened()) << cam.err.message;
        tev3d_frame frame = cam.next();
        ASSERT_NE(frame, nullptr);
        const Decoded t = simtest::truth(frame, 0, points);
        int checked = 0;
        for (int i = 0; i < points; ++i) {
            // The darkest value starts above any 16-bit pixel, so the first one read replaces it.
            int best = 0, bestValue = -1, darkest = 1 << 20;
            for (int r = 0; r < grey; ++r) {
                // On RX71 the search for the laser line runs along x, on the others along y.
                const int v = rx71 ? simtest::pixel(frame, r, i) : simtest::pixel(frame, i, r);
                if (v > bestValue) bestValue = v, best = r;
                darkest = std::min(darkest, v);
            }
            if (t.quality[i] == 0) continue;
            ++checked;
            // Positions cover 0 to 1024 whatever the size of the grey image: 512 falls at 48 on 96
            // lines. The 0.5 added below takes the centre of the brightest line, and 1.5 lines of
            // error are allowed.
            const float expected = t.position[i] * grey / 1024.0f;
            EXPECT_NEAR(best + 0.5f, expected, 1.5f) << "point " << i;
            EXPECT_GT(bestValue, 4 * darkest + 100) << "point " << i << ": the line is not bright";
        }
        // Keeps the test from passing because nearly every point was skipped as a hole.
        EXPECT_GT(checked, points / 2);
        tev3d_frame_release(frame, nullptr);
    }
}

using Truth = SimTest;

// The truth is tied to the content of a frame: it is given for an intact simulated frame and
// refused with -1 for a bad peak index, a null or foreign frame, or one whose pixels were altered.
TEST_F(Truth, OnlyForUnchangedFramesOfTheSimulator) {
    Camera cam("sim:Window.W=16;Window.H=12;AcquisitionFrameRate=10000");
    ASSERT_TRUE(cam.opened()) << cam.err.message;
    tev3d_frame frame = cam.next();
    ASSERT_NE(frame, nullptr);
    float position[16], width[16];
    // The result is the number of points in the profile, and outputs passed as null are skipped.
    EXPECT_EQ(acqtest_sim_truth(frame, 0, position, nullptr, nullptr, nullptr, 16), 16);
    // A shorter length writes that many entries only.
    std::fill(width, width + 16, -3.0f);
    // The return value stays 16 although five entries are asked for. Entry 4 is the last one
    // written, and entry 5 must keep its -3.
    EXPECT_EQ(acqtest_sim_truth(frame, 0, nullptr, width, nullptr, nullptr, 5), 16);
    EXPECT_NE(width[4], -3.0f);
    EXPECT_EQ(width[5], -3.0f);
    EXPECT_EQ(acqtest_sim_truth(frame, -1, position, nullptr, nullptr, nullptr, 16), -1);

    // Frames made elsewhere, and a simulated frame changed since.
    tev3d_frame other = nullptr;
    // Same size as the simulated frame, so the refusal can't come from the geometry alone.
    ASSERT_EQ(tev3d_frame_new_with_datatype(16, 12, 1, 8, &other, nullptr), 0);
    EXPECT_EQ(acqtest_sim_truth(other, 0, position, nullptr, nullptr, nullptr, 16), -1);
    EXPECT_EQ(acqtest_sim_frame_number(other), -1);
    EXPECT_EQ(acqtest_sim_truth(nullptr, 0, position, nullptr, nullptr, nullptr, 16), -1);
    tev3d_frame_release(other, nullptr);
    char* base = nullptr;
    tev3d_frame_vpa_entry* table = nullptr;
    ASSERT_EQ(tev3d_frame_get_vpa(frame, 0, &base, &table, nullptr), 0);
    // Flips one bit in the pixel at column 3, row 9, which is enough to make the frame unknown to
    // the simulator.
    base[table[3].x_offset + table[9].y_offset] ^= 0x40;
    EXPECT_EQ(acqtest_sim_truth(frame, 0, position, nullptr, nullptr, nullptr, 16), -1);
    EXPECT_EQ(acqtest_sim_frame_number(frame), -1);
    tev3d_frame_release(frame, nullptr);
}

}  // namespace
