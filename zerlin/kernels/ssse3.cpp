// SSSE3 line kernels, the 128-bit form of the AVX2 scheme: the nibbles of
// each code byte are looked up as step magnitudes and signs (bytes), one
// multiply-add per 16-bit lane sums two steps of a chain, and one inclusive
// prefix sum over the lanes plus the carried running value gives the
// running values. All sums wrap at 16 bits exactly like the scalar adds,
// and the signed-16 to unsigned-8 saturating pack is exactly the clamp.
#if defined(__i386__) || defined(__x86_64__)

#include <immintrin.h>

#include "../internal.hpp"

#define VMZERLIN_SSSE3 __attribute__((target("ssse3")))
#define VMZERLIN_SSSE3_INLINE __attribute__((target("ssse3"), always_inline)) inline

namespace vmzerlin {

namespace {

// Step magnitudes of each row (codes n and n+8 alike).
struct alignas(16) MagnitudeRows {
    uint8_t row[4][16];
};

MagnitudeRows make_magnitude_rows() {
    MagnitudeRows rows{};
    for (int r = 0; r < 4; ++r) {
        for (int code = 0; code < 16; ++code) {
            const int32_t step = quant_table[r][code];
            rows.row[r][code] = static_cast<uint8_t>(step < 0 ? -step : step);
        }
    }
    return rows;
}

// quant_table is constant-initialised, so this may run during start-up.
const MagnitudeRows kMagnitudes = make_magnitude_rows();

struct Constants {
    __m128i zero, nibbleMask, signs, oddBytes, spreadLane3, lastWord,
        interleave;
};

VMZERLIN_SSSE3_INLINE Constants constants() {
    Constants c;
    c.zero = _mm_setzero_si128();
    c.nibbleMask = _mm_set1_epi8(0x0F);
    // +1 for codes 0..7, -1 for codes 8..15.
    c.signs = _mm_setr_epi8(1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1, -1, -1, -1);
    c.oddBytes = _mm_set1_epi16(static_cast<short>(0xFF00));
    c.spreadLane3 = _mm_setr_epi8(-128, -128, -128, -128, -128, -128, -128, -128, 6, 7, 6, 7, 6,
                                  7, 6, 7);
    c.lastWord = _mm_set1_epi16(0x0F0E);
    // packus leaves [even 0..7 | odd 0..7]; this restores pixel order.
    c.interleave = _mm_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
    return c;
}

VMZERLIN_SSSE3_INLINE __m128i magnitudes(unsigned row, __m128i nibbles) {
    return _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(kMagnitudes.row[row])),
                            nibbles);
}

// Inclusive prefix sum over the eight lanes (bit shifts within each 64-bit
// half, one shuffle for the low half's total), offset by the running value,
// which then moves on by the total.
VMZERLIN_SSSE3_INLINE __m128i running(__m128i steps, __m128i& value, const Constants& c) {
    __m128i sums = _mm_add_epi16(steps, _mm_slli_epi64(steps, 16));
    sums = _mm_add_epi16(sums, _mm_slli_epi64(sums, 32));
    sums = _mm_add_epi16(_mm_add_epi16(sums, _mm_shuffle_epi8(sums, c.spreadLane3)), value);
    value = _mm_shuffle_epi8(sums, c.lastWord);
    return sums;
}

// Eight code bytes, one per 16-bit lane, as nibble bytes in pixel order,
// to sixteen monochrome pixels.
VMZERLIN_SSSE3_INLINE void mono_group(uint8_t* dst, __m128i codes, unsigned row, __m128i& value,
                                      const Constants& c) {
    // Lane c (high byte 0): c | c << 4 has c's low nibble in its low byte
    // and its high nibble in its high byte.
    const __m128i nibbles = _mm_and_si128(_mm_or_si128(codes, _mm_slli_epi16(codes, 4)), c.nibbleMask);
    const __m128i magnitude = magnitudes(row, nibbles);
    const __m128i sign = _mm_shuffle_epi8(c.signs, nibbles);
    const __m128i odd = running(_mm_maddubs_epi16(magnitude, sign), value, c);
    const __m128i even =
        _mm_sub_epi16(odd, _mm_maddubs_epi16(magnitude, _mm_and_si128(sign, c.oddBytes)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                     _mm_shuffle_epi8(_mm_packus_epi16(even, odd), c.interleave));
}

}  // namespace

