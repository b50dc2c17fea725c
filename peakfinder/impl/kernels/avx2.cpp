// AVX2 kernels: the SSE2 scheme eight floats at a time, widening straight
// from bytes or 16-bit pixels to 32-bit lanes, and four table entries per
// check. The same exact conversions, so the results equal the scalar ones
// bit for bit.
#if defined(__i386__) || defined(__x86_64__)

#include <immintrin.h>

#include "../Kernels.hpp"
#include "../PeakData.hpp"

// The target is set per function, so the file needs no AVX2 compiler switch and the instructions
// stay inside functions that are reached after the CPU check.
#define PF_AVX2 __attribute__((target("avx2")))
// Helpers carry the same target as their callers, since the compiler refuses to inline an
// always_inline function into one that lacks its instruction set.
#define PF_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace tev3d {
namespace vlmpeakfinder {

namespace {

// Points per block here: two of the SSE2 blocks, so that the test and branch
// of a check and the loop are shared by more points.
constexpr int kWide = 2 * kBlock;

// Reads exactly eight bytes, so widening them to eight lanes touches nothing past the block.
PF_AVX2_INLINE __m128i load8(const char* p) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

PF_AVX2_INLINE __m128i load16(const void* p) {
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

// As the SSE2 checker, eight entries per vector: a shuffle of two loads
// gathers the field of entries 0 1 4 5 | 2 3 6 7 (each 128-bit half shuffles
// on its own), which the expected values follow.
class Checker {
public:
    // The division drops an incomplete last block; its points are not counted by done() and are
    // left to the caller.
    PF_AVX2_INLINE explicit Checker(const Run& run)
        : _entries(run.table), _blocks(run.n / kWide), _x(run.field == Field::X) {
        const uint32_t f = static_cast<uint32_t>(run.first);
        const uint32_t s = static_cast<uint32_t>(run.step);
        // Lane order follows the shuffle: first 0 and step 1 give 0 1 4 5 | 2 3 6 7. The sums are
        // formed unsigned because signed overflow would be undefined, while unsigned values wrap
        // as the vector additions do.
        _expected = _mm256_setr_epi32(int32_t(f), int32_t(f + s), int32_t(f + 4 * s),
                                      int32_t(f + 5 * s), int32_t(f + 2 * s), int32_t(f + 3 * s),
                                      int32_t(f + 6 * s), int32_t(f + 7 * s));
        _eight = _mm256_set1_epi32(int32_t(8 * s));
    }

    // The shuffle needs its selector as a compile-time constant, hence two instantiations instead
    // of a variable. Callers must see true before they read or write the block.
    PF_AVX2_INLINE bool next() { return _x ? nextOf<0x88>() : nextOf<0xDD>(); }

    int done() const { return _block * kWide; }

private:
    template <int Select>
    PF_AVX2_INLINE bool nextOf() {
        // Ends the kernel's loop once all whole blocks are used up.
        if (_block == _blocks) return false;
        const __m256i* at = reinterpret_cast<const __m256i*>(_entries + _block * kWide);
        __m256i diff = _mm256_setzero_si256();
        __m256i expected = _expected;
        for (int k = 0; k < kWide / 8; ++k) {
            // The loads hold x0 y0 x1 y1 | x2 y2 x3 y3 and the same for entries 4 to 7. Selector
            // 0x88 takes lanes 0 and 2 of each half, giving x0 x1 x4 x5 | x2 x3 x6 x7; 0xDD takes
            // lanes 1 and 3, the y values.
            const __m256i field = _mm256_castps_si256(
                _mm256_shuffle_ps(_mm256_castsi256_ps(_mm256_loadu_si256(at + 2 * k)),
                                  _mm256_castsi256_ps(_mm256_loadu_si256(at + 2 * k + 1)), Select));
            diff = _mm256_or_si256(diff, _mm256_xor_si256(field, expected));
            expected = _mm256_add_epi32(expected, _eight);
        }
        // One differing bit in any entry fails the whole block. The state is left as it was, so
        // done() still counts only the blocks that matched, and the caller goes on from there.
        if (!_mm256_testz_si256(diff, diff)) return false;
        _expected = expected;
        ++_block;
        return true;
    }

    const tev3d_frame_vpa_entry* _entries;
    int _blocks;
    bool _x;
    // Both the cursor into the table and the number of blocks that passed.
    int _block = 0;
    __m256i _expected;
    __m256i _eight;
};

// The conversion reads lanes as signed, which is correct here because callers pass zero-extended,
// non-negative values.
PF_AVX2_INLINE void store(float* out, __m256i v) { _mm256_storeu_ps(out, _mm256_cvtepi32_ps(v)); }

PF_AVX2_INLINE void store(float* out, __m256i v, __m256 scale) {
    _mm256_storeu_ps(out, _mm256_mul_ps(_mm256_cvtepi32_ps(v), scale));
}

// Positions of eight points from their 16-bit pixels.
PF_AVX2_INLINE void storePositions16(float* out, __m128i high, __m128i low, __m128i up,
                                     __m128i down) {
    // Widening comes first, as the left shift can push bits out of a 16-bit lane. With bits 10 the
    // shifts are 6 and 2: pixels 8 and 512 give 512 | 128 = 640, which scales to 10.0.
    const __m256i h = _mm256_sll_epi32(_mm256_cvtepu16_epi32(high), up);
    const __m256i l = _mm256_srl_epi32(_mm256_cvtepu16_epi32(low), down);
    store(out, _mm256_or_si256(h, l), _mm256_set1_ps(0.015625f));
}

PF_AVX2 int positions8(float* out, const char* high, const char* low, const Run& run) {
    const __m256 scale = _mm256_set1_ps(0.015625f);
    Checker check(run);
    // The index moves in step with the checker's block, so each pass touches only points whose
    // table entries were just confirmed.
    for (int i = 0; check.next(); i += kWide) {
        for (int k = 0; k < kWide / 16; ++k) {
            const int part = i + 16 * k;
            // Bytes are interleaved in 128 bits, where the low and high unpack keep column order;
            // a 256-bit unpack works on each half separately and would mix the columns. High 0x02
            // and low 0x80 give 0x0280 = 640, stored as 10.0.
            const __m128i h = load16(high + part);
            const __m128i l = load16(low + part);
            // Lanes of low | high << 8: the 16-bit value of the pair.
            store(out + part, _mm256_cvtepu16_epi32(_mm_unpacklo_epi8(l, h)), scale);
            store(out + part + 8, _mm256_cvtepu16_epi32(_mm_unpackhi_epi8(l, h)), scale);
        }
    }
    return check.done();
}

PF_AVX2 int positions16(float* out, const char* high, const char* low, int bits,
                        const Run& run) {
    // bits must lie in 8 to 16. Outside that range one count is negative, which the shift
    // instructions take as a huge unsigned count and answer with zero.
    const __m128i up = _mm_cvtsi32_si128(16 - bits);
    const __m128i down = _mm_cvtsi32_si128(bits - 8);
    Checker check(run);
    for (int i = 0; check.next(); i += kWide) {
        for (int k = 0; k < kWide / 8; ++k) {
            const int part = i + 8 * k;
            // Pixels are two bytes wide, so the byte offset is twice the point index.
            storePositions16(out + part, load16(high + 2 * part), load16(low + 2 * part), up, down);
        }
    }
    return check.done();
}

// Mask: and with the mask; Shift: shift right by the count.
template <bool Mask, bool Shift>
PF_AVX2_INLINE int fields8Loop(float* out, const char* p, __m256i masks, __m128i count,
                               const Run& run) {
    Checker check(run);
    for (int i = 0; check.next(); i += kWide) {
        for (int k = 0; k < kWide / 8; ++k) {
            const int part = i + 8 * k;
            __m256i b = _mm256_cvtepu8_epi32(load8(p + part));
            // Mask and Shift are compile-time constants, so the unused step costs nothing in the
            // loop.
            if (Mask) b = _mm256_and_si256(b, masks);
            if (Shift) b = _mm256_srl_epi32(b, count);
            store(out + part, b);
        }
    }
    return check.done();
}

PF_AVX2 int fields8(float* out, const char* p, uint32_t mask, int shift, const Run& run) {
    const __m256i masks = _mm256_set1_epi32(static_cast<int32_t>(mask));
    const __m128i count = _mm_cvtsi32_si128(shift);
    // Bytes are below 256: a mask that keeps every bit the shift leaves is
    // no mask, and a shift by 0 no shift.
    const bool needMask = ((0xFFu >> shift << shift) & ~mask) != 0;
    // Mask 0xF0 with shift 4 needs only the shift, since the shift already discards the low four
    // bits. Mask 0x3F with shift 0 needs only the mask, and 0xFF with shift 0 needs neither.
    if (needMask && shift != 0) return fields8Loop<true, true>(out, p, masks, count, run);
    if (needMask) return fields8Loop<true, false>(out, p, masks, count, run);
    if (shift != 0) return fields8Loop<false, true>(out, p, masks, count, run);
    return fields8Loop<false, false>(out, p, masks, count, run);
}

PF_AVX2 int fields16(float* out, const char* p, int bits, uint32_t mask, int shift,
                     const Run& run) {
    const __m256i masks = _mm256_set1_epi32(static_cast<int32_t>(mask));
    const __m128i down = _mm_cvtsi32_si128(bits - 8);
    const __m128i count = _mm_cvtsi32_si128(shift);
    Checker check(run);
    for (int i = 0; check.next(); i += kWide) {
        for (int k = 0; k < kWide / 8; ++k) {
            const int half = 8 * k;
            const __m256i b =
                _mm256_srl_epi32(_mm256_cvtepu16_epi32(load16(p + 2 * (i + half))), down);
            // The pixel is first brought down to its byte, then masked, then shifted. With bits
            // 10, pixel 0x29C becomes 0xA7, and mask 0xF0 with shift 4 leaves 10.
            store(out + i + half, _mm256_srl_epi32(_mm256_and_si256(b, masks), count));
        }
    }
    return check.done();
}

PF_AVX2 int linescan8(short* out, const char* p, const Run& run) {
    Checker check(run);
    for (int i = 0; check.next(); i += kWide) {
        for (int k = 0; k < kWide / 16; ++k) {
            const int part = i + 16 * k;
            // Zero extension keeps bytes from 0x80 on positive: 200 arrives as 200.
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + part),
                                _mm256_cvtepu8_epi16(load16(p + part)));
        }
    }
    return check.done();
}

PF_AVX2 int linescan16(short* out, const char* p, const Run& run) {
    Checker check(run);
    for (int i = 0; check.next(); i += kWide) {
        for (int k = 0; k < kWide / 16; ++k) {
            const int part = i + 16 * k;
            // The offset into out counts shorts and the one into p counts bytes, hence the factor
            // of two on the source only.
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + part),
                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2 * part)));
        }
    }
    return check.done();
}

