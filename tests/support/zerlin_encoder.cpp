/*
 * Turns 8-bit pixels into 4-bit step codes against a running value that tracks what a decoder
 * would hold. The image function codes each line on its own through the line function, which
 * splits it into groups of 16 codes per chain and lets code_chain_best pick a step table row for
 * each group. The running value carries over from group to group, so groups must be coded left to
 * right. A separate generator makes repeatable input images.
 */
#include "zerlin_encoder.hpp"

#include <cstdlib>
#include <stdexcept>

namespace {

// The format's step table, kept apart from the library's on purpose: the
// tests compare two independent readings of the format.
const int kSteps[4][8] = {
    {0, 2, 4, 7, 10, 14, 20, 30},
    {1, 4, 8, 13, 19, 28, 40, 60},
    {1, 7, 14, 23, 34, 49, 70, 106},
    {2, 10, 20, 32, 49, 70, 100, 152},
};

// Codes 0 to 7 add the row's step and 8 to 15 subtract it: in row 0, code 3 is +7 and code 11 is
// -7.
int step_of(int row, int code) {
    return code < 8 ? kSteps[row][code] : -kSteps[row][code - 8];
}

// Keeps the running value to 16 bits, modulo 65536: 32769 becomes -32767.
int16_t wrap(int value) { return static_cast<int16_t>(static_cast<uint16_t>(value)); }

// Limits only the restored pixel; the running value itself may stay outside 0..255.
uint8_t clamp(int16_t value) {
    return static_cast<uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
}

// Greedy coding of one chain over count pixels (stride apart) with one row:
// each code minimises the pixel error, ties going to the running value
// nearest the target so that it does not drift into the clamp.
long code_chain(const uint8_t* target, int count, int stride, int row, int16_t& value,
                uint8_t* codes, uint8_t* restored) {
    long error = 0;
    for (int i = 0; i < count; ++i) {
        const int want = target[i * stride];
        int best = 0;
        int bestError = 1 << 30;
        int bestDrift = 1 << 30;
        for (int code = 0; code < 16; ++code) {
            const int16_t next = wrap(value + step_of(row, code));
            const int err = std::abs(clamp(next) - want);
            const int drift = std::abs(next - want);
            // Measured before clamping, so it separates codes that restore the same pixel. With
            // value 300, target 255 and row 0, code 0 and code 15 both restore 255, but code 15
            // leaves 270 and wins.
            if (err < bestError || (err == bestError && drift < bestDrift)) {
                best = code;
                bestError = err;
                bestDrift = drift;
            }
        }
        value = wrap(value + step_of(row, best));
        codes[i] = static_cast<uint8_t>(best);
        restored[i * stride] = clamp(value);
        error += bestError;
    }
    return error;
}

// Picks the row that codes the chain best and commits it.
int code_chain_best(const uint8_t* target, int count, int stride, int16_t& value, uint8_t* codes,
                    uint8_t* restored) {
    int bestRow = 0;
    long bestError = -1;
    for (int row = 0; row < 4; ++row) {
        // Each row is tried on a copy, so all four start from the same running value. The scratch
        // arrays limit count to 32 and the last strided index to 63.
        int16_t trial = value;
        uint8_t trialCodes[32];
        uint8_t trialRestored[64];
        const long error = code_chain(target, count, stride, row, trial, trialCodes, trialRestored);
        if (bestError < 0 || error < bestError) {
            bestError = error;
            bestRow = row;
        }
    }
    // Coding again with the winner advances the caller's value and fills its buffers; on equal
    // errors the lowest row wins.
    code_chain(target, count, stride, bestRow, value, codes, restored);
    return bestRow;
}

void check_width(int width) {
    if (width < 0 || width > 8160 || width % 32 != 0)
        throw std::invalid_argument("Zerlin lines are 0..8160 pixels in steps of 32");
}

}  // namespace

// Adds the width byte, one or two start values, a selector byte per started 64 pixels and half a
// byte per pixel, then rounds up to even. A mono line of 32 gives 1 + 2 + 16 = 19, so 20.
int zerlin_coded_width(int width, bool colour) {
    const int count = (width + 63) / 64 + (colour ? 3 : 2) + width / 2;
    return count + (count & 1);
}

