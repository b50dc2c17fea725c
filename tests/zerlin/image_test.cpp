// Image decoding through the shared library, on the calling thread and on
// workers: which rows are written, pitches, and round trips with the encoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "vmZerlin.h"
#include "zerlin_encoder.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t kUntouched = 0xCD;

struct Coded {
    int width;
    int height;
    int codedWidth;
    bool colour;
    Bytes src;
    Bytes expected;  // what a decoder restores, back to back
};

Coded make(int width, int height, bool colour, unsigned seed = 1) {
    Coded c{width, height, zerlin_coded_width(width, colour), colour, {}, {}};
    const Bytes image = zerlin_sample_image(width, height, seed);
    c.src = zerlin_encode_image(image.data(), width, height, colour, &c.expected);
    return c;
}

int decode_plain(Bytes& dst, Coded& c) {
    return c.colour ? vmZerlin_DeModulateImageColor(dst.data(), c.src.data(), c.width, c.height,
                                                    c.codedWidth)
                    : vmZerlin_DeModulateImage(dst.data(), c.src.data(), c.width, c.height,
                                               c.codedWidth);
}

int decode_pitched(Bytes& dst, Bytes& src, const Coded& c, int modulatedWidth, int dstPitch,
                   int srcPitch) {
    return c.colour ? vmZerlin_DeModulateImageUnmatchedBufferWidthColor(
                          dst.data(), src.data(), c.width, c.height, modulatedWidth, dstPitch,
                          srcPitch)
                    : vmZerlin_DeModulateImageUnmatchedBufferWidth(dst.data(), src.data(), c.width,
                                                                   c.height, modulatedWidth,
                                                                   dstPitch, srcPitch);
}

Bytes row_of(const Bytes& image, int y, int width) {
    return Bytes(image.begin() + y * width, image.begin() + (y + 1) * width);
}

// Spoils the width byte of the given lines.
void refuse_lines(Coded& c, const std::vector<int>& lines) {
    for (int y : lines) c.src[static_cast<size_t>(y * c.codedWidth)] ^= 1;
}