// Monochrome: two 16-pixel groups (16 code bytes) per step; a line always
// has an even number of groups.
VMZERLIN_SSSE3 void ssse3_line(uint8_t* dst, const uint8_t* src, int width) {
    const Constants c = constants();
    __m128i value = _mm_set1_epi16(static_cast<short>(src[1]));
    const uint8_t* in = src + 2;
    const int pairs = width / 32;
    unsigned selectors = 0;
    for (int pair = 0; pair < pairs; ++pair) {
        if (pair % 2 == 0) selectors = *in++;
        const __m128i codes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        in += 16;
        mono_group(dst, _mm_unpacklo_epi8(codes, c.zero), selectors & 3, value, c);
        mono_group(dst + 16, _mm_unpackhi_epi8(codes, c.zero), (selectors >> 2) & 3, value, c);
        selectors >>= 4;
        dst += 32;
    }
}

// Colour: one 32-pixel group (16 code bytes) per step. The low nibbles in
// code order are the steps of channel A, the high nibbles those of channel
// B; each lane of a multiply-add sums two consecutive steps of one channel.
VMZERLIN_SSSE3 void ssse3_line_colour(uint8_t* dst, const uint8_t* src, int width) {
    const Constants c = constants();
    __m128i valueA = _mm_set1_epi16(static_cast<short>(src[1]));
    __m128i valueB = _mm_set1_epi16(static_cast<short>(src[2]));
    const uint8_t* in = src + 3;
    const int groups = width / 32;
    unsigned selectors = 0;
    for (int group = 0; group < groups; ++group) {
        if (group % 2 == 0) selectors = *in++;
        const unsigned rowA = selectors & 3;
        const unsigned rowB = (selectors >> 2) & 3;
        selectors >>= 4;
        const __m128i codes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        in += 16;
        const __m128i codesA = _mm_and_si128(codes, c.nibbleMask);
        const __m128i codesB = _mm_and_si128(_mm_srli_epi16(codes, 4), c.nibbleMask);
        const __m128i magnitudeA = magnitudes(rowA, codesA);
        const __m128i magnitudeB = magnitudes(rowB, codesB);
        const __m128i signA = _mm_shuffle_epi8(c.signs, codesA);
        const __m128i signB = _mm_shuffle_epi8(c.signs, codesB);
        // After code bytes 2i+1 (odd) and 2i (even) of each channel.
        const __m128i oddA = running(_mm_maddubs_epi16(magnitudeA, signA), valueA, c);
        const __m128i oddB = running(_mm_maddubs_epi16(magnitudeB, signB), valueB, c);
        const __m128i evenA =
            _mm_sub_epi16(oddA, _mm_maddubs_epi16(magnitudeA, _mm_and_si128(signA, c.oddBytes)));
        const __m128i evenB =
            _mm_sub_epi16(oddB, _mm_maddubs_epi16(magnitudeB, _mm_and_si128(signB, c.oddBytes)));
        // Pixels 4i..4i+3 are evenA, evenB, oddA, oddB of lane i.
        const __m128i evens = _mm_shuffle_epi8(_mm_packus_epi16(evenA, evenB), c.interleave);
        const __m128i odds = _mm_shuffle_epi8(_mm_packus_epi16(oddA, oddB), c.interleave);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_unpacklo_epi16(evens, odds));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), _mm_unpackhi_epi16(evens, odds));
        dst += 32;
    }
}

}  // namespace vmzerlin

#endif
