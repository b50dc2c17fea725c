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

// Indices up to here convert to float exactly, in the vector lanes as in
// the portable loop; beyond it the portable loop goes on.
constexpr size_t kExactIndices = size_t{1} << 24;

// One vector kernel per instruction set, from one body (MapVector.inc)
// with the operations named for it.
#define KERNEL_NAME mapSse2
#define KERNEL_TARGET "sse2"
#define LANES 4
#define V __m128
#define SET1 _mm_set1_ps
#define ZERO _mm_setzero_ps
#define LOADU _mm_loadu_ps
#define STOREU _mm_storeu_ps
#define ADD _mm_add_ps
#define SUB _mm_sub_ps
#define MUL _mm_mul_ps
#define DIV _mm_div_ps
#define AND _mm_and_ps
#define GREATER(a, b) _mm_cmpgt_ps(a, b)
#define AT_LEAST(a, b) _mm_cmpge_ps(a, b)
#define AT_MOST(a, b) _mm_cmple_ps(a, b)
#define SELECT(mask, a, b) _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b))
#define INDICES(i) _mm_cvtepi32_ps(_mm_add_epi32(_mm_set1_epi32(i), _mm_setr_epi32(0, 1, 2, 3)))
#include "MapVector.inc"

#define KERNEL_NAME mapAvx2
#define KERNEL_TARGET "avx2"
#define LANES 8
#define V __m256
#define SET1 _mm256_set1_ps
#define ZERO _mm256_setzero_ps
#define LOADU _mm256_loadu_ps
#define STOREU _mm256_storeu_ps
#define ADD _mm256_add_ps
#define SUB _mm256_sub_ps
#define MUL _mm256_mul_ps
#define DIV _mm256_div_ps
#define AND _mm256_and_ps
#define GREATER(a, b) _mm256_cmp_ps(a, b, _CMP_GT_OQ)
#define AT_LEAST(a, b) _mm256_cmp_ps(a, b, _CMP_GE_OQ)
#define AT_MOST(a, b) _mm256_cmp_ps(a, b, _CMP_LE_OQ)
#define SELECT(mask, a, b) _mm256_blendv_ps(b, a, mask)
#define INDICES(i) \
    _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(i), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)))
#include "MapVector.inc"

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
