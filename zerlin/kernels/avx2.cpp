// AVX2 line kernels. Each step works on 16 code bytes, one code byte per
// 16-bit lane: its two nibbles are looked up as step magnitudes and signs
// (bytes), and one multiply-add per lane gives the sum of the pixel pair's
// steps (monochrome) or each channel's step (colour). One inclusive prefix
// sum over the lanes then yields the running values; shuffles stay within
// 128-bit lanes, so one cross-lane permute carries the low lane's total
// into the high lane. All sums wrap at 16 bits exactly like the scalar adds,
// and the signed-16 to unsigned-8 saturating pack is exactly the clamp.
#if defined(__i386__) || defined(__x86_64__)

#include <immintrin.h>

#include "../internal.hpp"

#define VMZERLIN_AVX2 __attribute__((target("avx2")))
#define VMZERLIN_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace vmzerlin {

namespace {

// Step magnitudes (codes n and n+8 alike): entry r0 + 4 * r1 holds row r0
// in the low 128-bit lane and row r1 in the high lane.
struct alignas(32) MagnitudeTables {
    uint8_t entry[16][32];
};

MagnitudeTables make_magnitude_tables() {
    MagnitudeTables tables{};
    for (int entry = 0; entry < 16; ++entry) {
        for (int code = 0; code < 16; ++code) {
            const int32_t low = quant_table[entry & 3][code];
            const int32_t high = quant_table[entry >> 2][code];
            tables.entry[entry][code] = static_cast<uint8_t>(low < 0 ? -low : low);
            tables.entry[entry][16 + code] = static_cast<uint8_t>(high < 0 ? -high : high);
        }
    }
    return tables;
}

// quant_table is constant-initialised, so this may run during start-up.
const MagnitudeTables kMagnitudes = make_magnitude_tables();

struct Constants {
    __m256i nibbleMask, signs, oddBytes, spreadLane3, lastWord, interleave;
};

VMZERLIN_AVX2_INLINE Constants constants() {
    Constants c;
    c.nibbleMask = _mm256_set1_epi8(0x0F);
    // +1 for codes 0..7, -1 for codes 8..15.
    c.signs = _mm256_setr_epi8(1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1, -1, -1, -1,
                               1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1, -1, -1, -1);
    c.oddBytes = _mm256_set1_epi16(static_cast<short>(0xFF00));
    c.spreadLane3 = _mm256_setr_epi8(-128, -128, -128, -128, -128, -128, -128, -128, 6, 7, 6, 7,
                                     6, 7, 6, 7, -128, -128, -128, -128, -128, -128, -128, -128,
                                     6, 7, 6, 7, 6, 7, 6, 7);
    c.lastWord = _mm256_set1_epi16(0x0F0E);
    // packus leaves [even 0..7 | odd 0..7] per lane; this restores pixel order.
    c.interleave = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15,
                                    0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
    return c;
}

// Sixteen code bytes, one per 16-bit lane, as nibble bytes in pixel order.
VMZERLIN_AVX2_INLINE __m256i load_nibbles(const uint8_t* in, const Constants& c) {
    const __m256i codes = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
    // Lane c (high byte 0): c | c << 4 has c's low nibble in its low byte
    // and its high nibble in its high byte.
    return _mm256_and_si256(_mm256_or_si256(codes, _mm256_slli_epi16(codes, 4)), c.nibbleMask);
}

VMZERLIN_AVX2_INLINE __m256i magnitudes(unsigned entry, __m256i nibbles) {
    return _mm256_shuffle_epi8(
        _mm256_load_si256(reinterpret_cast<const __m256i*>(kMagnitudes.entry[entry])), nibbles);
}

// Inclusive prefix sum over the 16 lanes, offset by the running value, which
// then moves on by the total.
VMZERLIN_AVX2_INLINE __m256i running(__m256i steps, __m256i& value, const Constants& c) {
    __m256i sums = _mm256_add_epi16(steps, _mm256_slli_epi64(steps, 16));
    sums = _mm256_add_epi16(sums, _mm256_slli_epi64(sums, 32));
    sums = _mm256_add_epi16(sums, _mm256_shuffle_epi8(sums, c.spreadLane3));
    const __m256i totals = _mm256_shuffle_epi8(sums, c.lastWord);               // [T0 | T1]
    const __m256i swapped = _mm256_permute2x128_si256(totals, totals, 0x01);  // [T1 | T0]
    const __m256i offset =
        _mm256_add_epi16(value, _mm256_blend_epi32(_mm256_setzero_si256(), swapped, 0xF0));
    value = _mm256_add_epi16(value, _mm256_add_epi16(totals, swapped));
    return _mm256_add_epi16(sums, offset);
}

VMZERLIN_AVX2_INLINE void store_pixels(uint8_t* dst, __m256i even, __m256i odd, const Constants& c) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst),
                        _mm256_shuffle_epi8(_mm256_packus_epi16(even, odd), c.interleave));
}

}  // namespace

