// SSE2 kernels. Every value is an integer below 2^24 (a position in 1/64
// pixel at most) converted to float and, for positions, multiplied by a
// power of two, so each conversion and product is exact and equals the
// scalar result bit for bit.
#if defined(__i386__) || defined(__x86_64__)

#include <emmintrin.h>

#include "../Kernels.hpp"
#include "../PeakData.hpp"

// SSE2 is always there on x86_64; the i386 build only runs these after the
// CPU check of the dispatch.
#define PF_SSE2 __attribute__((target("sse2")))
#define PF_SSE2_INLINE __attribute__((target("sse2"), always_inline)) inline

namespace tev3d {
namespace vlmpeakfinder {

namespace {

static_assert(sizeof(tev3d_frame_vpa_entry) == 8, "two 32-bit offsets");

PF_SSE2_INLINE __m128i load(const void* p) {
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

// Checks the table entries of one block after another. The field of four
// entries is gathered into one vector (two loads and a shuffle), its
// differences from the expected values are or-ed over the block and tested
// once. Wrapping arithmetic equals the exact one, as no value of a run
// leaves 32 bits.
class Checker {
public:
    PF_SSE2_INLINE explicit Checker(const Run& run)
        : _entries(run.table), _blocks(run.n / kBlock), _x(run.field == Field::X) {
        const uint32_t f = static_cast<uint32_t>(run.first);
        const uint32_t s = static_cast<uint32_t>(run.step);
        _expected = _mm_setr_epi32(int32_t(f), int32_t(f + s), int32_t(f + 2 * s), int32_t(f + 3 * s));
        _four = _mm_set1_epi32(int32_t(4 * s));
    }

    // True when the next block exists and its entries are the expected ones.
    PF_SSE2_INLINE bool next() { return _x ? nextOf<0x88>() : nextOf<0xDD>(); }

    // Points of the blocks checked so far.
    int done() const { return _block * kBlock; }

private:
    // Select picks the x (0x88) or the y (0xDD) lanes of two entry pairs.
    template <int Select>
    PF_SSE2_INLINE bool nextOf() {
        if (_block == _blocks) return false;
        const tev3d_frame_vpa_entry* at = _entries + _block * kBlock;
        __m128i diff = _mm_setzero_si128();
        __m128i expected = _expected;
        for (int k = 0; k < kBlock / 4; ++k) {
            const __m128i field = _mm_castps_si128(_mm_shuffle_ps(
                _mm_castsi128_ps(load(at + 4 * k)), _mm_castsi128_ps(load(at + 4 * k + 2)), Select));
            diff = _mm_or_si128(diff, _mm_xor_si128(field, expected));
            expected = _mm_add_epi32(expected, _four);
        }
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(diff, _mm_setzero_si128())) != 0xFFFF) return false;
        _expected = expected;
        ++_block;
        return true;
    }

    const tev3d_frame_vpa_entry* _entries;
    int _blocks;
    bool _x;
    int _block = 0;
    __m128i _expected;
    __m128i _four;
};

// Eight unsigned 16-bit lanes to eight floats (times scale) at out.
PF_SSE2_INLINE void store16(float* out, __m128i v, __m128 scale) {
    const __m128i zero = _mm_setzero_si128();
    _mm_storeu_ps(out, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(v, zero)), scale));
    _mm_storeu_ps(out + 4, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(v, zero)), scale));
}

PF_SSE2_INLINE void store16(float* out, __m128i v) {
    const __m128i zero = _mm_setzero_si128();
    _mm_storeu_ps(out, _mm_cvtepi32_ps(_mm_unpacklo_epi16(v, zero)));
    _mm_storeu_ps(out + 4, _mm_cvtepi32_ps(_mm_unpackhi_epi16(v, zero)));
}

