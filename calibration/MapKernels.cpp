// The hot path: mapping points with a MapKernel. One portable loop, SSE2
// and AVX2 kernels beside it doing the same float operations in the same
// order (no fused multiply-add), and one dispatch point.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>

#include "MapKernels.hpp"
#include "Model.hpp"

#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>
#define VM3DCAL_X86 1
#endif

namespace vm3dcal {

namespace {

inline void mapOne(const MapKernel& k, float u, float raw, float& x, float& z) {
    const float v = raw + k.positionShift;
    const float du = u - k.cu;
    const float dv = v - k.cv;
    const float r2 = (du * du + dv * dv) * k.invRadius2;
    const float g = 1.0f + r2 * (k.k1 + r2 * k.k2);
    const float a = g * du;
    const float b = g * dv;
    const float iw = 1.0f / (k.h[6] * a + k.h[7] * b + 1.0f);
    const float X = (k.h[0] * a + k.h[1] * b + k.h[2]) * iw;
    const float Z = (k.h[3] * a + k.h[4] * b + k.h[5]) * iw;
    const bool valid = raw > 0.0f && u >= k.uMin && u <= k.uMax && Z >= k.zMin && Z <= k.zMax;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    x = valid ? X : nan;
    z = valid ? Z : nan;
}

void portableFrom(const MapKernel& k, size_t from, size_t n, const float* points, float first,
                  const float* positions, float* x, float* z) {
    for (size_t i = from; i < n; ++i) {
        const float u = (points ? points[i] : first + static_cast<float>(i)) + k.pointShift;
        mapOne(k, u, positions[i], x[i], z[i]);
    }
}

#ifdef VM3DCAL_X86

#define VM3DCAL_SSE2 __attribute__((target("sse2")))

// Indices up to here convert to float exactly, in the vector lanes as in
// the portable loop; beyond it the portable loop goes on.
constexpr size_t kExactIndices = size_t{1} << 24;
#define VM3DCAL_AVX2 __attribute__((target("avx2")))

// Points of one block by index, exactly as the portable loop makes them:
// first + i is rounded to float once, and then shifted.
VM3DCAL_SSE2 void mapSse2(const MapKernel& k, size_t n, const float* points, float first,
                          const float* positions, float* x, float* z) {
    const __m128 cu = _mm_set1_ps(k.cu), cv = _mm_set1_ps(k.cv);
    const __m128 invR2 = _mm_set1_ps(k.invRadius2), k1 = _mm_set1_ps(k.k1), k2 = _mm_set1_ps(k.k2);
    const __m128 one = _mm_set1_ps(1.0f), zero = _mm_setzero_ps();
    const __m128 h0 = _mm_set1_ps(k.h[0]), h1 = _mm_set1_ps(k.h[1]), h2 = _mm_set1_ps(k.h[2]);
    const __m128 h3 = _mm_set1_ps(k.h[3]), h4 = _mm_set1_ps(k.h[4]), h5 = _mm_set1_ps(k.h[5]);
    const __m128 h6 = _mm_set1_ps(k.h[6]), h7 = _mm_set1_ps(k.h[7]);
    const __m128 uMin = _mm_set1_ps(k.uMin), uMax = _mm_set1_ps(k.uMax);
    const __m128 zMin = _mm_set1_ps(k.zMin), zMax = _mm_set1_ps(k.zMax);
    const __m128 pointShift = _mm_set1_ps(k.pointShift), positionShift = _mm_set1_ps(k.positionShift);
    const __m128 nan = _mm_set1_ps(std::numeric_limits<float>::quiet_NaN());
    const __m128 firstPoint = _mm_set1_ps(first);
    const __m128i lanes = _mm_setr_epi32(0, 1, 2, 3);
    const size_t end = points ? n : std::min(n, kExactIndices);
    size_t i = 0;
    for (; i + 4 <= end; i += 4) {
        __m128 u;
        if (points)
            u = _mm_loadu_ps(points + i);
        else
            u = _mm_add_ps(firstPoint, _mm_cvtepi32_ps(_mm_add_epi32(_mm_set1_epi32(static_cast<int>(i)), lanes)));
        u = _mm_add_ps(u, pointShift);
        const __m128 raw = _mm_loadu_ps(positions + i);
        const __m128 v = _mm_add_ps(raw, positionShift);
        const __m128 du = _mm_sub_ps(u, cu), dv = _mm_sub_ps(v, cv);
        const __m128 r2 = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(du, du), _mm_mul_ps(dv, dv)), invR2);
        const __m128 g = _mm_add_ps(one, _mm_mul_ps(r2, _mm_add_ps(k1, _mm_mul_ps(r2, k2))));
        const __m128 a = _mm_mul_ps(g, du), b = _mm_mul_ps(g, dv);
        const __m128 iw = _mm_div_ps(one, _mm_add_ps(_mm_add_ps(_mm_mul_ps(h6, a), _mm_mul_ps(h7, b)), one));
        const __m128 X = _mm_mul_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(h0, a), _mm_mul_ps(h1, b)), h2), iw);
        const __m128 Z = _mm_mul_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(h3, a), _mm_mul_ps(h4, b)), h5), iw);
        __m128 valid = _mm_cmpgt_ps(raw, zero);
        valid = _mm_and_ps(valid, _mm_cmpge_ps(u, uMin));
        valid = _mm_and_ps(valid, _mm_cmple_ps(u, uMax));
        valid = _mm_and_ps(valid, _mm_cmpge_ps(Z, zMin));
        valid = _mm_and_ps(valid, _mm_cmple_ps(Z, zMax));
        _mm_storeu_ps(x + i, _mm_or_ps(_mm_and_ps(valid, X), _mm_andnot_ps(valid, nan)));
        _mm_storeu_ps(z + i, _mm_or_ps(_mm_and_ps(valid, Z), _mm_andnot_ps(valid, nan)));
    }
    portableFrom(k, i, n, points, first, positions, x, z);
}

