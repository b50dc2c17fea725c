// RX71 decoding through the C interface: one peak per image line in five
// columns right of the grey image (mode 1) or from column 0 (mode 2).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "TestFrames.hpp"

using namespace pftest;

namespace {

constexpr int kModel = 0;

// Stores the five raw pixels of one line unchanged. Callers must already have shifted the data
// bytes for 10-bit or 12-bit images.
void putPeak(Image& img, int firstColumn, int y, uint16_t high, uint16_t low, uint16_t width,
             uint16_t qualityHigh, uint16_t qualityLow) {
    img.set(firstColumn, y, high);
    img.set(firstColumn + 1, y, low);
    img.set(firstColumn + 2, y, width);
    img.set(firstColumn + 3, y, qualityHigh);
    img.set(firstColumn + 4, y, qualityLow);
}

// Raw pixel values of one peak and the floats they must decode to. Resolution 0, 1 and 2 go with
// 8-bit, 10-bit and 12-bit data.
struct ValueCase {
    const char* name;
    int dataType;
    int resolution;
    uint16_t high, low, width, qualityHigh, qualityLow;
    float profile, widthValue, quality;
};

// Bytes8 in numbers: 0x1234 / 64 = 72.8125, 0xFF / 4 = 63.75 and 0x0102 = 258. Wide12LowBitsOred
// shows that surplus low bits of the high pixel are not masked: 0x12F0 | 0x34 = 0x12F4, and 4852 /
// 64 = 75.8125. The results are exact in float, so they are compared with EXPECT_EQ.
const ValueCase kValueCases[] = {
    {"Bytes8", 8, 0, 0x12, 0x34, 0xFF, 0x01, 0x02, 72.8125f, 63.75f, 258.0f},
    {"Max8", 8, 0, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 1023.984375f, 0.0f, 65535.0f},
    // Width and quality take the pixel's low byte unshifted on a 16-bit
    // plane, while the profile uses the shifted data bytes.
    {"Wide10", 16, 1, 0x048, 0x0D0, 0x0D0, 0x301, 0x102, 72.8125f, 52.0f, 258.0f},
    {"Wide12LowBitsOred", 16, 2, 0x12F, 0x340, 0xAFF, 0x0000, 0x0F0, 75.8125f, 63.75f, 240.0f},
};

// Carries no state; it only binds the parameter type to the test.
class Rx71Values : public ::testing::TestWithParam<ValueCase> {};

TEST_P(Rx71Values, DecodesLineByLine) {
    const ValueCase& c = GetParam();
    const int roiW = 3, h = 8;
    // The grey columns hold a non-zero value, so a decoder that starts in the wrong column returns
    // something other than the expected zeros.
    Image img(roiW + 5, h, 0x33);
    for (int y = 0; y < h; ++y) putPeak(img, roiW, y, 0, 0, 0, 0, 0);
    putPeak(img, roiW, 5, c.high, c.low, c.width, c.qualityHigh, c.qualityLow);
    FrameRef frame = makeFrame(img, c.dataType);
    Finder finder(config(kModel, 1, c.resolution, roiW, h));
    auto profile = runFloat(Op::Profile, finder.get(), frame.get(), h);
    auto width = runFloat(Op::Width, finder.get(), frame.get(), h);
    auto quality = runFloat(Op::Quality, finder.get(), frame.get(), h);
    // Fatal checks come first, so that values from a refused call are not compared one by one.
    ASSERT_EQ(profile.outcome.code, 0) << profile.outcome.message();
    ASSERT_EQ(width.outcome.code, 0) << width.outcome.message();
    ASSERT_EQ(quality.outcome.code, 0) << quality.outcome.message();
    for (int y = 0; y < h; ++y) {
        EXPECT_EQ(profile.values[y], y == 5 ? c.profile : 0.0f) << y;
        EXPECT_EQ(width.values[y], y == 5 ? c.widthValue : 0.0f) << y;
        EXPECT_EQ(quality.values[y], y == 5 ? c.quality : 0.0f) << y;
    }
    // The count is back at 1 after three calls, so none of them kept a reference to the frame.
    EXPECT_EQ(frame.refcount(), 1);
}

// The case name becomes part of the test name, so it has to be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Rx71Values, ::testing::ValuesIn(kValueCases),
                         [](const auto& info) { return std::string(info.param.name); });

class Rx71Layouts : public ::testing::TestWithParam<std::tuple<Layout, int>> {};