// Positions of eight points: (high << up) | (low >> down) in 32 bits.
PF_SSE2_INLINE void storePositions16(float* out, __m128i high, __m128i low, __m128i up,
                                     __m128i down) {
    const __m128 scale = _mm_set1_ps(0.015625f);
    const __m128i zero = _mm_setzero_si128();
    const __m128i l = _mm_srl_epi16(low, down);
    const __m128i v0 = _mm_or_si128(_mm_sll_epi32(_mm_unpacklo_epi16(high, zero), up),
                                    _mm_unpacklo_epi16(l, zero));
    const __m128i v1 = _mm_or_si128(_mm_sll_epi32(_mm_unpackhi_epi16(high, zero), up),
                                    _mm_unpackhi_epi16(l, zero));
    _mm_storeu_ps(out, _mm_mul_ps(_mm_cvtepi32_ps(v0), scale));
    _mm_storeu_ps(out + 4, _mm_mul_ps(_mm_cvtepi32_ps(v1), scale));
}

PF_SSE2 int positions8(float* out, const char* high, const char* low, const Run& run) {
    const __m128 scale = _mm_set1_ps(0.015625f);
    Checker check(run);
    for (int i = 0; check.next(); i += kBlock) {
        const __m128i h = load(high + i);
        const __m128i l = load(low + i);
        // Lanes of low | high << 8: the 16-bit value of the pair.
        store16(out + i, _mm_unpacklo_epi8(l, h), scale);
        store16(out + i + 8, _mm_unpackhi_epi8(l, h), scale);
    }
    return check.done();
}

PF_SSE2 int positions16(float* out, const char* high, const char* low, int bits,
                        const Run& run) {
    const __m128i up = _mm_cvtsi32_si128(16 - bits);
    const __m128i down = _mm_cvtsi32_si128(bits - 8);
    Checker check(run);
    for (int i = 0; check.next(); i += kBlock) {
        storePositions16(out + i, load(high + 2 * i), load(low + 2 * i), up, down);
        storePositions16(out + i + 8, load(high + 2 * i + 16), load(low + 2 * i + 16), up, down);
    }
    return check.done();
}

PF_SSE2 int fields8(float* out, const char* p, uint32_t mask, int shift, const Run& run) {
    const __m128i masks = _mm_set1_epi16(static_cast<short>(mask & 0xFFu));
    const __m128i count = _mm_cvtsi32_si128(shift);
    const __m128i zero = _mm_setzero_si128();
    Checker check(run);
    for (int i = 0; check.next(); i += kBlock) {
        const __m128i b = load(p + i);
        store16(out + i, _mm_srl_epi16(_mm_and_si128(_mm_unpacklo_epi8(b, zero), masks), count));
        store16(out + i + 8,
                _mm_srl_epi16(_mm_and_si128(_mm_unpackhi_epi8(b, zero), masks), count));
    }
    return check.done();
}

PF_SSE2 int fields16(float* out, const char* p, int bits, uint32_t mask, int shift,
                     const Run& run) {
    const __m128i masks = _mm_set1_epi16(static_cast<short>(mask & 0xFFFFu));
    const __m128i down = _mm_cvtsi32_si128(bits - 8);
    const __m128i count = _mm_cvtsi32_si128(shift);
    Checker check(run);
    for (int i = 0; check.next(); i += kBlock) {
        for (int half = 0; half < kBlock; half += 8) {
            const __m128i b = _mm_srl_epi16(load(p + 2 * (i + half)), down);
            store16(out + i + half, _mm_srl_epi16(_mm_and_si128(b, masks), count));
        }
    }
    return check.done();
}

PF_SSE2 int linescan8(short* out, const char* p, const Run& run) {
    const __m128i zero = _mm_setzero_si128();
    Checker check(run);
    for (int i = 0; check.next(); i += kBlock) {
        const __m128i b = load(p + i);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi8(b, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), _mm_unpackhi_epi8(b, zero));
    }
    return check.done();
}

PF_SSE2 int linescan16(short* out, const char* p, const Run& run) {
    Checker check(run);
    for (int i = 0; check.next(); i += kBlock) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), load(p + 2 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), load(p + 2 * i + 16));
    }
    return check.done();
}

// The strided kernels load one pixel per line, since the lines lie a stride
// apart; only the conversion runs eight wide.
PF_SSE2_INLINE __m128i gatherPairs(const char* high, const char* low, std::ptrdiff_t stride) {
    const auto pair = [&](int k) {
        const std::ptrdiff_t offset = stride * k;
        return static_cast<short>(rawByte(high + offset) << 8 | rawByte(low + offset));
    };
    return _mm_setr_epi16(pair(0), pair(1), pair(2), pair(3), pair(4), pair(5), pair(6), pair(7));
}

