// Input: flags (bit 0 colour, bit 1 plain image form), the width byte the
// call asks for, a height, pitch padding (low nibble output, high nibble
// input), then coded lines of the input pitch. Lines whose width byte
// differs from the asked one are refused after reading that byte; all other
// lines get exactly the bytes the decoder reads, so the decoder, which is
// not bounds-checked by design, never runs past the fuzzer's buffers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal.hpp"
#include "vmZerlin.h"

namespace {

using Bytes = std::vector<uint8_t>;

void check(bool ok) {
    if (!ok) std::abort();
}

size_t read_count(int width, bool colour) {
    return static_cast<size_t>((colour ? 3 : 2) + (width + 63) / 64 + width / 2);
}

// What an image call must produce with the given worker count: each range
// decoded with the reference until its first refused line.
int expected_image(Bytes& dst, const Bytes& src, bool colour, int width, int height,
                   int dstPitch, int srcPitch, int workers) {
    const vmzerlin::LineKernel kernel =
        colour ? vmzerlin::reference_line_colour : vmzerlin::reference_line;
    int result = 0;
    const int ranges = workers == 0 ? 1 : workers;
    for (int k = 0; k < ranges; ++k) {
        const int per = height / ranges;
        const int first = per * k;
        const int end = k == ranges - 1 ? height : first + per;
        for (int y = first; y < end; ++y) {
            const uint8_t* line = src.data() + static_cast<size_t>(y) * static_cast<size_t>(srcPitch);
            if (32 * line[0] != width) {
                result = -1;
                break;
            }
            // Width 0 leaves dst empty: pointer arithmetic, not indexing.
            kernel(dst.data() + static_cast<size_t>(y) * static_cast<size_t>(dstPitch), line, width);
        }
        if (workers == 0 && result != 0) break;
    }
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const bool colour = (data[0] & 1) != 0;
    const bool plain = (data[0] & 2) != 0;
    const int width = 32 * data[1];
    const int dstPitch = width + (plain ? 0 : data[3] & 15);
    const size_t needed = read_count(width, colour);
    const int srcPitch = static_cast<int>(needed) + (data[3] >> 4);
    const size_t payload = size - 4;
    int height = data[2] % 17;
    if (static_cast<size_t>(height) * static_cast<size_t>(srcPitch) > payload)
        height = static_cast<int>(payload / static_cast<size_t>(srcPitch));
    const Bytes src(data + 4, data + 4 + static_cast<size_t>(height) * static_cast<size_t>(srcPitch));

    // Every kernel against the reference, line by line, each line alone in
    // a buffer of its read count.
    const vmzerlin::Path paths[] = {vmzerlin::Path::Ssse3, vmzerlin::Path::Avx2};
    for (int y = 0; y < height; ++y) {
        const uint8_t* at = src.data() + static_cast<size_t>(y) * static_cast<size_t>(srcPitch);
        if (32 * at[0] != width) continue;
        const Bytes line(at, at + needed);
        Bytes want(static_cast<size_t>(width));
        (colour ? vmzerlin::reference_line_colour : vmzerlin::reference_line)(want.data(), line.data(), width);
        for (vmzerlin::Path path : paths) {
            const vmzerlin::Kernels kernels = vmzerlin::kernels_for(path);
            if (kernels.mono == nullptr) continue;
            Bytes got(static_cast<size_t>(width));
            (colour ? kernels.colour : kernels.mono)(got.data(), line.data(), width);
            check(got == want);
        }
    }

    // Image calls through the active path on every worker count.
    Bytes source = src;
    for (int workers = 0; workers <= 4; ++workers) {
        vmZerlin_SetNrOfThreads(workers);
        const size_t dstSize = static_cast<size_t>(height) * static_cast<size_t>(dstPitch);
        Bytes got(dstSize, 0xA5);
        Bytes want(dstSize, 0xA5);
        int result;
        if (plain) {
            result = colour ? vmZerlin_DeModulateImageColor(got.data(), source.data(), width, height, srcPitch)
                            : vmZerlin_DeModulateImage(got.data(), source.data(), width, height, srcPitch);
        } else {
            result = colour ? vmZerlin_DeModulateImageUnmatchedBufferWidthColor(
                                  got.data(), source.data(), width, height, 0, dstPitch, srcPitch)
                            : vmZerlin_DeModulateImageUnmatchedBufferWidth(
                                  got.data(), source.data(), width, height, 0, dstPitch, srcPitch);
        }
        check(result == expected_image(want, src, colour, width, height, dstPitch, srcPitch, workers));
        check(got == want);
    }
    vmZerlin_SetNrOfThreads(4);
    return 0;
}