// One pixel per line, as in the SSE2 kernels: the lines lie a stride apart.
PF_AVX2_INLINE __m128i gatherPairs(const char* high, const char* low, std::ptrdiff_t stride) {
    const auto pair = [&](int k) {
        const std::ptrdiff_t offset = stride * k;
        // The cast may turn the pair negative, but callers widen the lanes with zero extension, so
        // 0xFF80 still ends up as 65408.
        return static_cast<short>(rawByte(high + offset) << 8 | rawByte(low + offset));
    };
    return _mm_setr_epi16(pair(0), pair(1), pair(2), pair(3), pair(4), pair(5), pair(6), pair(7));
}

PF_AVX2_INLINE __m128i gatherWords(const char* p, std::ptrdiff_t stride) {
    const auto word = [&](int k) { return static_cast<short>(rawWord(p + stride * k)); };
    return _mm_setr_epi16(word(0), word(1), word(2), word(3), word(4), word(5), word(6), word(7));
}

// Puts each byte in a 16-bit lane, so that the result can be widened like the pairs and words.
PF_AVX2_INLINE __m128i gatherBytes(const char* p, std::ptrdiff_t stride) {
    const auto byte = [&](int k) { return static_cast<short>(rawByte(p + stride * k)); };
    return _mm_setr_epi16(byte(0), byte(1), byte(2), byte(3), byte(4), byte(5), byte(6), byte(7));
}

