// Line decoding and width queries through the shared library. Coded lines
// are held in vectors of exactly the bytes the decoder may read, so that a
// sanitizer build catches any read beyond them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vmZerlin.h"
#include "zerlin_encoder.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// Header bytes, then one selector byte and code bytes per block.
Bytes line(std::initializer_list<uint8_t> header, uint8_t selector, int codeCount, uint8_t code) {
    Bytes bytes(header);
    bytes.push_back(selector);
    bytes.insert(bytes.end(), static_cast<size_t>(codeCount), code);
    return bytes;
}

int decode(Bytes& dst, Bytes& src, int width, bool colour) {
    return colour ? vmZerlin_DeModulateLineColor(dst.data(), src.data(), width)
                  : vmZerlin_DeModulateLine(dst.data(), src.data(), width);
}

TEST(ZerlinLine, VersionAndDecodedWidth) {
    EXPECT_EQ(vmZerlin_GetVersion(), 236);
    uint8_t src[1] = {255};
    int width = -1;
    EXPECT_EQ(vmZerlin_GetDeModulatedWidth(src, &width), 0);
    EXPECT_EQ(width, 8160);
    src[0] = 21;
    EXPECT_EQ(vmZerlin_GetDeModulatedWidthColor(src, &width), 0);
    EXPECT_EQ(width, 672);
}

// A wrong ceil (integer instead of exact quotient) or a missing fill byte
// shows in one of these rows.
TEST(ZerlinLine, CodedWidths) {
    struct Case { int width, mono, colour; };
    const Case cases[] = {{0, 2, 4},          {32, 20, 20},       {64, 36, 36},
                          {96, 52, 54},       {640, 332, 334},    {1024, 530, 532},
                          {2048, 1058, 1060}, {8160, 4210, 4212}, {1, 4, 4},
                          {65, 36, 38}};
    for (const Case& c : cases) {
        int mono = -1;
        int colour = -1;
        EXPECT_EQ(vmZerlin_GetModulatedWidth(c.width, &mono), 0);
        EXPECT_EQ(vmZerlin_GetModulatedWidthColor(c.width, &colour), 0);
        EXPECT_EQ(mono, c.mono) << "width " << c.width;
        EXPECT_EQ(colour, c.colour) << "width " << c.width;
    }
    // Against the encoder's own integer form for every non-negative width.
    for (int width = 0; width <= 9000; ++width) {
        int mono = -1;
        int colour = -1;
        vmZerlin_GetModulatedWidth(width, &mono);
        vmZerlin_GetModulatedWidthColor(width, &colour);
        ASSERT_EQ(mono, zerlin_coded_width(width, false)) << width;
        ASSERT_EQ(colour, zerlin_coded_width(width, true)) << width;
    }
}

TEST(ZerlinLine, SmallStepsFromStartValue) {
    Bytes src = line({1, 100}, 0x00, 16, 0x11);
    ASSERT_EQ(src.size(), 19u);
    Bytes dst(32);
    ASSERT_EQ(decode(dst, src, 32, false), 0);
    for (int x = 0; x < 32; ++x) EXPECT_EQ(dst[x], 102 + 2 * x) << x;
}

// The clamp applies to the pixel only; the running value keeps its excess.
TEST(ZerlinLine, RunningValueIsNotClamped) {
    Bytes src = line({1, 250}, 0xFF, 16, 0x00);
    src[3] = 0x87;
    src[4] = 0xFF;
    Bytes dst(32);
    ASSERT_EQ(decode(dst, src, 32, false), 0);
    EXPECT_EQ(dst[0], 255);
    EXPECT_EQ(dst[1], 255);
    EXPECT_EQ(dst[2], 248);
    EXPECT_EQ(dst[3], 96);

    Bytes negative = line({1, 10}, 0x03, 16, 0x00);
    negative[3] = 0x0F;  // -152 gives -142, then +2 gives -140
    ASSERT_EQ(decode(dst, negative, 32, false), 0);
    EXPECT_EQ(dst[0], 0);
    EXPECT_EQ(dst[1], 0);
}

TEST(ZerlinLine, RowZeroCodesZeroAndEightKeepTheValue) {
    Bytes src = line({1, 77}, 0x00, 16, 0x80);
    Bytes dst(32);
    ASSERT_EQ(decode(dst, src, 32, false), 0);
    EXPECT_EQ(dst, Bytes(32, 77));
}

