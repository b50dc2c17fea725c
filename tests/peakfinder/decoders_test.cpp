// The decoders' one-pass reading of profile, width and quality, which the C
// interface does not offer: it must agree with the separate operations
// (RX72, RX73) or read single bytes whatever the data type (RX71).
#include <gtest/gtest.h>

#include <vector>

#include "TestFrames.hpp"
#include "impl/VMRX71.hpp"
#include "impl/VMRX72.hpp"
#include "impl/VMRX73.hpp"
#include "tev3d/Error.hpp"

using namespace pftest;
using tev3d::vlmpeakfinder::VMRX71;
using tev3d::vlmpeakfinder::VMRX72;
using tev3d::vlmpeakfinder::VMRX73;

namespace {

Image pattern(int w, int h, bool wide) {
    Image img(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img.set(x, y, uint16_t((x * 37 + y * 101) & (wide ? 0xFFF : 0xFF)));
    return img;
}

TEST(OnePassDecoding, Rx73AgreesWithFirstPeakFormat0) {
    for (int dataType : {8, 16}) {
        SCOPED_TRACE(dataType);
        const Image img = pattern(9, 8, dataType == 16);
        FrameRef frame = makeFrame(img, dataType, Layout::Padded);
        // Six columns of nine: the one-pass profile gets a zero tail, the
        // separate one keeps old contents; compare up to count and the tail apart.
        const tev3d_vlm_camera_config c = config(2, 1, 2, 6, 3);
        const VMRX73 decoder(frame.get(), c, 0);
        const int length = 8;
        std::vector<float> p(length + 2, kSentinel), w(length + 2, kSentinel), q(length + 2, kSentinel);
        decoder.getProfileWidthQuality(p.data(), w.data(), q.data(), length);
        std::vector<float> p1(length + 2, kSentinel), w1(length + 2, kSentinel), q1(length + 2, kSentinel);
        decoder.getProfile(p1.data(), length, 0);
        decoder.getWidth(w1.data(), length, 0);
        decoder.getQuality(q1.data(), length, 0);
        EXPECT_EQ(w, w1);
        EXPECT_EQ(q, q1);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(p[i], p1[i]) << i;
        for (int i = 6; i < length; ++i) EXPECT_EQ(p[i], 0.0f) << i;
        for (int i = length; i < length + 2; ++i) EXPECT_EQ(p[i], kSentinel) << i;
        EXPECT_EQ(frame.refcount(), 2);
    }
}

TEST(OnePassDecoding, Rx72AgreesWithSeparateCalls) {
    for (int dataType : {8, 16}) {
        const Image img = pattern(7, 9, dataType == 16);
        FrameRef frame = makeFrame(img, dataType, Layout::ReversedColumns);
        const tev3d_vlm_camera_config c = config(1, 1, 2, 9, 4);
        const VMRX72 decoder(frame.get(), c, 0);
        for (int length : {9, 5, 0}) {
            std::vector<float> p(11, kSentinel), w(11, kSentinel), q(11, kSentinel);
            std::vector<float> p1 = p, w1 = w, q1 = q;
            decoder.getProfileWidthQuality(p.data(), w.data(), q.data(), length);
            decoder.getProfile(p1.data(), length);
            decoder.getWidth(w1.data(), length);
            decoder.getQuality(q1.data(), length);
            EXPECT_EQ(p, p1) << length;
            EXPECT_EQ(w, w1) << length;
            EXPECT_EQ(q, q1) << length;
        }
    }
}

// RX71 reads every value of the one-pass call from single bytes, also on a
// 16-bit plane: the low-order byte of each pixel.
TEST(OnePassDecoding, Rx71ReadsSingleBytes) {
    Image img(5, 3);
    for (int y = 0; y < 3; ++y) {
        img.set(0, y, uint16_t(0x300 + y));  // high byte of the position: low byte y
        img.set(1, y, 0x1F0);
        img.set(2, y, 0x2FF);
        img.set(3, y, 0x001);
        img.set(4, y, 0x402);
    }
    FrameRef frame = makeFrame(img, 16, Layout::BottomUp);
    const tev3d_vlm_camera_config c = config(0, 2, 2, 0, 3);
    const VMRX71 decoder(frame.get(), c, 0);
    std::vector<float> p(5, kSentinel), w(5, kSentinel), q(5, kSentinel);
    decoder.getProfileWidthQuality(p.data(), w.data(), q.data(), 5);
    for (int y = 0; y < 3; ++y) {
        EXPECT_EQ(p[y], float(y * 256 + 0xF0) / 64.0f) << y;
        EXPECT_EQ(w[y], 63.75f) << y;
        EXPECT_EQ(q[y], 258.0f) << y;
    }
    EXPECT_EQ(p[3], 0.0f);
    EXPECT_EQ(w[4], 0.0f);
    EXPECT_EQ(q[4], 0.0f);
}

// The one-pass calls read every peak line, so a frame that lacks one is refused.
TEST(OnePassDecoding, MissingLinesAreRefused) {
    float p[2] = {kSentinel, kSentinel}, w[2] = {kSentinel, kSentinel}, q[2] = {kSentinel, kSentinel};
    FrameRef rx73Frame = makeFrame(Image(2, 4));
    const tev3d_vlm_camera_config rx73 = config(2, 2, 0, 2, 0);
    FrameRef rx71Frame = makeFrame(Image(4, 6));
    const tev3d_vlm_camera_config rx71 = config(0, 2, 0, 0, 6);
    try {
        const VMRX73 decoder(rx73Frame.get(), rx73, 0);
        decoder.getProfileWidthQuality(p, w, q, 2);
        ADD_FAILURE() << "RX73 read line 4 of a four-line frame";
    } catch (const tev3d::Error& e) {
        EXPECT_EQ(e.code, -1);
        EXPECT_STREQ(e.what(), "Frame too small");
    }
    try {
        const VMRX71 decoder(rx71Frame.get(), rx71, 0);
        decoder.getProfileWidthQuality(p, w, q, 2);
        ADD_FAILURE() << "RX71 read column 4 of a four-column frame";
    } catch (const tev3d::Error& e) {
        EXPECT_STREQ(e.what(), "Frame too small");
    }
    EXPECT_EQ(p[0], kSentinel);
    EXPECT_EQ(rx73Frame.refcount(), 1);
    EXPECT_EQ(rx71Frame.refcount(), 1);
}

}  // namespace