PF_AVX2 int stridedPairs8(float* out, const char* high, const char* low, float scale,
                          const Run& run) {
    const __m256 scales = _mm256_set1_ps(scale);
    // The step the checker confirms between table entries is also the byte distance between
    // pixels. That is why addresses can be computed from the stride without reading the table
    // again.
    const std::ptrdiff_t stride = run.step;
    Checker check(run);
    for (int i = 0; check.next(); i += kWide) {
        for (int k = 0; k < kWide / 8; ++k) {
            const int half = 8 * k;
            // The product is formed in ptrdiff_t, which on x86_64 leaves room for offsets beyond
            // the range of int.
            const std::ptrdiff_t offset = stride * (i + half);
            store(out + i + half,
                  _mm256_cvtepu16_epi32(gatherPairs(high + offset, low + offset, stride)), scales);
        }
    }
    return check.done();
}

PF_AVX2 int stridedPositions16(float* out, const char* high, const char* low, int bits,
                               const Run& run) {
    const __m128i up = _mm_cvtsi32_si128(16 - bits);
    const __m128i down = _mm_cvtsi32_si128(bits - 8);
    const std::ptrdiff_t stride = run.step;
    Checker check(run);
    for (int i = 0; check.next(); i += kWide) {
        for (int k = 0; k < kWide / 8; ++k) {
            const int half = 8 * k;
            const std::ptrdiff_t offset = stride * (i + half);
            // Each position takes one word from each of two places, both advancing by the same
            // stride.
            storePositions16(out + i + half, gatherWords(high + offset, stride),
                             gatherWords(low + offset, stride), up, down);
        }
    }
    return check.done();
}

