// RX73 decoding through the C interface: two peaks of five lines each, both
// packings of width and quality, 8- and 16-bit planes, every VPA layout.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "TestFrames.hpp"

using namespace pftest;

namespace {

// First argument of every config call in these tests; the records in kRefusals spell the same 2
// out as their first field.
constexpr int kModel = 2;

// Writes the five lines of one peak of column x (values as stored pixels).
void putPeak(Image& img, int firstLine, int peak, int x, uint16_t linescan, uint16_t high,
             uint16_t low, uint16_t line3, uint16_t line4) {
    const int b = firstLine + (peak ? 5 : 0);
    img.set(x, b, linescan);
    img.set(x, b + 1, high);
    img.set(x, b + 2, low);
    img.set(x, b + 3, line3);
    img.set(x, b + 4, line4);
}

// Stored pixels of one peak and what they must decode to. The profile is high and low joined to 16
// bits and divided by 64: 0x12 and 0x34 give 0x1234 = 4660, thus 72.8125. With format3d 0 the
// width is the low six bits of line3 (0xA7 gives 39) and the quality the top four bits of line4
// (0x5C gives 5). With format3d 1 the width comes from those top bits of line4 and the quality is
// the whole of line3, 167.
struct ValueCase {
    const char* name;
    int dataType;
    // Sets how far the data bytes are shifted up inside a 16-bit pixel: 0 not at all, 1 by two
    // bits, 2 by four. In the row Wide12LowBitsOred the high pixel 0x12F thus contributes 0x12F0
    // and the low pixel 0x34; or-ed they make 0x12F4 = 4852, which is 75.8125.
    int resolution;
    int format3d;
    uint16_t high, low, line3, line4, linescan;
    float profile, width, quality;
    short gray;
};

// The numeric examples of the peak data format, one per row.
const ValueCase kValueCases[] = {
    {"Bytes8", 8, 0, 0, 0x12, 0x34, 0xA7, 0x5C, 0x80, 72.8125f, 39, 5, 128},
    {"Bytes8Format1", 8, 0, 1, 0x12, 0x34, 0xA7, 0x5C, 0xFF, 72.8125f, 5, 167, 255},
    {"Max8", 8, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 1023.984375f, 63, 15, 0},
    // The data byte in the top bits of a 10-bit pixel: 0x048 = 0x12 << 2.
    {"Wide10", 16, 1, 0, 0x048, 0x0D0, 0x29C, 0x170, 0x3FF, 72.8125f, 39, 5, 0x3FF},
    // Low bits of the high pixel below its data byte are or-ed into v.
    {"Wide12LowBitsOred", 16, 2, 0, 0x12F, 0x340, 0xA70, 0x5C0, 0x0FFF, 75.8125f, 39, 5, 0xFFF},
    {"Wide12Format1", 16, 2, 1, 0x120, 0x340, 0xA70, 0x5C0, 0x123, 72.8125f, 5, 167, 0x123},
    // The line scan is the raw 16-bit pattern: top bit set arrives negative.
    {"Wide8NegativeLinescan", 16, 0, 0, 0x00, 0x40, 0x3F, 0xF0, 0x8123, 1.0f, 63, 15,
     static_cast<short>(0x8123)},
};

class Rx73Values : public ::testing::TestWithParam<ValueCase> {};

// Sends all four requests for both peaks through one finder and one frame. Peak 0 must show the
// case's values in each column, peak 1 in column 2 alone, so taking the other peak's lines also
// fails the comparison.
TEST_P(Rx73Values, BothPeaksDecodeTheirOwnLines) {
    const ValueCase& c = GetParam();
    // Mode 1: a grey image of 3 lines, then two peaks; columns differ so a
    // column mix-up shows, and the second peak carries other values.
    const int roiH = 3, w = 4;
    Image img(w, roiH + 10, 0x11);
    for (int x = 0; x < w; ++x) {
        putPeak(img, roiH, 0, x, c.linescan, c.high, c.low, c.line3, c.line4);
        putPeak(img, roiH, 1, x, 0, 0, 0, 0, 0);
    }
    // Has to come after the loop, which writes zeros into the second peak of every column and
    // would wipe these pixels.
    putPeak(img, roiH, 1, 2, c.linescan, c.high, c.low, c.line3, c.line4);
    FrameRef frame = makeFrame(img, c.dataType);
    Finder finder(config(kModel, 1, c.resolution, w, roiH, c.format3d));

    for (int peak : {0, 1}) {
        SCOPED_TRACE(peak);
        auto profile = runFloat(Op::Profile, finder.get(), frame.get(), w, peak);
        auto width = runFloat(Op::Width, finder.get(), frame.get(), w, peak);
        auto quality = runFloat(Op::Quality, finder.get(), frame.get(), w, peak);
        // Filled with 7, a value no row expects, so an entry the request leaves unwritten cannot
        // pass for a decoded 0.
        std::vector<short> gray(w, 7);
        Outcome g = run(Op::Linescan, finder.get(), frame.get(), 0, gray.data(), w, peak);
        // The codes are asserted before any value is compared, so a refused request stops the test
        // with its own message instead of a list of wrong columns.
        ASSERT_EQ(profile.outcome.code, 0) << profile.outcome.message();
        ASSERT_EQ(width.outcome.code, 0) << width.outcome.message();
        ASSERT_EQ(quality.outcome.code, 0) << quality.outcome.message();
        ASSERT_EQ(g.code, 0) << g.message();
        EXPECT_EQ(profile.outcome.err.code, 0);
        EXPECT_STREQ(profile.outcome.err.message, "");
        for (int x = 0; x < w; ++x) {
            const bool set = peak == 0 || x == 2;
            // Exact comparison is fine here: a 16-bit integer divided by 64 has an exact float
            // representation.
            EXPECT_EQ(profile.values[x], set ? c.profile : 0.0f) << x;
            EXPECT_EQ(width.values[x], set ? c.width : 0.0f) << x;
            EXPECT_EQ(quality.values[x], set ? c.quality : 0.0f) << x;
            EXPECT_EQ(gray[x], set ? c.gray : 0) << x;
        }
    }
    // The requests only borrow the frame. A count above 1 would mean that one of them kept a
    // reference.
    EXPECT_EQ(frame.refcount(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, Rx73Values, ::testing::ValuesIn(kValueCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every layout and both pixel sizes: the decoder must address pixels through
// the tables only (a fault shows as wrong values or a sanitizer report).
class Rx73Layouts : public ::testing::TestWithParam<std::tuple<Layout, int>> {};

// Gives each column and peak its own pixels and recomputes the expected results from x and s, so a
// swapped column, line or plane changes a value. The same data bytes go into both pixel sizes,
// hence the results differ only in the line scan.
TEST_P(Rx73Layouts, DecodesThroughTheTables) {
    const Layout layout = std::get<0>(GetParam());
    const int dataType = std::get<1>(GetParam());
    const bool wide = dataType == 16;
    const int w = 7, h = 10;  // mode 2, both peaks fill the frame exactly
    Image img(w, h);
    for (int x = 0; x < w; ++x) {
        for (int peak : {0, 1}) {
            // Runs from 0 to 65. The last column of the second peak goes past six bits: s = 65
            // must give width 1, which shows that the upper bits of line3 are masked off.
            const uint16_t s = uint16_t(x * 10 + peak * 5);
            // 10-bit pixels on the 16-bit plane: data bytes shifted left by 2.
            auto px = [&](int byte) { return uint16_t(wide ? byte << 2 : byte); };
            // The line scan pixel bypasses px because it is returned raw, not as a shifted data
            // byte. Starting at 0x9000 sets the top bit on the 16-bit plane, so those results
            // arrive negative.
            putPeak(img, 0, peak, x, uint16_t(wide ? 0x9000 + s : s), px(x), px(s), px(s & 0x3F),
                    px((x & 0xF) << 4));
        }
    }
    FrameRef frame = makeFrame(img, dataType, layout);
    Finder finder(config(kModel, 2, wide ? 1 : 0, w, 0));
    // The layout decides which plane holds the image, so the index has to go to every request
    // below.
    const int plane = imagePlane(layout);
    for (int peak : {0, 1}) {
        auto profile = runFloat(Op::Profile, finder.get(), frame.get(), w, peak, plane);
        auto width = runFloat(Op::Width, finder.get(), frame.get(), w, peak, plane);
        auto quality = runFloat(Op::Quality, finder.get(), frame.get(), w, peak, plane);
        std::vector<short> gray(w);
        Outcome g = run(Op::Linescan, finder.get(), frame.get(), plane, gray.data(), w, peak);
        ASSERT_EQ(profile.outcome.code, 0) << profile.outcome.message();
        ASSERT_EQ(width.outcome.code, 0);
        ASSERT_EQ(quality.outcome.code, 0);
        ASSERT_EQ(g.code, 0);
        for (int x = 0; x < w; ++x) {
            const int s = x * 10 + peak * 5;
            // For x = 6 and the second peak this is (1536 + 65) / 64 = 25.015625.
            EXPECT_EQ(profile.values[x], float(x * 256 + s) / 64.0f) << x;
            EXPECT_EQ(width.values[x], float(s & 0x3F)) << x;
            EXPECT_EQ(quality.values[x], float(x & 0xF)) << x;
            EXPECT_EQ(gray[x], short(wide ? uint16_t(0x9000 + s) : s)) << x;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(All, Rx73Layouts,
                         ::testing::Combine(::testing::Values(Layout::Natural, Layout::Padded,
                                                              Layout::ReversedColumns,
                                                              Layout::BottomUp,
                                                              Layout::Interleaved),
                                            ::testing::Values(8, 16)),
                         [](const auto& info) {
                             // The pixel size is part of the name because each layout runs twice
                             // and gtest needs distinct names within a suite.
                             return std::string(layoutName(std::get<0>(info.param))) +
                                    (std::get<1>(info.param) == 16 ? "16" : "8");
                         });

// Any non-zero peak number, 7 and -1 included, selects the second peak instead of being refused.
// The two peaks hold different pixels throughout: in column 0 the first gives profile 257 / 64,
// width 1 and quality 1, the second 512 / 64, 3 and 3.
TEST(Rx73, PeakSevenIsTheSecondPeak) {
    Image img(3, 10);
    for (int x = 0; x < 3; ++x) {
        putPeak(img, 0, 0, x, 1, 1, 1, 1, 0x10);
        putPeak(img, 0, 1, x, uint16_t(x + 40), 2, uint16_t(x), uint16_t(x + 3), 0x30);
    }
    FrameRef frame = makeFrame(img);
    Finder finder(config(kModel, 2, 0, 3, 0));
    for (Op op : {Op::Profile, Op::Width, Op::Quality}) {
        SCOPED_TRACE(opName(op));
        auto one = runFloat(op, finder.get(), frame.get(), 3, 1);
        auto seven = runFloat(op, finder.get(), frame.get(), 3, 7);
        auto minus = runFloat(op, finder.get(), frame.get(), 3, -1);
        ASSERT_EQ(one.outcome.code, 0);
        EXPECT_EQ(one.values, seven.values);
        EXPECT_EQ(one.values, minus.values);
        // Without this check a decoder that ignored the peak number altogether would pass the two
        // comparisons above.
        EXPECT_NE(one.values, runFloat(op, finder.get(), frame.get(), 3, 0).values);
    }
}

// Entries from count on: width, quality and line scan get zeros, the profile
// keeps the caller's contents; nothing at or beyond length is written.
TEST(Rx73, OutputArrayRule) {
    const int w = 4;
    Image img(w, 5, 0x77);
    FrameRef frame = makeFrame(img);
    Finder finder(config(kModel, 2, 0, 10, 0));  // roi wider than the frame: count 4
    // Larger than the longest length tried, so that a write past length lands in entries that are
    // still checked.
    const int capacity = 12;
    struct Case {
        int length;
        int written;  // entries decoded from the frame
    };
    // With four columns available, length 8 decodes entries 0 to 3 and leaves 4 to 7 to the fill
    // rule. Length 3 cuts the decoding short, and 0 and -5 succeed without touching the array.
    for (Case c : {Case{8, 4}, Case{10, 4}, Case{3, 3}, Case{4, 4}, Case{0, 0}, Case{-5, 0}}) {
        SCOPED_TRACE(c.length);
        for (Op op : {Op::Profile, Op::Width, Op::Quality}) {
            SCOPED_TRACE(opName(op));
            auto r = runFloat(op, finder.get(), frame.get(), c.length, 0, 0, capacity);
            ASSERT_EQ(r.outcome.code, 0) << r.outcome.message();
            for (int i = 0; i < capacity; ++i) {
                if (i < c.written) {
                    // Only shows that the entry was written; the decoded values themselves are
                    // checked by the value and layout tests.
                    EXPECT_NE(r.values[i], kSentinel) << i;
                } else if (i < c.length && op != Op::Profile) {
                    EXPECT_EQ(r.values[i], 0.0f) << i;
                } else {
                    EXPECT_EQ(r.values[i], kSentinel) << i;
                }
            }
        }
        std::vector<short> gray(capacity, 99);
        ASSERT_EQ(run(Op::Linescan, finder.get(), frame.get(), 0, gray.data(), c.length, 0).code, 0);
        for (int i = 0; i < capacity; ++i) {
            // For length 8 this expects 0x77 in entries 0 to 3, 0 in 4 to 7 and the untouched 99
            // from 8 on.
            const short expected = i < c.written ? 0x77 : (i < c.length ? 0 : 99);
            EXPECT_EQ(gray[i], expected) << i;
        }
    }
}

// One configuration and frame that the construction must refuse. The code holds for all five
// requests and message for the four decoding ones, while the sub-frame request has its own text
// because a negative grey height is reported differently there.
struct RefusalCase {
    const char* name;
    tev3d_vlm_camera_config config;
    int height;
    int dataType;
    int code;
    const char* message;
    const char* subframeMessage;  // the sub-frame request's refusal
};

// Construction checks, in their order: an invalid plane is reported before a
// bad resolution, and mode 0 before either.
const RefusalCase kRefusals[] = {
    {"Mode0", {2, 0, 0, 0, 4, 2, 0}, 12, 8, -39, "Cannot get peak information with 2D only mode", "Cannot get peak information with 2D only mode"},
    {"Mode0BeforeInvalidPlane", {2, 0, 9, 0, 4, 2, 0}, 12, 8 | 0x100, -39,
     "Cannot get peak information with 2D only mode", "Cannot get peak information with 2D only mode"},
    {"InvalidPlaneBeforeResolution", {2, 1, 3, 0, 4, 2, 0}, 12, 8 | 0x100, -1, "Invalid plane", "Invalid plane"},
    {"InvalidWidePlane", {2, 1, 0, 0, 4, 2, 0}, 12, 16 | 0x100, -1, "Invalid plane", "Invalid plane"},
    {"Resolution3", {2, 1, 3, 0, 4, 2, 0}, 12, 8, -1, "Error in camera data resolution", "Error in camera data resolution"},
    {"ResolutionNegative", {2, 2, -1, 0, 4, 2, 0}, 12, 8, -1, "Error in camera data resolution", "Error in camera data resolution"},
    {"ResolutionBeforeFrameSize", {2, 1, 7, 0, 4, 20, 0}, 12, 8, -1,
     "Error in camera data resolution", "Error in camera data resolution"},
    {"Mode1HeightRoiPlus4", {2, 1, 0, 0, 4, 7, 0}, 11, 8, -1, "Frame too small", "Frame too small"},
    {"Mode2Height3", {2, 2, 0, 0, 4, 0, 0}, 3, 8, -1, "Frame too small", "Frame too small"},
    {"UnknownMode", {2, 3, 0, 0, 4, 2, 0}, 12, 8, -1, "Error in camera mode", "Error in camera mode"},
    {"NegativeMode", {2, -1, 0, 0, 4, 2, 0}, 12, 8, -1, "Error in camera mode", "Error in camera mode"},
    // A bad record must not make the decoder read above line 0.
    {"NegativeRoiHeight", {2, 1, 0, 0, 4, -3, 0}, 12, 8, -1, "Frame too small",
     "Error creating subframe"},
};

class Rx73Refusals : public ::testing::TestWithParam<RefusalCase> {};

// Each request must fail with the same code in its return value and in the error record, and leave
// the caller's array as it was. The size rows sit just below the limit: mode 1 needs the grey
// height plus 5 lines, so height 11 with 7 grey lines is refused, and mode 2 needs four.
TEST_P(Rx73Refusals, EveryRequestFailsAndWritesNothing) {
    const RefusalCase& c = GetParam();
    FrameRef frame = makeFrame(Image(4, c.height, 0x55), c.dataType);
    Finder finder(c.config);
    for (Op op : {Op::Profile, Op::Width, Op::Quality}) {
        // Both peaks are tried because these refusals concern the configuration and the frame, so
        // the peak number must not change the answer.
        for (int peak : {0, 1}) {
            auto r = runFloat(op, finder.get(), frame.get(), 4, peak);
            EXPECT_EQ(r.outcome.code, c.code) << opName(op);
            EXPECT_EQ(r.outcome.err.code, c.code);
            EXPECT_EQ(r.outcome.message(), c.message) << opName(op);
            EXPECT_EQ(r.values, std::vector<float>(4, kSentinel));
        }
    }
    std::vector<short> gray(4, 3);
    Outcome g = run(Op::Linescan, finder.get(), frame.get(), 0, gray.data(), 4, 0);
    EXPECT_EQ(g.code, c.code);
    EXPECT_EQ(g.message(), c.message);
    EXPECT_EQ(gray, std::vector<short>(4, 3));
    // The sub-frame request runs the same construction first.
    FrameRef sub;
    Outcome s = subframe(finder.get(), frame.get(), &sub);
    EXPECT_EQ(s.code, c.code);
    EXPECT_EQ(s.message(), c.subframeMessage);
    // A refused sub-frame request leaves no handle behind that the caller would have to release.
    EXPECT_EQ(sub.get(), nullptr);
    // The failure paths must give back any reference to the frame they took.
    EXPECT_EQ(frame.refcount(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, Rx73Refusals, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// The smallest frames the construction accepts still lack lines that some
// requests read: only those requests are refused, before anything is written.
TEST(Rx73, RequestsReadingMissingLinesAreRefused) {
    // Each request needs just the lines it reads: the line scan the first of its peak, the profile
    // the second and third, width and quality the fourth or fifth depending on format3d.
    struct Case {
        const char* name;
        int mode, roiHeight, height, format3d, peak;
        bool profile, width, quality, linescan;  // request allowed
    };
    const Case cases[] = {
        {"Mode1Exact", 1, 3, 8, 0, 0, true, true, true, true},
        {"Mode1SecondPeakMissing", 1, 3, 8, 0, 1, false, false, false, false},
        {"Mode1SecondPeakPartial", 1, 3, 12, 0, 1, true, true, false, true},
        {"Mode1SecondPeakPartialFormat1", 1, 3, 12, 1, 1, true, false, true, true},
        {"Mode1SecondPeakExact", 1, 3, 13, 0, 1, true, true, true, true},
        {"Mode2FourLines", 2, 0, 4, 0, 0, true, true, false, true},
        {"Mode2FourLinesFormat1", 2, 0, 4, 1, 0, true, false, true, true},
        {"Mode2FiveLinesSecondPeak", 2, 0, 5, 0, 1, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A narrow frame keeps the VPA table exactly height entries long.
        const int w = 2;
        FrameRef frame = makeFrame(Image(w, c.height, 0x21));
        Finder finder(config(kModel, c.mode, 0, w, c.roiHeight, c.format3d));
        const std::pair<Op, bool> expectations[] = {
            {Op::Profile, c.profile}, {Op::Width, c.width}, {Op::Quality, c.quality}};
        for (auto [op, allowed] : expectations) {
            auto r = runFloat(op, finder.get(), frame.get(), w, c.peak);
            EXPECT_EQ(r.outcome.code, allowed ? 0 : -1) << opName(op);
            if (!allowed) {
                EXPECT_EQ(r.outcome.message(), "Frame too small") << opName(op);
                // The check has to come before the first column is decoded, otherwise part of the
                // array would already be overwritten.
                EXPECT_EQ(r.values, std::vector<float>(w, kSentinel));
            }
        }
        std::vector<short> gray(w, 3);
        Outcome g = run(Op::Linescan, finder.get(), frame.get(), 0, gray.data(), w, c.peak);
        EXPECT_EQ(g.code, c.linescan ? 0 : -1);
        if (!c.linescan) {
            EXPECT_EQ(gray, std::vector<short>(w, 3));
        }
        EXPECT_EQ(frame.refcount(), 1);
    }
}

// The sub-frame must be the top left part of the frame, as wide as the configured 5 columns and as
// high as the 4 grey lines; the five peak lines below stay out.
TEST(Rx73, SubframeIsTheGreyImage) {
    const int w = 6, roiH = 4;
    Image img(w, roiH + 5);
    // Each pixel gets a value of its own, at most 8 * 16 + 5 = 133, so it fits a byte and any
    // displaced row or column shows.
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < w; ++x) img.set(x, y, uint16_t(y * 16 + x));
    for (Layout layout : {Layout::Natural, Layout::ReversedColumns, Layout::Padded}) {
        SCOPED_TRACE(layoutName(layout));
        FrameRef frame = makeFrame(img, 8, layout);
        Finder finder(config(kModel, 1, 0, 5, roiH));  // one column narrower than the frame
        FrameRef sub;
        Outcome s = subframe(finder.get(), frame.get(), &sub);
        ASSERT_EQ(s.code, 0) << s.message();
        EXPECT_EQ(s.err.code, 0);
        ASSERT_NE(sub.get(), nullptr);
        EXPECT_EQ(tev3d_frame_get_width(sub.get(), nullptr), 5);
        EXPECT_EQ(tev3d_frame_get_height(sub.get(), nullptr), roiH);
        EXPECT_EQ(sub.refcount(), 1);
        // Pixels are read through the sub-frame itself and compared in image coordinates, so
        // reversed or padded storage must still appear in natural order.
        for (int y = 0; y < roiH; ++y)
            for (int x = 0; x < 5; ++x) EXPECT_EQ(pixelOf(sub.get(), x, y), img.get(x, y));
    }
}

TEST(Rx73, SubframeRefusals) {
    FrameRef frame = makeFrame(Image(4, 10));
    {
        // Mode 2 has no grey image in front of the peaks, so there is nothing to cut out even
        // though a grey height of 2 is configured.
        Finder finder(config(kModel, 2, 0, 4, 2));
        FrameRef sub;
        Outcome s = subframe(finder.get(), frame.get(), &sub);
        EXPECT_EQ(s.code, -1);
        EXPECT_EQ(s.message(), "Camera mode not 2d3d");
    }
    {
        // Zero grey lines: an empty rectangle is no frame.
        Finder finder(config(kModel, 1, 0, 4, 0));
        Outcome s = subframe(finder.get(), frame.get(), nullptr);
        EXPECT_EQ(s.code, -1);
        EXPECT_EQ(s.message(), "Error creating subframe");
    }
    {
        Finder finder(config(kModel, 1, 0, 4, 2));
        // Makes the next creation of a sub-frame fail with a code and text of its own. The caller
        // must see -1 and the general message instead of -42 and "no sub-frame".
        acqtest_fail_next("tev3d_frame_new_subframe", -42, "no sub-frame", 13, 0);
        // The address serves only as a recognisable non-null value. It is compared afterwards and
        // shows that the output is not even set to null on failure.
        tev3d_frame sub = reinterpret_cast<tev3d_frame>(&frame);
        tev3d_error err = freshError();
        EXPECT_EQ(tev3d_vlm_peak_finder_get_subframe(finder.get(), frame.get(), 0, &sub, &err), -1);
        EXPECT_STREQ(err.message, "Error creating subframe");
        EXPECT_EQ(sub, reinterpret_cast<tev3d_frame>(&frame)) << "output written on failure";
        // The checks above are EXPECT, not ASSERT, so this reset is reached even when one of them
        // fails.
        acqtest_reset();
    }
    EXPECT_EQ(frame.refcount(), 1);
}

}  // namespace