TEST_P(Rx71Layouts, DecodesThroughTheTables) {
    const Layout layout = std::get<0>(GetParam());
    const int dataType = std::get<1>(GetParam());
    const bool wide = dataType == 16;
    const int w = 5, h = 9;  // mode 2: the five peak columns fill the frame
    Image img(w, h);
    for (int y = 0; y < h; ++y) {
        const uint16_t hi = uint16_t(wide ? y << 4 : y), lo = uint16_t(wide ? (y * 7) << 4 : y * 7);
        putPeak(img, 0, y, hi, lo, uint16_t(0x300 * wide + y * 3), uint16_t(y), uint16_t(200 - y));
    }
    FrameRef frame = makeFrame(img, dataType, layout);
    Finder finder(config(kModel, 2, wide ? 2 : 0, 0, h));
    // The image's plane depends on the layout, so the index is asked for here and passed to each
    // call.
    const int plane = imagePlane(layout);
    auto profile = runFloat(Op::Profile, finder.get(), frame.get(), h, 0, plane);
    auto width = runFloat(Op::Width, finder.get(), frame.get(), h, 0, plane);
    auto quality = runFloat(Op::Quality, finder.get(), frame.get(), h, 0, plane);
    ASSERT_EQ(profile.outcome.code, 0) << profile.outcome.message();
    ASSERT_EQ(width.outcome.code, 0);
    ASSERT_EQ(quality.outcome.code, 0);
    for (int y = 0; y < h; ++y) {
        EXPECT_EQ(profile.values[y], float(y * 256 + y * 7) / 64.0f) << y;
        EXPECT_EQ(width.values[y], float(y * 3) * 0.25f) << y;
        EXPECT_EQ(quality.values[y], float(y * 256 + 200 - y)) << y;
    }
}

INSTANTIATE_TEST_SUITE_P(All, Rx71Layouts,
                         ::testing::Combine(::testing::Values(Layout::Natural, Layout::Padded,
                                                              Layout::ReversedColumns,
                                                              Layout::BottomUp,
                                                              Layout::Interleaved),
                                            ::testing::Values(8, 16)),
                         [](const auto& info) {
                             // The data type is appended because each layout runs twice and test
                             // names must differ.
                             return std::string(layoutName(std::get<0>(info.param))) +
                                    (std::get<1>(info.param) == 16 ? "16" : "8");
                         });

TEST(Rx71, PeakIsIgnored) {
    Image img(5, 4);
    for (int y = 0; y < 4; ++y) putPeak(img, 0, y, uint16_t(y), 9, uint16_t(y + 1), 2, uint16_t(y));
    FrameRef frame = makeFrame(img);
    Finder finder(config(kModel, 2, 0, 0, 4));
    for (Op op : {Op::Profile, Op::Width, Op::Quality}) {
        auto first = runFloat(op, finder.get(), frame.get(), 4, 0);
        // Without this check two refused calls would leave equal arrays and the comparison below
        // would pass for the wrong reason.
        ASSERT_EQ(first.outcome.code, 0);
        EXPECT_EQ(first.values, runFloat(op, finder.get(), frame.get(), 4, 1).values) << opName(op);
    }
}

// All three arrays get a zero tail beyond count (the frame has fewer lines
// than roi_height); nothing at or beyond length is written.
TEST(Rx71, OutputArrayRule) {
    // Every byte is 0x41, so decoded entries are non-zero and differ from the zero tail.
    Image img(5, 4, 0x41);
    FrameRef frame = makeFrame(img);
    // roi_height is 100 but the frame has 4 lines, so the number of decoded points is limited by
    // the frame.
    Finder finder(config(kModel, 2, 0, 0, 100));
    // Larger than any length used below, so a write past length lands in the buffer and shows up
    // as a changed sentinel.
    const int capacity = 9;
    struct Case {
        int length, written;
    };
    // Length 7 gives 4 decoded values, 3 zeros and 2 untouched entries; length 2 just cuts the
    // result. Zero and negative lengths write nothing and still succeed.
    for (Case c : {Case{7, 4}, Case{2, 2}, Case{4, 4}, Case{0, 0}, Case{-1, 0}}) {
        for (Op op : {Op::Profile, Op::Width, Op::Quality}) {
            SCOPED_TRACE(std::string(opName(op)) + " length " + std::to_string(c.length));
            auto r = runFloat(op, finder.get(), frame.get(), c.length, 0, 0, capacity);
            ASSERT_EQ(r.outcome.code, 0) << r.outcome.message();
            for (int i = 0; i < capacity; ++i) {
                if (i < c.written) EXPECT_NE(r.values[i], kSentinel) << i;
                else if (i < c.length) EXPECT_EQ(r.values[i], 0.0f) << i;
                else EXPECT_EQ(r.values[i], kSentinel) << i;
            }
        }
    }
}

