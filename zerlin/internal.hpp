// Internal interface of the Zerlin decoder: the reference and fast line
// kernels, the dispatch point and the test hooks. Only the library sources
// and its tests (through the static target vmZerlin_internal) see it.
#ifndef VMZERLIN_INTERNAL_HPP
#define VMZERLIN_INTERNAL_HPP

#ifndef __cplusplus
#error "zerlin/internal.hpp is internal C++ of libvmZerlin"
#endif

#include <cstdint>

namespace vmzerlin {

// Steps of code n in row r; codes n+8 are the negatives of codes n.
extern const int32_t quant_table[4][16];

// A line kernel: decodes one coded line whose width byte has already been
// checked against width (a multiple of 32). Reads exactly the coded byte
// count of the variant and writes exactly width bytes.
using LineKernel = void (*)(uint8_t* dst, const uint8_t* src, int width);

struct Kernels {
    LineKernel mono;
    LineKernel colour;
    const char* name;
};

enum class Path { Reference, Ssse3, Avx2 };

// The straight per-pixel loop, always available; the oracle of the tests.
void reference_line(uint8_t* dst, const uint8_t* src, int width);
void reference_line_colour(uint8_t* dst, const uint8_t* src, int width);

// Kernels of a path, or nullptr members when this build or CPU lacks it.
Kernels kernels_for(Path path);

// The kernels every decoding call uses: the fastest the CPU runs, or the
// reference when VMZERLIN_FORCE_REFERENCE=1 was set at first use.
const Kernels& active_kernels();

// Checks the width byte, then decodes with the given kernel: 0, or -1 with
// nothing written when the line's width is not width.
int decode_line(LineKernel kernel, uint8_t* dst, const uint8_t* src, int width);

// Fast kernels, defined only in builds for x86; callers go through
// kernels_for, which checks the CPU first.
void ssse3_line(uint8_t* dst, const uint8_t* src, int width);
void ssse3_line_colour(uint8_t* dst, const uint8_t* src, int width);
void avx2_line(uint8_t* dst, const uint8_t* src, int width);
void avx2_line_colour(uint8_t* dst, const uint8_t* src, int width);

namespace testing {
// Bit k set: starting worker k throws as a failed thread start would.
void set_thread_start_failures(unsigned workerMask);
// The stored worker count, as the next image call will read it.
int nr_of_threads();
}  // namespace testing

}  // namespace vmzerlin

#endif