class ZerlinImage : public ::testing::TestWithParam<bool> {
protected:
    void TearDown() override { vmZerlin_SetNrOfThreads(4); }
    bool colour() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Variants, ZerlinImage, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Colour" : "Mono"; });

TEST_P(ZerlinImage, RoundTripOnEveryThreadCount) {
    // Heights around the worker count catch a row split that drops or
    // repeats the remainder.
    for (int height : {0, 1, 3, 5, 10, 37}) {
        Coded c = make(640, height, colour(), static_cast<unsigned>(height));
        for (int threads = 0; threads <= 4; ++threads) {
            vmZerlin_SetNrOfThreads(threads);
            Bytes dst(c.expected.size() + 16, kUntouched);
            ASSERT_EQ(decode_plain(dst, c), 0) << threads << " threads, height " << height;
            ASSERT_TRUE(std::equal(c.expected.begin(), c.expected.end(), dst.begin()))
                << threads << " threads, height " << height;
            ASSERT_EQ(Bytes(dst.end() - 16, dst.end()), Bytes(16, kUntouched));
        }
    }
}

// Rows written for a refused line, per thread count (height 12, line 1
// refused): the refusing worker stops, the others finish their ranges.
TEST_P(ZerlinImage, RefusedLineStopsOnlyItsWorker) {
    struct Case { int threads; int height; std::vector<int> refused; std::vector<int> written; };
    const Case cases[] = {
        {0, 10, {5}, {0, 1, 2, 3, 4}},
        {4, 8, {2}, {0, 1, 4, 5, 6, 7}},
        {1, 12, {1}, {0}},
        {2, 12, {1}, {0, 6, 7, 8, 9, 10, 11}},
        {3, 12, {1}, {0, 4, 5, 6, 7, 8, 9, 10, 11}},
        {4, 12, {1}, {0, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {4, 12, {1, 10}, {0, 3, 4, 5, 6, 7, 8, 9}},
        {4, 3, {2}, {0, 1}},  // all rows on the last worker
    };
    for (const Case& k : cases) {
        Coded c = make(96, k.height, colour());
        refuse_lines(c, k.refused);
        vmZerlin_SetNrOfThreads(k.threads);
        Bytes dst(c.expected.size(), kUntouched);
        EXPECT_EQ(decode_plain(dst, c), -1) << k.threads << " threads";
        for (int y = 0; y < k.height; ++y) {
            const bool written =
                std::find(k.written.begin(), k.written.end(), y) != k.written.end();
            const Bytes want = written ? row_of(c.expected, y, c.width)
                                       : Bytes(static_cast<size_t>(c.width), kUntouched);
            EXPECT_EQ(row_of(dst, y, c.width), want)
                << k.threads << " threads, height " << k.height << ", row " << y;
        }
    }
}

// Bytes beyond width in each output line keep their content, input padding
// is skipped, and modulatedWidth plays no part in the unmatched form.
TEST_P(ZerlinImage, PitchesAndIgnoredModulatedWidth) {
    Coded c = make(160, 9, colour());
    const int srcPitch = c.codedWidth + 6;
    const int dstPitch = c.width + 13;
    Bytes src(static_cast<size_t>(srcPitch * c.height), 0xEE);
    for (int y = 0; y < c.height; ++y)
        std::memcpy(&src[static_cast<size_t>(y * srcPitch)], &c.src[static_cast<size_t>(y * c.codedWidth)],
                    static_cast<size_t>(c.codedWidth));
    for (int threads : {0, 2, 4}) {
        vmZerlin_SetNrOfThreads(threads);
        for (int modulatedWidth : {c.codedWidth, 0, -5, 1 << 30}) {
            Bytes dst(static_cast<size_t>(dstPitch * c.height), kUntouched);
            ASSERT_EQ(decode_pitched(dst, src, c, modulatedWidth, dstPitch, srcPitch), 0);
            for (int y = 0; y < c.height; ++y) {
                const auto row = dst.begin() + y * dstPitch;
                ASSERT_EQ(Bytes(row, row + c.width),
                          Bytes(c.expected.begin() + y * c.width, c.expected.begin() + (y + 1) * c.width))
                    << threads << " threads, row " << y;
                ASSERT_EQ(Bytes(row + c.width, row + dstPitch),
                          Bytes(static_cast<size_t>(dstPitch - c.width), kUntouched));
            }
        }
    }
}

TEST_P(ZerlinImage, ZeroHeightWritesNothing) {
    Coded c = make(64, 0, colour());
    for (int threads = 0; threads <= 4; ++threads) {
        vmZerlin_SetNrOfThreads(threads);
        Bytes dst(64, kUntouched);
        uint8_t src[4] = {2, 0, 0, 0};
        c.src.assign(src, src + 4);
        EXPECT_EQ(decode_plain(dst, c), 0);
        EXPECT_EQ(dst, Bytes(64, kUntouched));
    }
}

// Image calls from several threads while the setting changes: each call has
// its own workers and records, and a change affects only later calls.
TEST_P(ZerlinImage, ConcurrentCallsAndSettingChanges) {
    const Coded c = make(256, 23, colour());
    std::vector<std::thread> callers;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&, t] {
            Coded mine = c;
            for (int round = 0; round < 20; ++round) {
                Bytes dst(mine.expected.size());
                if (decode_plain(dst, mine) != 0 || dst != mine.expected) ++failures[t];
            }
        });
    }
    for (int round = 0; round < 200; ++round) vmZerlin_SetNrOfThreads(round % 6);
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST(ZerlinWorker, RecordDrivenEntries) {
    Coded c = make(64, 10, false);
    Bytes dst(c.expected.size(), kUntouched);
    MyData record{dst.data(), c.src.data(), c.width, c.height, c.codedWidth, c.width, c.codedWidth,
                  1, 3};
    EXPECT_EQ(ThreadDeModulateImage(&record), 0ul);  // worker 1 of 3: rows 3..5
    for (int y = 0; y < 10; ++y) {
        const Bytes want = y >= 3 && y < 6 ? row_of(c.expected, y, 64) : Bytes(64, kUntouched);
        EXPECT_EQ(row_of(dst, y, 64), want) << "row " << y;
    }
    // Records that name no valid worker are refused rather than dividing by
    // zero or decoding the wrong rows.
    for (auto [index, workers] : {std::pair{0, 0}, {4, 4}, {0, 5}, {2, 2}}) {
        MyData bad = record;
        bad.threadIndex = static_cast<uint8_t>(index);
        bad.nrOfThreads = workers;
        EXPECT_EQ(ThreadDeModulateImage(&bad), ~0ul);
        EXPECT_EQ(ThreadDeModulateImageColor(&bad), ~0ul);
    }
    c.src[static_cast<size_t>(4 * c.codedWidth)] = 0;
    EXPECT_EQ(ThreadDeModulateImage(&record), ~0ul);
}

}  // namespace