std::vector<uint8_t> zerlin_encode_line(const uint8_t* pixels, int width, bool colour,
                                        std::vector<uint8_t>* decoded) {
    check_width(width);
    std::vector<uint8_t> out(static_cast<size_t>(zerlin_coded_width(width, colour)), 0);
    std::vector<uint8_t> restored(static_cast<size_t>(width));
    // The largest width, 8160, gives 255 and just fits the byte.
    out[0] = static_cast<uint8_t>(width / 32);
    size_t pos;
    if (colour) {
        int16_t valueA = width > 0 ? pixels[0] : 0;
        int16_t valueB = width > 1 ? pixels[1] : 0;
        out[1] = static_cast<uint8_t>(valueA);
        out[2] = static_cast<uint8_t>(valueB);
        pos = 3;
        size_t selectorPos = 0;
        for (int group = 0; group * 32 < width; ++group) {
            // Reserves the selector byte ahead of the codes of the two groups it describes; their
            // rows are ORed in later, relying on the zeroed buffer.
            if (group % 2 == 0) selectorPos = pos++;
            const int x = group * 32;
            uint8_t codesA[16];
            uint8_t codesB[16];
            const int rowA = code_chain_best(pixels + x, 16, 2, valueA, codesA, &restored[x]);
            const int rowB =
                code_chain_best(pixels + x + 1, 16, 2, valueB, codesB, &restored[x + 1]);
            // The even group takes the low nibble, the odd one the high nibble. Rows 1 and 2 in an
            // odd group give (1 | 8) << 4 = 0x90.
            out[selectorPos] |= static_cast<uint8_t>((rowA | rowB << 2) << (4 * (group % 2)));
            for (int j = 0; j < 16; ++j) out[pos++] = static_cast<uint8_t>(codesA[j] | codesB[j] << 4);
        }
    } else {
        int16_t value = width > 0 ? pixels[0] : 0;
        out[1] = static_cast<uint8_t>(value);
        pos = 2;
        size_t selectorPos = 0;
        for (int group = 0; group * 16 < width; ++group) {
            if (group % 4 == 0) selectorPos = pos++;
            const int x = group * 16;
            uint8_t codes[16];
            const int row = code_chain_best(pixels + x, 16, 1, value, codes, &restored[x]);
            // Four groups share a selector, two bits each from the lowest up: row 3 in the third
            // group gives 0x30.
            out[selectorPos] |= static_cast<uint8_t>(row << (2 * (group % 4)));
            for (int j = 0; j < 16; j += 2) out[pos++] = static_cast<uint8_t>(codes[j] | codes[j + 1] << 4);
        }
    }
    if (decoded != nullptr) *decoded = std::move(restored);
    return out;
}

std::vector<uint8_t> zerlin_encode_image(const uint8_t* pixels, int width, int height,
                                         bool colour, std::vector<uint8_t>* decoded, int pitch) {
    // Checked here too, since the width sizes the buffer below and a height of 0 never reaches the
    // line function.
    check_width(width);
    if (height < 0) throw std::invalid_argument("negative height");
    if (pitch == 0) pitch = width;
    const size_t coded = static_cast<size_t>(zerlin_coded_width(width, colour));
    std::vector<uint8_t> out;
    out.reserve(coded * static_cast<size_t>(height));
    if (decoded != nullptr) decoded->clear();
    std::vector<uint8_t> restored;
    for (int y = 0; y < height; ++y) {
        const std::vector<uint8_t> line = zerlin_encode_line(
            pixels + static_cast<size_t>(y) * static_cast<size_t>(pitch), width, colour, &restored);
        out.insert(out.end(), line.begin(), line.end());
        if (decoded != nullptr) decoded->insert(decoded->end(), restored.begin(), restored.end());
    }
    return out;
}

std::vector<uint8_t> zerlin_sample_image(int width, int height, unsigned seed) {
    std::vector<uint8_t> image(static_cast<size_t>(width) * static_cast<size_t>(height < 0 ? 0 : height));
    uint32_t state = seed * 2654435761u + 1;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Each gradient contributes at most 127, so the sum stays within a byte; the divisor
            // of 1 avoids dividing by zero for a single column or row.
            int value = (x * 255) / (width > 1 ? width - 1 : 1) / 2 + (y * 255) / (height > 1 ? height - 1 : 1) / 2;
            // Full-contrast bars in the second quarter, noise in the last.
            if (x >= width / 4 && x < width / 2) value = ((x / 24 + y / 24) % 2) ? 255 : 0;
            if (x >= (3 * width) / 4) {
                // The state advances only on noise pixels, so the noise depends on the image size
                // as well as the seed.
                state = state * 1664525u + 1013904223u;
                value = static_cast<int>(state >> 24);
            }
            image[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] =
                static_cast<uint8_t>(value);
        }
    }
    return image;
}