PF_SSE2_INLINE __m128i gatherWords(const char* p, std::ptrdiff_t stride) {
    const auto word = [&](int k) { return static_cast<short>(rawWord(p + stride * k)); };
    return _mm_setr_epi16(word(0), word(1), word(2), word(3), word(4), word(5), word(6), word(7));
}

PF_SSE2_INLINE __m128i gatherBytes(const char* p, std::ptrdiff_t stride) {
    const auto byte = [&](int k) { return static_cast<short>(rawByte(p + stride * k)); };
    return _mm_setr_epi16(byte(0), byte(1), byte(2), byte(3), byte(4), byte(5), byte(6), byte(7));
}

PF_SSE2 int stridedPairs8(float* out, const char* high, const char* low, float scale,
                          const Run& run) {
    const __m128 scales = _mm_set1_ps(scale);
    const std::ptrdiff_t stride = run.step;
    Checker check(run);
    for (int i = 0; check.next(); i += kBlock) {
        for (int half = 0; half < kBlock; half += 8) {
            const std::ptrdiff_t offset = stride * (i + half);
            store16(out + i + half, gatherPairs(high + offset, low + offset, stride), scales);
        }
    }
    return check.done();
}

PF_SSE2 int stridedPositions16(float* out, const char* high, const char* low, int bits,
                               const Run& run) {
    const __m128i up = _mm_cvtsi32_si128(16 - bits);
    const __m128i down = _mm_cvtsi32_si128(bits - 8);
    const std::ptrdiff_t stride = run.step;
    Checker check(run);
    for (int i = 0; check.next(); i += kBlock) {
        for (int half = 0; half < kBlock; half += 8) {
            const std::ptrdiff_t offset = stride * (i + half);
            storePositions16(out + i + half, gatherWords(high + offset, stride),
                             gatherWords(low + offset, stride), up, down);
        }
    }
    return check.done();
}

PF_SSE2 int stridedBytes(float* out, const char* p, float scale, const Run& run) {
    const __m128 scales = _mm_set1_ps(scale);
    const std::ptrdiff_t stride = run.step;
    Checker check(run);
    for (int i = 0; check.next(); i += kBlock) {
        for (int half = 0; half < kBlock; half += 8) {
            store16(out + i + half, gatherBytes(p + stride * (i + half), stride), scales);
        }
    }
    return check.done();
}

PF_SSE2 int stridedSwapped(float* out, const char* p, float scale, const Run& run) {
    const __m128 scales = _mm_set1_ps(scale);
    const std::ptrdiff_t stride = run.step;
    Checker check(run);
    for (int i = 0; check.next(); i += kBlock) {
        for (int half = 0; half < kBlock; half += 8) {
            const __m128i w = gatherWords(p + stride * (i + half), stride);
            store16(out + i + half, _mm_or_si128(_mm_slli_epi16(w, 8), _mm_srli_epi16(w, 8)),
                    scales);
        }
    }
    return check.done();
}

PF_SSE2 int stridedLowBytes(float* out, const char* p, float scale, const Run& run) {
    const __m128 scales = _mm_set1_ps(scale);
    const __m128i low = _mm_set1_epi16(0xFF);
    const std::ptrdiff_t stride = run.step;
    Checker check(run);
    for (int i = 0; check.next(); i += kBlock) {
        for (int half = 0; half < kBlock; half += 8) {
            const __m128i w = gatherWords(p + stride * (i + half), stride);
            store16(out + i + half, _mm_and_si128(w, low), scales);
        }
    }
    return check.done();
}

}  // namespace

extern const Kernels kSse2Kernels = {
    "sse2",          positions8,     positions16,        fields8,      fields16,
    linescan8,       linescan16,     stridedPairs8,      stridedPositions16, stridedBytes,
    stridedSwapped,  stridedLowBytes,
};

}  // namespace vlmpeakfinder
}  // namespace tev3d

#endif
