// SSSE3 line kernels. The running value is a 16-bit chain: the steps of a
// group are looked up by byte shuffles, summed by an in-register inclusive
// prefix sum (exact under 16-bit wrap-around, like the scalar adds), offset
// by the carried value, and clamped by the signed-16 to unsigned-8
// saturating pack, which is exactly the decoder's clamp.
#if defined(__i386__) || defined(__x86_64__)

#include <immintrin.h>

#include "split_tables.hpp"

#define VMZERLIN_SSSE3 __attribute__((target("ssse3")))
#define VMZERLIN_SSSE3_INLINE __attribute__((target("ssse3"), always_inline)) inline

namespace vmzerlin {

namespace {

const SplitTables kTables = make_split_tables();

VMZERLIN_SSSE3_INLINE __m128i row_table(const uint8_t (&table)[4][16], int row) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(table[row]));
}

// Inclusive prefix sum over the eight 16-bit lanes: bit shifts (cheap, not
// shuffles) sum within each 64-bit half, one shuffle adds the low half's
// total to the high half.
VMZERLIN_SSSE3_INLINE __m128i prefix_sum(__m128i x) {
    x = _mm_add_epi16(x, _mm_slli_epi64(x, 16));
    x = _mm_add_epi16(x, _mm_slli_epi64(x, 32));
    const __m128i spreadLane3 = _mm_set_epi8(7, 6, 7, 6, 7, 6, 7, 6, -128, -128, -128, -128,
                                             -128, -128, -128, -128);
    return _mm_add_epi16(x, _mm_shuffle_epi8(x, spreadLane3));
}

VMZERLIN_SSSE3_INLINE __m128i last_lane(__m128i x) {
    return _mm_shuffle_epi8(x, _mm_set1_epi16(0x0F0E));
}

// Sixteen steps of one chain (steps0: first eight, steps1: next eight)
// become sixteen pixels; value carries the running value in every lane.
VMZERLIN_SSSE3_INLINE __m128i run_chain(__m128i steps0, __m128i steps1, __m128i& value) {
    steps0 = prefix_sum(steps0);
    steps1 = _mm_add_epi16(prefix_sum(steps1), last_lane(steps0));
    const __m128i total = last_lane(steps1);
    steps0 = _mm_add_epi16(steps0, value);
    steps1 = _mm_add_epi16(steps1, value);
    value = _mm_add_epi16(value, total);
    return _mm_packus_epi16(steps0, steps1);
}

}  // namespace

VMZERLIN_SSSE3 void ssse3_line(uint8_t* dst, const uint8_t* src, int width) {
    const __m128i nibbleMask = _mm_set1_epi8(0x0F);
    __m128i value = _mm_set1_epi16(static_cast<short>(src[1]));
    const uint8_t* in = src + 2;
    const int groups = width / 16;
    unsigned selectors = 0;
    for (int group = 0; group < groups; ++group) {
        if (group % 4 == 0) selectors = *in++;
        const int row = static_cast<int>(selectors & 3);
        selectors >>= 2;
        const __m128i codes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in));
        in += 8;
        const __m128i low = _mm_and_si128(codes, nibbleMask);
        const __m128i high = _mm_and_si128(_mm_srli_epi16(codes, 4), nibbleMask);
        const __m128i nibbles = _mm_unpacklo_epi8(low, high);
        const __m128i stepLow = _mm_shuffle_epi8(row_table(kTables.low, row), nibbles);
        const __m128i stepHigh = _mm_shuffle_epi8(row_table(kTables.high, row), nibbles);
        const __m128i pixels = run_chain(_mm_unpacklo_epi8(stepLow, stepHigh),
                                         _mm_unpackhi_epi8(stepLow, stepHigh), value);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), pixels);
        dst += 16;
    }
}

// Colour: low nibbles are chain A (even pixels), high nibbles chain B (odd
// pixels); each chain runs on its own and the pixels are interleaved last.
VMZERLIN_SSSE3 void ssse3_line_colour(uint8_t* dst, const uint8_t* src, int width) {
    const __m128i nibbleMask = _mm_set1_epi8(0x0F);
    __m128i valueA = _mm_set1_epi16(static_cast<short>(src[1]));
    __m128i valueB = _mm_set1_epi16(static_cast<short>(src[2]));
    const uint8_t* in = src + 3;
    const int groups = width / 32;
    unsigned selectors = 0;
    for (int group = 0; group < groups; ++group) {
        if (group % 2 == 0) selectors = *in++;
        const int rowA = static_cast<int>(selectors & 3);
        const int rowB = static_cast<int>((selectors >> 2) & 3);
        selectors >>= 4;
        const __m128i codes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        in += 16;
        const __m128i low = _mm_and_si128(codes, nibbleMask);
        const __m128i high = _mm_and_si128(_mm_srli_epi16(codes, 4), nibbleMask);
        const __m128i aLow = _mm_shuffle_epi8(row_table(kTables.low, rowA), low);
        const __m128i aHigh = _mm_shuffle_epi8(row_table(kTables.high, rowA), low);
        const __m128i bLow = _mm_shuffle_epi8(row_table(kTables.low, rowB), high);
        const __m128i bHigh = _mm_shuffle_epi8(row_table(kTables.high, rowB), high);
        const __m128i pixelsA = run_chain(_mm_unpacklo_epi8(aLow, aHigh),
                                          _mm_unpackhi_epi8(aLow, aHigh), valueA);
        const __m128i pixelsB = run_chain(_mm_unpacklo_epi8(bLow, bHigh),
                                          _mm_unpackhi_epi8(bLow, bHigh), valueB);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_unpacklo_epi8(pixelsA, pixelsB));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16),
                         _mm_unpackhi_epi8(pixelsA, pixelsB));
        dst += 32;
    }
}

}  // namespace vmzerlin

#endif
