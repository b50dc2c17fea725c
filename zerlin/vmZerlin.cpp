// C interface of libvmZerlin: width queries, line decoders, and the image
// functions that spread rows over up to four worker threads.
#include "vmZerlin.h"

#include <atomic>
#include <cmath>
#include <cstddef>
#include <memory>

#include <boost/thread/thread.hpp>

#include "internal.hpp"

namespace vmzerlin {

namespace {

// Sizes the per-call arrays in demodulate_image. vmZerlin_SetNrOfThreads clamps to a literal 4, so
// the two must change together.
constexpr int kMaxThreads = 4;
constexpr unsigned long kRefused = ~0UL;

// A plain shared setting: relaxed, since each image call only needs some
// recent value, read once.
std::atomic<int> _nrOfThreads{kMaxThreads};

// Bit k set makes the start of worker k fail in demodulate_image, which exercises its fallback
// path.
std::atomic<unsigned> g_threadStartFailures{0};

// For width 32 and header 2 the sum is 1 + 2 + 16 = 19, made even as 20. The terms are selector
// bytes, header bytes and one code byte per two pixels.
int modulated_width(int width, int header) {
    // Ceil of the exact floating quotient, the sum truncated to int, and a
    // fill byte to keep it even: the values callers size their buffers by.
    int m = static_cast<int>(std::ceil(width / 64.0) + header + (width / 2));
    if (m % 2 == 1) ++m;
    return m;
}

// The product is formed in 64 bits because index times pitch can overflow int in a large image. A
// negative pitch walks backwards from base.
template <typename T>
T* line_at(T* base, int index, int pitch) {
    return base + static_cast<std::ptrdiff_t>(static_cast<int64_t>(index) * pitch);
}

LineKernel kernel_of(bool colour) {
    const Kernels& kernels = active_kernels();
    return colour ? kernels.colour : kernels.mono;
}

// Decodes one worker's share of the rows and returns 0 or kRefused. It stops at the first row
// whose width byte does not match, leaving the rows before it already written.
unsigned long run_worker(const MyData* data, bool colour) {
    if (data == nullptr) return kRefused;
    const int workers = data->nrOfThreads;
    const int index = data->threadIndex;
    if (workers < 1 || workers > kMaxThreads || index >= workers) return kRefused;
    const int per = data->height / workers;
    const int first = per * index;
    // The last worker also takes the remainder: 10 rows over 4 workers give 0-1, 2-3, 4-5 and 6-9.
    // With fewer rows than workers, per is 0 and the last worker decodes them all.
    const int end = index == workers - 1 ? data->height : first + per;
    const LineKernel kernel = kernel_of(colour);
    for (int i = first; i < end; ++i) {
        if (decode_line(kernel, line_at(data->dst, i, data->dstPitch),
                        line_at(data->src, i, data->srcPitch), data->width) != 0)
            return kRefused;
    }
    return 0;
}

int demodulate_image(bool colour, uint8_t* dst, uint8_t* src, int width, int height,
                     int modulatedWidth, int dstPitch, int srcPitch) {
    // Read once, so that the row split, the records and the joins agree on one count even if the
    // setting changes during the call.
    const int workers = _nrOfThreads.load(std::memory_order_relaxed);
    // Zero workers means decoding on the calling thread, which stops at the first bad row. With
    // workers, the other shares still run to their end after one fails.
    if (workers == 0) {
        const LineKernel kernel = kernel_of(colour);
        for (int i = 0; i < height; ++i) {
            if (decode_line(kernel, line_at(dst, i, dstPitch), line_at(src, i, srcPitch),
                            width) != 0)
                return -1;
        }
        return 0;
    }

    MyData records[kMaxThreads] = {};
    unsigned long results[kMaxThreads] = {0, 0, 0, 0};
    std::unique_ptr<boost::thread> threads[kMaxThreads];
    for (int k = 0; k < workers; ++k) {
        records[k] = MyData{dst,      src,      width,    height, modulatedWidth,
                            dstPitch, srcPitch, static_cast<uint8_t>(k), workers};
    }
    // The workers use this frame's records: no interruption may end the
    // joins early and leave them running.
    boost::this_thread::disable_interruption noInterruption;
    const unsigned failures = g_threadStartFailures.load(std::memory_order_relaxed);
    for (int k = 0; k < workers; ++k) {
        try {
            // Thrown inside the try so that a simulated failure takes the same path as a real one.
            if ((failures >> k) & 1u) throw boost::thread_resource_error();
            const MyData* record = &records[k];
            unsigned long* result = &results[k];
            // The two pointers are captured by value because they are locals of this loop pass.
            // Each worker writes only its own result slot.
            threads[k].reset(new boost::thread(
                [record, result, colour] { *result = run_worker(record, colour); }));
        } catch (...) {
            // An empty pointer marks the worker as not started for the loops below. Letting the
            // exception out here would unwind the records while workers already started still read
            // them.
            threads[k].reset();
        }
    }
    // A worker that could not be started has its rows decoded here, so that
    // the image and the result are what the worker would have produced.
    for (int k = 0; k < workers; ++k) {
        // This runs before the joins, alongside the started workers; the row ranges do not
        // overlap.
        if (!threads[k]) results[k] = run_worker(&records[k], colour);
    }
    // Every started worker is joined before any result is examined, since an early return would
    // end the lifetime of records and results still in use.
    for (int k = 0; k < workers; ++k) {
        if (threads[k]) threads[k]->join();
    }
    for (int k = 0; k < workers; ++k) {
        if (results[k] != 0) return -1;
    }
    return 0;
}

// Keeps exceptions from crossing the C interface: whatever demodulate_image throws becomes the
// same -1 as a width mismatch.
int demodulate_image_guarded(bool colour, uint8_t* dst, uint8_t* src, int width, int height,
                             int modulatedWidth, int dstPitch, int srcPitch) noexcept {
    try {
        return demodulate_image(colour, dst, src, width, height, modulatedWidth, dstPitch,
                                srcPitch);
    } catch (...) {
        return -1;
    }
}

}  // namespace

namespace testing {
// The mask stays in force for later image calls until it is set again; 0 turns the simulated
// failures off. Only bits 0 to 3 can matter, as there are at most four workers.
void set_thread_start_failures(unsigned workerMask) {
    g_threadStartFailures.store(workerMask, std::memory_order_relaxed);
}
int nr_of_threads() { return _nrOfThreads.load(std::memory_order_relaxed); }
}  // namespace testing

}  // namespace vmzerlin