// Profile and width need four columns after the first peak column although they read only three;
// quality needs the fifth as well.
TEST(Rx71, FrameSizeBoundaries) {
    struct Case {
        const char* name;
        int mode, roiWidth, width;
        bool constructs;  // profile and width work
        bool quality;     // the fifth column exists
    };
    // With roiWidth 3 the peak columns start at 3: width 8 allows all three calls, 7 all but
    // quality, 6 none. A negative roiWidth is refused even though the frame is wide enough.
    const Case cases[] = {
        {"Mode1RoiPlus5", 1, 3, 8, true, true},
        {"Mode1RoiPlus4", 1, 3, 7, true, false},
        {"Mode1RoiPlus3", 1, 3, 6, false, false},
        {"Mode2Width5", 2, 0, 5, true, true},
        {"Mode2Width4", 2, 0, 4, true, false},
        {"Mode2Width3", 2, 0, 3, false, false},
        {"Mode1NegativeRoi", 1, -2, 8, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taller than wide, so the VPA table is exactly height entries long
        // and a column beyond the frame lies outside the plane.
        const int h = 10;
        FrameRef frame = makeFrame(Image(c.width, h, 0x10));
        Finder finder(config(kModel, c.mode, 0, c.roiWidth, h));
        for (Op op : {Op::Profile, Op::Width, Op::Quality}) {
            const bool allowed = op == Op::Quality ? c.quality : c.constructs;
            auto r = runFloat(op, finder.get(), frame.get(), h);
            EXPECT_EQ(r.outcome.code, allowed ? 0 : -1) << opName(op);
            if (!allowed) {
                EXPECT_EQ(r.outcome.message(), "Frame too small") << opName(op);
                // A refused call must leave the output untouched, without even a zero tail.
                EXPECT_EQ(r.values, std::vector<float>(h, kSentinel));
            }
        }
        // Refusals have to drop their frame reference too.
        EXPECT_EQ(frame.refcount(), 1);
    }
}

TEST(Rx71, ConstructionRefusals) {
    struct Case {
        const char* name;
        tev3d_vlm_camera_config config;
        int dataType;
        const char* message;
    };
    // The last two configurations are identical and wrong in both resolution and mode. Only the
    // data type differs, which shows the order of checks: plane, resolution, mode.
    const Case cases[] = {
        {"Mode0", {0, 0, 0, 0, 2, 4, 0}, 8, "Error reading camera mode"},
        {"Mode3", {0, 3, 0, 0, 2, 4, 0}, 8, "Error reading camera mode"},
        // Mode 0 is refused last: plane and resolution come first.
        {"InvalidPlaneBeforeMode", {0, 0, 5, 0, 2, 4, 0}, 8 | 0x100, "Invalid plane"},
        {"ResolutionBeforeMode", {0, 0, 5, 0, 2, 4, 0}, 8, "Error in camera data resolution"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameRef frame = makeFrame(Image(8, 4), c.dataType);
        Finder finder(c.config);
        for (Op op : {Op::Profile, Op::Width, Op::Quality}) {
            auto r = runFloat(op, finder.get(), frame.get(), 4);
            EXPECT_EQ(r.outcome.code, -1);
            EXPECT_EQ(r.outcome.message(), c.message);
            EXPECT_EQ(r.values, std::vector<float>(4, kSentinel));
        }
        // The subframe call must refuse with the same message as the three decoding calls.
        Outcome s = subframe(finder.get(), frame.get(), nullptr);
        EXPECT_EQ(s.code, -1);
        EXPECT_EQ(s.message(), c.message);
        EXPECT_EQ(frame.refcount(), 1);
    }
}

TEST(Rx71, SubframeIsTheGreyImage) {
    const int roiW = 4, w = roiW + 5, h = 6;
    Image img(w, h);
    // Each pixel gets a different value, since x stays below 16, and the largest, 5 * 16 + 8 = 88,
    // fits a byte. A swapped or shifted coordinate therefore cannot match.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img.set(x, y, uint16_t(y * 16 + x));
    FrameRef frame = makeFrame(img, 8, Layout::BottomUp);
    // The subframe height must follow roi_height, not the frame height, so the two differ here.
    Finder finder(config(kModel, 1, 0, roiW, 5));  // one line fewer than the frame
    FrameRef sub;
    Outcome s = subframe(finder.get(), frame.get(), &sub);
    ASSERT_EQ(s.code, 0) << s.message();
    EXPECT_EQ(tev3d_frame_get_width(sub.get(), nullptr), roiW);
    EXPECT_EQ(tev3d_frame_get_height(sub.get(), nullptr), 5);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < roiW; ++x) EXPECT_EQ(pixelOf(sub.get(), x, y), img.get(x, y));

    // The ROI is still valid, so the mode alone causes this refusal.
    Finder mode2(config(kModel, 2, 0, roiW, 5));
    s = subframe(mode2.get(), frame.get(), nullptr);
    EXPECT_EQ(s.code, -1);
    EXPECT_EQ(s.message(), "Camera mode not 2d3d");
}

}  // namespace