PF_AVX2 int stridedBytes(float* out, const char* p, float scale, const Run& run) {
    const __m256 scales = _mm256_set1_ps(scale);
    const std::ptrdiff_t stride = run.step;
    Checker check(run);
    for (int i = 0; check.next(); i += kWide) {
        for (int k = 0; k < kWide / 8; ++k) {
            const int half = 8 * k;
            store(out + i + half, _mm256_cvtepu16_epi32(gatherBytes(p + stride * (i + half), stride)),
                  scales);
        }
    }
    return check.done();
}

PF_AVX2 int stridedSwapped(float* out, const char* p, float scale, const Run& run) {
    const __m256 scales = _mm256_set1_ps(scale);
    const std::ptrdiff_t stride = run.step;
    Checker check(run);
    for (int i = 0; check.next(); i += kWide) {
        for (int k = 0; k < kWide / 8; ++k) {
            const int half = 8 * k;
            const __m128i w = gatherWords(p + stride * (i + half), stride);
            // Exchanges the two bytes of each lane: 0x1234 becomes 0x3400 | 0x0012 = 0x3412. The
            // right shift must be the logical one, or a set top bit would spread into the upper
            // byte.
            store(out + i + half,
                  _mm256_cvtepu16_epi32(_mm_or_si128(_mm_slli_epi16(w, 8), _mm_srli_epi16(w, 8))),
                  scales);
        }
    }
    return check.done();
}

PF_AVX2 int stridedLowBytes(float* out, const char* p, float scale, const Run& run) {
    const __m256 scales = _mm256_set1_ps(scale);
    const __m128i low = _mm_set1_epi16(0xFF);
    const std::ptrdiff_t stride = run.step;
    Checker check(run);
    for (int i = 0; check.next(); i += kWide) {
        for (int k = 0; k < kWide / 8; ++k) {
            const int half = 8 * k;
            const __m128i w = gatherWords(p + stride * (i + half), stride);
            // Drops the upper byte of each word: 0x1234 gives 0x34.
            store(out + i + half, _mm256_cvtepu16_epi32(_mm_and_si128(w, low)), scales);
        }
    }
    return check.done();
}

}  // namespace

// Entries are matched to the members of Kernels by position. Several kernels share a signature, so
// swapping two of them would still compile and decode wrongly. A const object at namespace scope
// is local to its file by default; extern makes it visible to the dispatch code.
extern const Kernels kAvx2Kernels = {
    "avx2",          positions8,     positions16,        fields8,      fields16,
    linescan8,       linescan16,     stridedPairs8,      stridedPositions16, stridedBytes,
    stridedSwapped,  stridedLowBytes,
};

}  // namespace vlmpeakfinder
}  // namespace tev3d

#endif