// Monochrome: 16 code bytes are two 16-pixel groups, one per 128-bit lane;
// entry names their rows.
VMZERLIN_AVX2_INLINE void mono_pair(uint8_t* dst, const uint8_t* in, unsigned entry,
                                    __m256i& value, const Constants& c) {
    const __m256i nibbles = load_nibbles(in, c);
    const __m256i magnitude = magnitudes(entry, nibbles);
    const __m256i sign = _mm256_shuffle_epi8(c.signs, nibbles);
    const __m256i pairSteps = _mm256_maddubs_epi16(magnitude, sign);
    const __m256i oddSteps = _mm256_maddubs_epi16(magnitude, _mm256_and_si256(sign, c.oddBytes));
    const __m256i odd = running(pairSteps, value, c);
    store_pixels(dst, _mm256_sub_epi16(odd, oddSteps), odd, c);
}

VMZERLIN_AVX2 void avx2_line(uint8_t* dst, const uint8_t* src, int width) {
    const Constants c = constants();
    __m256i value = _mm256_set1_epi16(static_cast<short>(src[1]));
    const uint8_t* in = src + 2;
    const int blocks = width / 64;
    for (int block = 0; block < blocks; ++block) {
        const unsigned selectors = in[0];
        mono_pair(dst, in + 1, selectors & 15, value, c);
        mono_pair(dst + 32, in + 17, selectors >> 4, value, c);
        in += 33;
        dst += 64;
    }
    // A final half block: its upper selectors are not used.
    if (width % 64 != 0) mono_pair(dst, in + 1, in[0] & 15u, value, c);
}

// Colour, one 32-pixel group (16 code bytes) per call: the low 128-bit lane
// runs channel A on the low nibbles, the high lane channel B on the high
// nibbles, so the chains never cross lanes. Each 16-bit lane of a
// multiply-add sums the steps of two consecutive code bytes of its channel.
VMZERLIN_AVX2_INLINE void colour_group(uint8_t* dst, const uint8_t* in, unsigned entry,
                                       __m256i& value, const Constants& c) {
    const __m256i codes =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
    const __m256i nibbles = _mm256_and_si256(
        _mm256_blend_epi32(codes, _mm256_srli_epi16(codes, 4), 0xF0), c.nibbleMask);
    const __m256i magnitude = magnitudes(entry, nibbles);
    const __m256i sign = _mm256_shuffle_epi8(c.signs, nibbles);
    __m256i sums = _mm256_maddubs_epi16(magnitude, sign);
    sums = _mm256_add_epi16(sums, _mm256_slli_epi64(sums, 16));
    sums = _mm256_add_epi16(sums, _mm256_slli_epi64(sums, 32));
    sums = _mm256_add_epi16(sums, _mm256_shuffle_epi8(sums, c.spreadLane3));
    const __m256i odd = _mm256_add_epi16(sums, value);  // after code bytes 2i+1
    value = _mm256_add_epi16(value, _mm256_shuffle_epi8(sums, c.lastWord));
    const __m256i even =
        _mm256_sub_epi16(odd, _mm256_maddubs_epi16(magnitude, _mm256_and_si256(sign, c.oddBytes)));
    // Per lane the channel's 16 pixels in code order; then A, B alternate.
    const __m256i channels = _mm256_shuffle_epi8(_mm256_packus_epi16(even, odd), c.interleave);
    const __m128i pixelsA = _mm256_castsi256_si128(channels);
    const __m128i pixelsB = _mm256_extracti128_si256(channels, 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_unpacklo_epi8(pixelsA, pixelsB));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), _mm_unpackhi_epi8(pixelsA, pixelsB));
}

VMZERLIN_AVX2 void avx2_line_colour(uint8_t* dst, const uint8_t* src, int width) {
    const Constants c = constants();
    // Running values: channel A in the low lane, channel B in the high lane.
    __m256i value = _mm256_setr_m128i(_mm_set1_epi16(static_cast<short>(src[1])),
                                      _mm_set1_epi16(static_cast<short>(src[2])));
    const uint8_t* in = src + 3;
    const int blocks = width / 64;
    for (int block = 0; block < blocks; ++block) {
        const unsigned selectors = in[0];
        colour_group(dst, in + 1, selectors & 15, value, c);
        colour_group(dst + 32, in + 17, selectors >> 4, value, c);
        in += 33;
        dst += 64;
    }
    if (width % 64 != 0) colour_group(dst, in + 1, in[0] & 15u, value, c);
}

}  // namespace vmzerlin

#endif