using vmzerlin::active_kernels;
using vmzerlin::decode_line;

extern "C" {

int vmZerlin_GetVersion(void) { return 236; }

// Needs only the first byte of a modulated line: 60 gives 1920. This is the width that decode_line
// will accept for that line.
int vmZerlin_GetDeModulatedWidth(unsigned char* src, int* width) {
    *width = 32 * static_cast<int>(src[0]);
    return 0;
}

int vmZerlin_GetDeModulatedWidthColor(unsigned char* src, int* width) {
    *width = 32 * static_cast<int>(src[0]);
    return 0;
}

// A negative width yields the formula's value, meaningless but harmless.
int vmZerlin_GetModulatedWidth(int width, int* modulatedWidth) {
    *modulatedWidth = vmzerlin::modulated_width(width, 2);
    return 0;
}

// The colour header is one byte longer, as each channel has its own starting value. Width 1920
// gives 30 + 3 + 960 = 993, made even as 994.
int vmZerlin_GetModulatedWidthColor(int width, int* modulatedWidth) {
    *modulatedWidth = vmzerlin::modulated_width(width, 3);
    return 0;
}

// Out-of-range counts are clamped rather than refused, so the result is always 0. A count of 0
// makes image calls decode on the calling thread; calls already running keep the count they read.
int vmZerlin_SetNrOfThreads(int nrOfThreads) {
    const int clamped = nrOfThreads < 0 ? 0 : (nrOfThreads > 4 ? 4 : nrOfThreads);
    vmzerlin::_nrOfThreads.store(clamped, std::memory_order_relaxed);
    return 0;
}

// Rows are taken as tightly packed: width doubles as the destination pitch and modulatedWidth as
// the source pitch.
int vmZerlin_DeModulateImage(unsigned char* dst, unsigned char* src, int width, int height,
                             int modulatedWidth) {
    return vmzerlin::demodulate_image_guarded(false, dst, src, width, height, modulatedWidth,
                                              width, modulatedWidth);
}

// Rows are located by the two pitches, in bytes, so either buffer may have padding after each row.
// modulatedWidth is only copied into the worker records here and does not affect the decoding.
int vmZerlin_DeModulateImageUnmatchedBufferWidth(unsigned char* dst, unsigned char* src,
                                                 int width, int height, int modulatedWidth,
                                                 int dstPitch, int srcPitch) {
    return vmzerlin::demodulate_image_guarded(false, dst, src, width, height, modulatedWidth,
                                              dstPitch, srcPitch);
}

int vmZerlin_DeModulateImageColor(unsigned char* dst, unsigned char* src, int width, int height,
                                  int modulatedWidth) {
    return vmzerlin::demodulate_image_guarded(true, dst, src, width, height, modulatedWidth,
                                              width, modulatedWidth);
}

int vmZerlin_DeModulateImageUnmatchedBufferWidthColor(unsigned char* dst, unsigned char* src,
                                                      int width, int height,
                                                      int modulatedWidth, int dstPitch,
                                                      int srcPitch) {
    return vmzerlin::demodulate_image_guarded(true, dst, src, width, height, modulatedWidth,
                                              dstPitch, srcPitch);
}

}  // extern "C"

// Decodes a single line on the calling thread, whatever the thread setting, and returns -1 if
// width differs from the line's own width byte.
int vmZerlin_DeModulateLine(unsigned char* dst, unsigned char* src, int width) {
    return decode_line(active_kernels().mono, dst, src, width);
}

int vmZerlin_DeModulateLineColor(unsigned char* dst, unsigned char* src, int width) {
    return decode_line(active_kernels().colour, dst, src, width);
}

// data must point to a MyData whose nrOfThreads is 1 to 4 and whose threadIndex is below it; null
// is refused. A caller running its own threads covers the image by passing each index once.
unsigned long ThreadDeModulateImage(void* data) {
    return vmzerlin::run_worker(static_cast<const MyData*>(data), false);
}

unsigned long ThreadDeModulateImageColor(void* data) {
    return vmzerlin::run_worker(static_cast<const MyData*>(data), true);
}
