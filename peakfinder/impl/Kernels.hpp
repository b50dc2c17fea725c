// Fast kernels of the decoders and their one dispatch point. A kernel reads
// pixels that follow each other at a fixed distance, which holds where a VPA
// table is linear along the decode direction; every other table is walked
// entry by entry by the decoders' own loops (PeakData.hpp), which are also
// the reference every kernel must match bit for bit.
#ifndef VLMPEAKFINDER_IMPL_KERNELS_HPP
#define VLMPEAKFINDER_IMPL_KERNELS_HPP

#include <cstddef>
#include <cstdint>

#include "tev3d_acquire.h"

namespace tev3d {
namespace vlmpeakfinder {

enum class Path { Scalar, Sse2, Avx2 };

// Field of a VPA entry.
enum class Field { X, Y };

// Where a kernel may go: points i < n whose table field is first + i * step,
// so that their pixels lie step bytes apart. The caller makes sure that
// first + (n - 1) * step and (n - 1) * step fit 32 bits.
struct Run {
    const tev3d_frame_vpa_entry* table;
    int n;
    Field field;
    int32_t first;
    int32_t step;
};

// Points per block: a kernel checks the table entries of a block before it
// reads a pixel of it, decodes whole blocks only, and stops at the first
// block whose entries are not where the run says. It returns the points it
// wrote (a multiple of kBlock); the caller walks the table for the rest.
constexpr int kBlock = 16;

struct Kernels {
    const char* name;
    // Consecutive pixels of a line: pixel i at p + i * step, step 1 (8-bit)
    // or 2 (16-bit, any alignment).
    // out[i] = position of high pixel i and low pixel i.
    int (*positions8)(float* out, const char* high, const char* low, const Run& run);
    int (*positions16)(float* out, const char* high, const char* low, int bits, const Run& run);
    // out[i] = (B(i) & mask) >> shift as a float.
    int (*fields8)(float* out, const char* p, uint32_t mask, int shift, const Run& run);
    int (*fields16)(float* out, const char* p, int bits, uint32_t mask, int shift, const Run& run);
    // out[i] = the pixel, 8-bit widened or 16-bit copied.
    int (*linescan8)(short* out, const char* p, const Run& run);
    int (*linescan16)(short* out, const char* p, const Run& run);
    // Pixels a stride apart (RX71, along the lines): pixel i at p + i * step.
    // out[i] = (byte high(i) * 256 + byte low(i)) * scale.
    int (*stridedPairs8)(float* out, const char* high, const char* low, float scale,
                         const Run& run);
    int (*stridedPositions16)(float* out, const char* high, const char* low, int bits,
                              const Run& run);
    // out[i] = byte(i) * scale.
    int (*stridedBytes)(float* out, const char* p, float scale, const Run& run);
    // The same from one 16-bit load per point, where the byte after p(i)
    // belongs to the plane: (byte p(i) * 256 + byte p(i) + 1) * scale, and
    // byte p(i) * scale.
    int (*stridedSwapped)(float* out, const char* p, float scale, const Run& run);
    int (*stridedLowBytes)(float* out, const char* p, float scale, const Run& run);
};

// The kernels decoding calls use: the fastest the CPU runs, or null (the
// table walk for everything) when VLMPEAKFINDER_FORCE_SCALAR=1 was set at
// first use or the CPU has no SSE2.
const Kernels* fast_kernels();

// Kernels of a path, or null when this build or CPU lacks it (and for Scalar).
const Kernels* kernels_for(Path path);

namespace testing {
// Decoding calls use this path from now on, whatever was chosen; for the
// tests and the differential fuzzer, never called by the library itself.
void force_path(Path path);
// Back to the path chosen at first use.
void reset_path();
}  // namespace testing

// Defined only in builds for x86; reached through kernels_for, which checks
// the CPU first.
extern const Kernels kSse2Kernels;
extern const Kernels kAvx2Kernels;

}  // namespace vlmpeakfinder
}  // namespace tev3d

#endif
