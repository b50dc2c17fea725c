// Model dispatch: each camera model reads its own layout, unknown models and
// line scans outside RX73 are refused before the frame is read, and no
// request changes the frame's reference count.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestFrames.hpp"

using namespace pftest;

namespace {

// One 8x8 frame read in mode 2 by every model: RX72 and RX73 go along line 0
// and 1 (position bytes at different lines), RX71 along columns 0 and 1.
TEST(PeakFinderDispatch, EachModelReadsItsOwnLayout) {
    Image img(8, 8);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) img.set(x, y, uint16_t(y * 8 + x));
    FrameRef frame = makeFrame(img);
    const struct {
        int model;
        std::vector<float> expected;  // profile[0..2]
    } cases[] = {
        // RX71: line y, bytes of columns 0 and 1.
        {0, {(0 * 256 + 1) / 64.0f, (8 * 256 + 9) / 64.0f, (16 * 256 + 17) / 64.0f}},
        // RX72: column x, bytes of lines 0 and 1.
        {1, {(0 * 256 + 8) / 64.0f, (1 * 256 + 9) / 64.0f, (2 * 256 + 10) / 64.0f}},
        // RX73: column x, bytes of lines 1 and 2.
        {2, {(8 * 256 + 16) / 64.0f, (9 * 256 + 17) / 64.0f, (10 * 256 + 18) / 64.0f}},
    };
    for (const auto& c : cases) {
        Finder finder(config(c.model, 2, 0, 3, 3));
        auto r = runFloat(Op::Profile, finder.get(), frame.get(), 3);
        ASSERT_EQ(r.outcome.code, 0) << r.outcome.message();
        EXPECT_EQ(r.values, c.expected) << "model " << c.model;
    }
    EXPECT_EQ(frame.refcount(), 1);
}

// A model outside 0 to 2 is accepted at creation and refused by every
// decoding call; line scans are refused for RX71 and RX72. The frame is not
// queried: a pending failure of its width query stays unused.
TEST(PeakFinderDispatch, UnsupportedRequestsDoNotTouchTheFrame) {
    FrameRef frame = makeFrame(Image(8, 12));
    for (int model : {7, 3, -1}) {
        SCOPED_TRACE(model);
        Finder finder(config(model, 1, 0, 4, 2));
        ASSERT_NE(finder.get(), nullptr);
        for (Op op : {Op::Profile, Op::Width, Op::Quality, Op::Linescan}) {
            acqtest_fail_next("tev3d_frame_get_width", -55, "queried", 8, 0);
            acqtest_fail_next("tev3d_frame_get_height", -56, "queried", 8, 0);
            auto r = runFloat(op, finder.get(), frame.get(), 4);
            acqtest_reset();
            EXPECT_EQ(r.outcome.code, -1) << opName(op);
            EXPECT_EQ(r.outcome.message(), "Unsupported camera") << opName(op);
            EXPECT_EQ(r.values, std::vector<float>(4, kSentinel));
        }
        Outcome s = subframe(finder.get(), frame.get(), nullptr);
        EXPECT_EQ(s.code, -1);
        EXPECT_EQ(s.message(), "Unsupported camera");
    }
    for (int model : {0, 1}) {
        Finder finder(config(model, 1, 0, 4, 2));
        acqtest_fail_next("tev3d_frame_get_width", -55, "queried", 8, 0);
        acqtest_fail_next("tev3d_frame_get_height", -56, "queried", 8, 0);
        std::vector<short> gray(4, 5);
        Outcome o = run(Op::Linescan, finder.get(), frame.get(), 0, gray.data(), 4, 0);
        acqtest_reset();
        EXPECT_EQ(o.code, -1);
        EXPECT_EQ(o.message(), "Unsupported camera");
        EXPECT_EQ(gray, std::vector<short>(4, 5));
    }
    EXPECT_EQ(frame.refcount(), 1);
}

// The decoder takes and drops its own reference on every way out, also when
// the caller holds more than one and when the request fails late.
TEST(PeakFinderDispatch, ReferenceCountUnchangedAfterRequests) {
    FrameRef frame = makeFrame(Image(6, 12, 0x21));
    ASSERT_EQ(tev3d_frame_share(frame.get(), nullptr), 2);
    const tev3d_vlm_camera_config configs[] = {
        config(0, 1, 0, 2, 12), config(1, 1, 0, 6, 3),  config(2, 1, 0, 6, 3),
        config(2, 1, 0, 6, 9),  config(2, 0, 0, 6, 3),  config(1, 0, 0, 6, 3),
        config(2, 1, 5, 6, 3),  config(0, 1, 0, 3, 12),
    };
    for (const auto& c : configs) {
        Finder finder(c);
        for (Op op : {Op::Profile, Op::Width, Op::Quality, Op::Linescan}) {
            for (int peak : {0, 1}) {
                runFloat(op, finder.get(), frame.get(), 6, peak);
                EXPECT_EQ(frame.refcount(), 2) << opName(op);
            }
        }
        FrameRef sub;
        subframe(finder.get(), frame.get(), &sub);
        sub = FrameRef();
        EXPECT_EQ(frame.refcount(), 2);
    }
    tev3d_frame_release(frame.get(), nullptr);
}

}  // namespace
