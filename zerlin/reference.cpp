// The straight decoder: one table look-up, one 16-bit addition and one clamp
// per pixel. Every fast kernel must match it bit for bit.
#include "internal.hpp"

namespace vmzerlin {

// Codes n and n+8 must stay negatives of each other, with codes 0..7 non-negative and magnitudes
// at most 255: the SSSE3 kernels keep the magnitudes as bytes and take the signs from a fixed
// table.
const int32_t quant_table[4][16] = {
    {0, 2, 4, 7, 10, 14, 20, 30, 0, -2, -4, -7, -10, -14, -20, -30},
    {1, 4, 8, 13, 19, 28, 40, 60, -1, -4, -8, -13, -19, -28, -40, -60},
    {1, 7, 14, 23, 34, 49, 70, 106, -1, -7, -14, -23, -34, -49, -70, -106},
    {2, 10, 20, 32, 49, 70, 100, 152, -2, -10, -20, -32, -49, -70, -100, -152},
};

namespace {

// The running value wraps at 16 bits and is read as signed only here.
inline uint8_t clamp_pixel(uint16_t value) {
    const int16_t v = static_cast<int16_t>(value);
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Casting the step first makes a negative one add modulo 65536: 5 plus -7 gives 65534, which
// clamp_pixel reads as -2 and turns into 0.
inline uint16_t add_step(uint16_t value, int32_t step) {
    return static_cast<uint16_t>(value + static_cast<uint16_t>(step));
}

inline void split_selectors(uint8_t byte, int selectors[4]) {
    selectors[0] = byte & 3;
    selectors[1] = (byte >> 2) & 3;
    selectors[2] = (byte >> 4) & 3;
    selectors[3] = (byte >> 6) & 3;
}

}  // namespace

// src[1] is the starting value; src[0] is left to decode_line. After that, every 64 pixels take
// one selector byte and 32 code bytes.
void reference_line(uint8_t* dst, const uint8_t* src, int width) {
    uint16_t value = src[1];
    const uint8_t* in = src + 2;
    int selectors[4] = {0, 0, 0, 0};
    int next = 0;
    const int32_t* row = quant_table[0];
    for (int x = 0; x < width; x += 2) {
        if (x % 64 == 0) {
            split_selectors(*in++, selectors);
            next = 0;
        }
        if (x % 16 == 0) row = quant_table[selectors[next++]];
        const uint8_t code = *in++;
        // The unclamped value carries on to the next pixel: from 65534 (-2) a step of 10 leads to
        // 8, not 10. The low nibble is the left pixel.
        value = add_step(value, row[code & 15]);
        dst[x] = clamp_pixel(value);
        value = add_step(value, row[code >> 4]);
        dst[x + 1] = clamp_pixel(value);
    }
}

void reference_line_colour(uint8_t* dst, const uint8_t* src, int width) {
    uint16_t valueA = src[1];
    uint16_t valueB = src[2];
    const uint8_t* in = src + 3;
    int selectors[4] = {0, 0, 0, 0};
    int next = 0;
    const int32_t* rowA = quant_table[0];
    const int32_t* rowB = quant_table[0];
    for (int x = 0; x < width; x += 2) {
        if (x % 64 == 0) {
            split_selectors(*in++, selectors);
            next = 0;
        }
        // One selector byte serves two 32-pixel groups, each using a pair with channel A's first,
        // so next is 0 and then 2.
        if (x % 32 == 0) {
            rowA = quant_table[selectors[next]];
            rowB = quant_table[selectors[next + 1]];
            next += 2;
        }
        const uint8_t code = *in++;
        valueA = add_step(valueA, rowA[code & 15]);
        valueB = add_step(valueB, rowB[code >> 4]);
        dst[x] = clamp_pixel(valueA);
        dst[x + 1] = clamp_pixel(valueB);
    }
}

// The first source byte counts units of 32 pixels, so 60 matches only a width of 1920. A mismatch
// returns -1 before dst is touched.
int decode_line(LineKernel kernel, uint8_t* dst, const uint8_t* src, int width) {
    if (32 * static_cast<int>(src[0]) != width) return -1;
    kernel(dst, src, width);
    return 0;
}

}  // namespace vmzerlin
