// RX72 decoding through the C interface: one peak per sensor column in four
// lines below the grey image (mode 1) or from line 0 (mode 2).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "TestFrames.hpp"

using namespace pftest;

namespace {

constexpr int kModel = 1;

// Stores the four raw pixels of column x, one below the other from firstLine. Nothing is shifted
// or masked, so callers pass pixels in the format of their resolution.
void putPeak(Image& img, int firstLine, int x, uint16_t high, uint16_t low, uint16_t width,
             uint16_t quality) {
    img.set(x, firstLine, high);
    img.set(x, firstLine + 1, low);
    img.set(x, firstLine + 2, width);
    img.set(x, firstLine + 3, quality);
}

// Four raw pixels with the floats expected from them; dataType and resolution must fit together
// for the raw values to make sense.
struct ValueCase {
    const char* name;
    int dataType;
    int resolution;
    uint16_t high, low, width, quality;
    float profile, widthValue, qualityValue;
};

// Width is the low six bits of its data byte and quality the upper half of its own: 0xFF gives 63,
// 0xA7 gives 10. Unlike RX71, both use the shifted byte: at 10 bits 0x29C >> 2 = 0xA7, giving
// width 0x27 = 39 and quality 10. In Wide12LowBitsOred the high pixel's low bits stay in the
// profile: 0x12F0 | 0x34 = 0x12F4.
const ValueCase kValueCases[] = {
    {"Bytes8", 8, 0, 0x12, 0x34, 0xFF, 0xA7, 72.8125f, 63.0f, 10.0f},
    {"UnusedBitsIgnored8", 8, 0, 0x00, 0x01, 0xC5, 0x0F, 0.015625f, 5.0f, 0.0f},
    {"Wide12", 16, 2, 0x120, 0x340, 0xFF0, 0xA70, 72.8125f, 63.0f, 10.0f},
    {"Wide12LowBitsOred", 16, 2, 0x12F, 0x340, 0x050, 0x0A7, 75.8125f, 5.0f, 0.0f},
    {"Wide10", 16, 1, 0x048, 0x0D0, 0x29C, 0x29C, 72.8125f, 39.0f, 10.0f},
};

// Stateless fixture that exists to give the test its parameter type.
class Rx72Values : public ::testing::TestWithParam<ValueCase> {};

TEST_P(Rx72Values, DecodesColumnByColumn) {
    const ValueCase& c = GetParam();
    const int roiH = 2, w = 5;
    // The grey lines are non-zero, so decoding from a line above the peak block gives wrong values
    // instead of the expected zeros.
    Image img(w, roiH + 4, 0x66);
    for (int x = 0; x < w; ++x) putPeak(img, roiH, x, 0, 0, 0, 0);
    // A single column carries data, so results that land in a neighbouring column are caught.
    putPeak(img, roiH, 3, c.high, c.low, c.width, c.quality);
    FrameRef frame = makeFrame(img, c.dataType);
    Finder finder(config(kModel, 1, c.resolution, w, roiH));
    auto profile = runFloat(Op::Profile, finder.get(), frame.get(), w);
    auto width = runFloat(Op::Width, finder.get(), frame.get(), w);
    auto quality = runFloat(Op::Quality, finder.get(), frame.get(), w);
    // These stop the test on a refusal, and its message is printed, before any value is compared.
    ASSERT_EQ(profile.outcome.code, 0) << profile.outcome.message();
    ASSERT_EQ(width.outcome.code, 0) << width.outcome.message();
    ASSERT_EQ(quality.outcome.code, 0) << quality.outcome.message();
    for (int x = 0; x < w; ++x) {
        // Exact equality is right here: profiles are integers divided by 64, width and quality are
        // small whole numbers.
        EXPECT_EQ(profile.values[x], x == 3 ? c.profile : 0.0f) << x;
        EXPECT_EQ(width.values[x], x == 3 ? c.widthValue : 0.0f) << x;
        EXPECT_EQ(quality.values[x], x == 3 ? c.qualityValue : 0.0f) << x;
    }
    EXPECT_EQ(frame.refcount(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, Rx72Values, ::testing::ValuesIn(kValueCases),
                         [](const auto& info) { return std::string(info.param.name); });

class Rx72Layouts : public ::testing::TestWithParam<std::tuple<Layout, int>> {};

TEST_P(Rx72Layouts, DecodesThroughTheTables) {
    const Layout layout = std::get<0>(GetParam());
    const int dataType = std::get<1>(GetParam());
    const bool wide = dataType == 16;
    const int w = 9, h = 4;  // mode 2: the four peak lines fill the frame
    Image img(w, h);
    // The 16-bit variant uses 10-bit data, so a data byte moves up by 2, where the RX71 test uses
    // 12 bits and a shift of 4.
    auto px = [&](int byte) { return uint16_t(wide ? byte << 2 : byte); };
    // Column 8 stores the bytes 8, 72, 40 and 128, which must decode to 2120 / 64 = 33.125, width
    // 40 and quality 8. All four stay below 256 for each x, so no byte overflows.
    for (int x = 0; x < w; ++x) putPeak(img, 0, x, px(x), px(x * 9), px(x * 5), px(x << 4));
    FrameRef frame = makeFrame(img, dataType, layout);
    // The resolution has to match the shift in px: 1 for the 16-bit image, 0 for the 8-bit one.
    Finder finder(config(kModel, 2, wide ? 1 : 0, w, 0));
    // Passed to each call because the layout decides which plane holds the image.
    const int plane = imagePlane(layout);
    auto profile = runFloat(Op::Profile, finder.get(), frame.get(), w, 0, plane);
    auto width = runFloat(Op::Width, finder.get(), frame.get(), w, 0, plane);
    auto quality = runFloat(Op::Quality, finder.get(), frame.get(), w, 0, plane);
    ASSERT_EQ(profile.outcome.code, 0) << profile.outcome.message();
    ASSERT_EQ(width.outcome.code, 0);
    ASSERT_EQ(quality.outcome.code, 0);
    for (int x = 0; x < w; ++x) {
        EXPECT_EQ(profile.values[x], float(x * 256 + x * 9) / 64.0f) << x;
        EXPECT_EQ(width.values[x], float((x * 5) & 0x3F)) << x;
        EXPECT_EQ(quality.values[x], float(x)) << x;
    }
}

INSTANTIATE_TEST_SUITE_P(All, Rx72Layouts,
                         ::testing::Combine(::testing::Values(Layout::Natural, Layout::Padded,
                                                              Layout::ReversedColumns,
                                                              Layout::BottomUp,
                                                              Layout::Interleaved),
                                            ::testing::Values(8, 16)),
                         [](const auto& info) {
                             // Adding the data type keeps the names of the two runs of a layout
                             // apart.
                             return std::string(layoutName(std::get<0>(info.param))) +
                                    (std::get<1>(info.param) == 16 ? "16" : "8");
                         });

TEST(Rx72, PeakIsIgnored) {
    Image img(4, 4);
    // Profile and width differ from column to column, so equal arrays for both peak numbers are a
    // meaningful result.
    for (int x = 0; x < 4; ++x) putPeak(img, 0, x, uint16_t(x), 3, uint16_t(x + 1), 0x20);
    FrameRef frame = makeFrame(img);
    Finder finder(config(kModel, 2, 0, 4, 0));
    for (Op op : {Op::Profile, Op::Width, Op::Quality}) {
        auto first = runFloat(op, finder.get(), frame.get(), 4, 0);
        // Success must be certain first, because two refused calls would also return equal arrays.
        ASSERT_EQ(first.outcome.code, 0);
        EXPECT_EQ(first.values, runFloat(op, finder.get(), frame.get(), 4, 1).values) << opName(op);
    }
}

// Unlike RX73, the profile gets a zero tail as well.
TEST(Rx72, OutputArrayRule) {
    // 0x52 decodes to width 18, quality 5 and a non-zero profile, so real values can be told from
    // the zero tail.
    Image img(3, 4, 0x52);
    FrameRef frame = makeFrame(img);
    // roi_width is 50 but the frame has 3 columns, which limits the decoded points to 3.
    Finder finder(config(kModel, 2, 0, 50, 0));
    const int capacity = 8;
    struct Case {
        int length, written;
    };
    // Length 6 gives 3 values and 3 zeros, and the last 2 of the 8 entries stay untouched.
    // Negative lengths behave like 0: success, nothing written.
    for (Case c : {Case{6, 3}, Case{2, 2}, Case{3, 3}, Case{0, 0}, Case{-3, 0}}) {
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

TEST(Rx72, Refusals) {
    struct Case {
        const char* name;
        tev3d_vlm_camera_config config;
        int height;
        int dataType;
        const char* message;
    };
    // Four lines must fit below the grey image: ROI height 5 needs 9 lines and is refused at 8.
    // The last two rows share one configuration that is wrong in resolution and mode, and their
    // data types show that the plane is checked first and the mode last. The mode message differs
    // from the RX71 one.
    const Case cases[] = {
        {"Mode1RoiPlus3", {1, 1, 0, 0, 4, 5, 0}, 8, 8, "Frame too small"},
        {"Mode2Height3", {1, 2, 0, 0, 4, 0, 0}, 3, 8, "Frame too small"},
        {"Mode1NegativeRoi", {1, 1, 0, 0, 4, -1, 0}, 8, 8, "Frame too small"},
        {"Mode0", {1, 0, 0, 0, 4, 2, 0}, 8, 8, "Error in camera mode"},
        {"Mode9", {1, 9, 0, 0, 4, 2, 0}, 8, 8, "Error in camera mode"},
        {"InvalidPlaneBeforeMode", {1, 0, 4, 0, 4, 2, 0}, 8, 16 | 0x100, "Invalid plane"},
        {"ResolutionBeforeMode", {1, 0, 4, 0, 4, 2, 0}, 8, 8, "Error in camera data resolution"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Narrow, so the VPA table ends with the last line.
        FrameRef frame = makeFrame(Image(4, c.height, 0x31), c.dataType);
        Finder finder(c.config);
        for (Op op : {Op::Profile, Op::Width, Op::Quality}) {
            auto r = runFloat(op, finder.get(), frame.get(), 4);
            EXPECT_EQ(r.outcome.code, -1) << opName(op);
            EXPECT_EQ(r.outcome.message(), c.message) << opName(op);
            // A refusal writes nothing at all to the output array.
            EXPECT_EQ(r.values, std::vector<float>(4, kSentinel));
        }
        // Mode2Height3 passes through here as well and must report the frame size, so that check
        // precedes the one for a mode without a grey image. Negative ROI heights are left out of
        // the subframe check.
        if (c.config.roi_height >= 0) {
            Outcome s = subframe(finder.get(), frame.get(), nullptr);
            EXPECT_EQ(s.code, -1);
            EXPECT_EQ(s.message(), c.message);
        }
        // No refused call may keep its reference to the frame.
        EXPECT_EQ(frame.refcount(), 1);
    }
}

TEST(Rx72, SmallestFramesAccepted) {
    // Mode 1 needs exactly 5 + 4 = 9 lines. Mode 2 needs 4 whatever roi_height says, which is why
    // the last case passes with an ROI of 7 lines.
    for (auto [mode, roiH, h] : {std::tuple{1, 5, 9}, std::tuple{2, 0, 4}, std::tuple{2, 7, 4}}) {
        FrameRef frame = makeFrame(Image(3, h, 0x44));
        Finder finder(config(kModel, mode, 0, 3, roiH));
        for (Op op : {Op::Profile, Op::Width, Op::Quality}) {
            auto r = runFloat(op, finder.get(), frame.get(), 3);
            EXPECT_EQ(r.outcome.code, 0) << opName(op) << " mode " << mode << ": "
                                         << r.outcome.message();
        }
    }
}

TEST(Rx72, SubframeIsTheGreyImage) {
    const int w = 5, roiH = 3;
    Image img(w, roiH + 4);
    // Values start at 0x400, so a copy that keeps only the low byte fails, and each pixel is
    // unique because x stays below 16.
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < w; ++x) img.set(x, y, uint16_t(0x400 + y * 16 + x));
    // With a padded layout the subframe must take its line offsets from the source frame instead
    // of assuming tightly packed lines.
    FrameRef frame = makeFrame(img, 16, Layout::Padded);
    Finder finder(config(kModel, 1, 2, w, roiH));
    FrameRef sub;
    Outcome s = subframe(finder.get(), frame.get(), &sub);
    ASSERT_EQ(s.code, 0) << s.message();
    EXPECT_EQ(tev3d_frame_get_width(sub.get(), nullptr), w);
    // The height is that of the grey part alone; the four peak lines below it must not appear.
    EXPECT_EQ(tev3d_frame_get_height(sub.get(), nullptr), roiH);
    for (int y = 0; y < roiH; ++y)
        for (int x = 0; x < w; ++x) EXPECT_EQ(pixelOf(sub.get(), x, y), img.get(x, y));

    // Same ROI but mode 2, where the images carry no grey part, so the request is refused.
    Finder mode2(config(kModel, 2, 0, w, roiH));
    s = subframe(mode2.get(), frame.get(), nullptr);
    EXPECT_EQ(s.code, -1);
    EXPECT_EQ(s.message(), "Camera mode not 2d3d");
}

}  // namespace