// Code byte 0x91 steps up by code 1 and back by code 9: the even pixels show
// which row each group used.
TEST(ZerlinLine, SelectorOrderMonochrome) {
    Bytes src = line({2, 100}, 0xE4, 32, 0x91);
    Bytes dst(64);
    ASSERT_EQ(decode(dst, src, 64, false), 0);
    const int stepOfRow[4] = {2, 4, 7, 10};
    for (int x = 0; x < 64; x += 2) {
        EXPECT_EQ(dst[x], 100 + stepOfRow[x / 16]) << x;
        EXPECT_EQ(dst[x + 1], 100) << x;
    }
}

TEST(ZerlinLine, SelectorOrderColour) {
    // Per chain: up by code 1 in one code byte, back by code 9 in the next.
    Bytes src = line({2, 100, 100}, 0xE4, 0, 0);
    for (int j = 0; j < 32; ++j) src.push_back(j % 2 == 0 ? 0x11 : 0x99);
    Bytes dst(64);
    ASSERT_EQ(decode(dst, src, 64, true), 0);
    for (int x = 0; x < 64; x += 4) {
        const bool second = x >= 32;
        EXPECT_EQ(dst[x], 100 + (second ? 7 : 2)) << x;      // rows 0, then 2
        EXPECT_EQ(dst[x + 1], 100 + (second ? 10 : 4)) << x;  // rows 1, then 3
        EXPECT_EQ(dst[x + 2], 100) << x;
        EXPECT_EQ(dst[x + 3], 100) << x;
    }
}

TEST(ZerlinLine, ColourChainsAreSeparate) {
    Bytes src = line({1, 10, 200}, 0x0C, 16, 0x00);
    src[4] = 0x71;
    Bytes dst(32);
    ASSERT_EQ(decode(dst, src, 32, true), 0);
    EXPECT_EQ(dst[0], 12);
    EXPECT_EQ(dst[1], 255);
    EXPECT_EQ(dst[2], 12);   // row 0 code 0
    EXPECT_EQ(dst[3], 255);  // 352 + 2 stays clamped
}

// Odd H: one selector byte and 16 code bytes end the line, and the upper
// selector bits of that block must not change anything.
TEST(ZerlinLine, FinalHalfBlockIgnoresUpperSelectors) {
    for (bool colour : {false, true}) {
        const int header = colour ? 3 : 2;
        Bytes src(static_cast<size_t>(header + 2 + 48));
        src[0] = 3;
        for (size_t i = 1; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 37 + 11);
        const size_t lastSelector = static_cast<size_t>(header + 33);
        src[lastSelector] = 0x06;
        Bytes plain(96);
        ASSERT_EQ(decode(plain, src, 96, colour), 0);
        for (int upper = 1; upper < 16; ++upper) {
            src[lastSelector] = static_cast<uint8_t>(0x06 | upper << 4);
            Bytes other(96);
            ASSERT_EQ(decode(other, src, 96, colour), 0);
            EXPECT_EQ(other, plain) << "colour " << colour << " upper " << upper;
        }
    }
}

TEST(ZerlinLine, WidthMismatchWritesNothing) {
    for (bool colour : {false, true}) {
        Bytes src(400, 0x11);
        src[0] = 21;
        Bytes dst(700, 0xCD);
        EXPECT_EQ(decode(dst, src, 640, colour), -1);
        EXPECT_EQ(dst, Bytes(700, 0xCD));
        EXPECT_EQ(decode(dst, src, -672, colour), -1);
        EXPECT_EQ(dst, Bytes(700, 0xCD));
    }
}

TEST(ZerlinLine, EmptyLine) {
    for (bool colour : {false, true}) {
        Bytes src(colour ? 3 : 2, 0);
        Bytes dst(4, 0xCD);
        EXPECT_EQ(decode(dst, src, 0, colour), 0);
        EXPECT_EQ(dst, Bytes(4, 0xCD));
    }
}

// The decoder restores exactly what the encoder says it coded, and that is
// close to the image (else benchmarks and tools would run on junk).
TEST(ZerlinLine, EncoderRoundTrip) {
    const int width = 640;
    const int height = 8;
    const Bytes image = zerlin_sample_image(width, height, 3);
    for (bool colour : {false, true}) {
        long error = 0;
        for (int y = 0; y < height; ++y) {
            const uint8_t* pixels = &image[static_cast<size_t>(y * width)];
            Bytes expected;
            Bytes src = zerlin_encode_line(pixels, width, colour, &expected);
            ASSERT_EQ(static_cast<int>(src.size()), zerlin_coded_width(width, colour));
            Bytes dst(width);
            ASSERT_EQ(decode(dst, src, width, colour), 0);
            ASSERT_EQ(dst, expected) << "colour " << colour << " line " << y;
            for (int x = 0; x < width; ++x) error += std::abs(dst[x] - pixels[x]);
        }
        EXPECT_LT(static_cast<double>(error) / (width * height), 8.0) << "colour " << colour;
    }
}

}  // namespace