VM3DCAL_AVX2 void mapAvx2(const MapKernel& k, size_t n, const float* points, float first,
                          const float* positions, float* x, float* z) {
    const __m256 cu = _mm256_set1_ps(k.cu), cv = _mm256_set1_ps(k.cv);
    const __m256 invR2 = _mm256_set1_ps(k.invRadius2), k1 = _mm256_set1_ps(k.k1), k2 = _mm256_set1_ps(k.k2);
    const __m256 one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
    const __m256 h0 = _mm256_set1_ps(k.h[0]), h1 = _mm256_set1_ps(k.h[1]), h2 = _mm256_set1_ps(k.h[2]);
    const __m256 h3 = _mm256_set1_ps(k.h[3]), h4 = _mm256_set1_ps(k.h[4]), h5 = _mm256_set1_ps(k.h[5]);
    const __m256 h6 = _mm256_set1_ps(k.h[6]), h7 = _mm256_set1_ps(k.h[7]);
    const __m256 uMin = _mm256_set1_ps(k.uMin), uMax = _mm256_set1_ps(k.uMax);
    const __m256 zMin = _mm256_set1_ps(k.zMin), zMax = _mm256_set1_ps(k.zMax);
    const __m256 pointShift = _mm256_set1_ps(k.pointShift);
    const __m256 positionShift = _mm256_set1_ps(k.positionShift);
    const __m256 nan = _mm256_set1_ps(std::numeric_limits<float>::quiet_NaN());
    const __m256 firstPoint = _mm256_set1_ps(first);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const size_t end = points ? n : std::min(n, kExactIndices);
    size_t i = 0;
    for (; i + 8 <= end; i += 8) {
        __m256 u;
        if (points)
            u = _mm256_loadu_ps(points + i);
        else
            u = _mm256_add_ps(firstPoint,
                              _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(i)), lanes)));
        u = _mm256_add_ps(u, pointShift);
        const __m256 raw = _mm256_loadu_ps(positions + i);
        const __m256 v = _mm256_add_ps(raw, positionShift);
        const __m256 du = _mm256_sub_ps(u, cu), dv = _mm256_sub_ps(v, cv);
        const __m256 r2 = _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(du, du), _mm256_mul_ps(dv, dv)), invR2);
        const __m256 g = _mm256_add_ps(one, _mm256_mul_ps(r2, _mm256_add_ps(k1, _mm256_mul_ps(r2, k2))));
        const __m256 a = _mm256_mul_ps(g, du), b = _mm256_mul_ps(g, dv);
        const __m256 iw =
            _mm256_div_ps(one, _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(h6, a), _mm256_mul_ps(h7, b)), one));
        const __m256 X =
            _mm256_mul_ps(_mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(h0, a), _mm256_mul_ps(h1, b)), h2), iw);
        const __m256 Z =
            _mm256_mul_ps(_mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(h3, a), _mm256_mul_ps(h4, b)), h5), iw);
        __m256 valid = _mm256_cmp_ps(raw, zero, _CMP_GT_OQ);
        valid = _mm256_and_ps(valid, _mm256_cmp_ps(u, uMin, _CMP_GE_OQ));
        valid = _mm256_and_ps(valid, _mm256_cmp_ps(u, uMax, _CMP_LE_OQ));
        valid = _mm256_and_ps(valid, _mm256_cmp_ps(Z, zMin, _CMP_GE_OQ));
        valid = _mm256_and_ps(valid, _mm256_cmp_ps(Z, zMax, _CMP_LE_OQ));
        _mm256_storeu_ps(x + i, _mm256_blendv_ps(nan, X, valid));
        _mm256_storeu_ps(z + i, _mm256_blendv_ps(nan, Z, valid));
    }
    portableFrom(k, i, n, points, first, positions, x, z);
}

#endif

}  // namespace

void mapPointsPortable(const MapKernel& kernel, size_t n, const float* points, float first,
                       const float* positions, float* x, float* z) {
    portableFrom(kernel, 0, n, points, first, positions, x, z);
}

MapFunction mapFunctionFor(MapPath path) {
    switch (path) {
        case MapPath::Portable: return mapPointsPortable;
#ifdef VM3DCAL_X86
        case MapPath::Sse2:
            __builtin_cpu_init();
            return __builtin_cpu_supports("sse2") ? mapSse2 : nullptr;
        case MapPath::Avx2:
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx2") ? mapAvx2 : nullptr;
#else
        default: return nullptr;
#endif
    }
    return nullptr;
}

void mapPoints(const MapKernel& kernel, size_t n, const float* points, float first,
               const float* positions, float* x, float* z) {
    // Chosen once, thread-safe.
    static const MapFunction chosen = [] {
        for (MapPath path : {MapPath::Avx2, MapPath::Sse2})
            if (MapFunction f = mapFunctionFor(path)) return f;
        return mapFunctionFor(MapPath::Portable);
    }();
    chosen(kernel, n, points, first, positions, x, z);
}

}  // namespace vm3dcal
