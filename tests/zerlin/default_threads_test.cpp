// Before any setting call, image calls use four workers: with height 12 and
// line 1 refused, exactly the rows of the other three workers are written.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "vmZerlin.h"
#include "zerlin_encoder.hpp"

TEST(ZerlinDefaults, FourWorkersBeforeAnySetting) {
    const int width = 64;
    const int height = 12;
    const int coded = zerlin_coded_width(width, false);
    const std::vector<uint8_t> image = zerlin_sample_image(width, height);
    std::vector<uint8_t> expected;
    std::vector<uint8_t> src = zerlin_encode_image(image.data(), width, height, false, &expected);
    src[static_cast<size_t>(coded)] ^= 1;
    std::vector<uint8_t> dst(expected.size(), 0xCD);
    EXPECT_EQ(vmZerlin_DeModulateImage(dst.data(), src.data(), width, height, coded), -1);
    for (int y = 0; y < height; ++y) {
        const auto begin = static_cast<std::ptrdiff_t>(y * width);
        const std::vector<uint8_t> row(dst.begin() + begin, dst.begin() + begin + width);
        const std::vector<uint8_t> want =
            y == 0 || y >= 3 ? std::vector<uint8_t>(expected.begin() + begin,
                                                    expected.begin() + begin + width)
                             : std::vector<uint8_t>(width, 0xCD);
        EXPECT_EQ(row, want) << "row " << y;
    }
}
