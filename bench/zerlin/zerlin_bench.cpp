// Decoding speed on realistic encoder output. Mpx/s counts decoded pixels;
// the output is one byte per pixel, so bytes_per_second compares directly
// with the memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "internal.hpp"
#include "vmZerlin.h"
#include "zerlin_encoder.hpp"

namespace {

// One encoded sample image with the layout needed to decode it: line y of src starts at y *
// codedWidth, while the decoded image takes width bytes per line.
struct Coded {
    int width;
    int height;
    int codedWidth;
    std::vector<uint8_t> src;
};

// Encodes each size and colour choice once and serves it from a static map afterwards, so repeated
// runs of a benchmark don't encode again. The returned reference stays valid while further sizes
// are added, because inserting into a std::map doesn't move its entries. The map has no lock, so
// calls must not overlap.
const Coded& coded(int width, int height, bool colour) {
    static std::map<std::pair<std::pair<int, int>, bool>, Coded> cache;
    auto key = std::make_pair(std::make_pair(width, height), colour);
    auto found = cache.find(key);
    if (found == cache.end()) {
        const std::vector<uint8_t> image = zerlin_sample_image(width, height, 7);
        Coded c{width, height, zerlin_coded_width(width, colour),
                zerlin_encode_image(image.data(), width, height, colour)};
        found = cache.emplace(key, std::move(c)).first;
    }
    return found->second;
}

// The counter holds megapixels summed over all iterations, and kIsRate divides them by the elapsed
// time. 1000 iterations of 640 x 480 are 307.2 Mpx; done in 0.1 s they show as 3072 Mpx/s.
void set_rates(benchmark::State& state, int64_t pixels) {
    state.SetBytesProcessed(state.iterations() * pixels);
    state.counters["Mpx/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(pixels) / 1e6,
        benchmark::Counter::kIsRate);
}

void set_rates(benchmark::State& state, const Coded& c) {
    set_rates(state, int64_t{c.width} * c.height);
}

// One thread, line by line, with the kernels of one path.
void BM_Kernel(benchmark::State& state, vmzerlin::Path path, bool colour) {
    const vmzerlin::Kernels kernels = vmzerlin::kernels_for(path);
    // A null mono kernel marks the whole path as unavailable, so this is tested for colour runs
    // too, and before any image is encoded.
    if (kernels.mono == nullptr) {
        state.SkipWithError("path not available on this CPU");
        return;
    }
    const Coded& c = coded(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), colour);
    const vmzerlin::LineKernel kernel = colour ? kernels.colour : kernels.mono;
    std::vector<uint8_t> dst(static_cast<size_t>(c.width) * static_cast<size_t>(c.height));
    for (auto _ : state) {
        for (int y = 0; y < c.height; ++y)
            kernel(&dst[static_cast<size_t>(y) * static_cast<size_t>(c.width)],
                   &c.src[static_cast<size_t>(y) * static_cast<size_t>(c.codedWidth)], c.width);
        // Nothing reads dst afterwards; these two calls keep the compiler from dropping the
        // writes.
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    set_rates(state, c);
}

// Copies width * height bytes, the size of the decoded output and not of the coded input. Both
// vectors are filled on construction, so their pages are touched before timing starts.
void BM_Memcpy(benchmark::State& state) {
    const size_t bytes = static_cast<size_t>(state.range(0) * state.range(1));
    std::vector<uint8_t> from(bytes, 1);
    std::vector<uint8_t> to(bytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    set_rates(state, static_cast<int64_t>(bytes));
}

// The public image call with the active kernels on a given worker count.
void BM_Image(benchmark::State& state, bool colour) {
    const Coded& c = coded(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), colour);
    std::vector<uint8_t> dst(static_cast<size_t>(c.width) * static_cast<size_t>(c.height));
    // The cached entry is const; the copy gives the call a writable pointer and keeps the shared
    // image out of its reach.
    std::vector<uint8_t> src = c.src;
    // The worker count outlives this function, so it is set ahead of the timed loop and put to 4
    // after it, whatever count this run used.
    vmZerlin_SetNrOfThreads(static_cast<int>(state.range(2)));
    for (auto _ : state) {
        const int result = colour ? vmZerlin_DeModulateImageColor(dst.data(), src.data(), c.width,
                                                                  c.height, c.codedWidth)
                                  : vmZerlin_DeModulateImage(dst.data(), src.data(), c.width,
                                                             c.height, c.codedWidth);
        if (result != 0) state.SkipWithError("image refused");
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    vmZerlin_SetNrOfThreads(4);
    set_rates(state, c);
    // The image call isn't told which path to use, so the label records the kernels that were
    // active.
    state.SetLabel(vmzerlin::active_kernels().name);
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Args({640, 480})->Args({4096, 3000})->Unit(benchmark::kMicrosecond);
}

// The third argument is the worker count. Wall time is used because CPU time covers the calling
// thread by default, and work done on other threads would make the rates look too high.
void sizes_and_threads(benchmark::internal::Benchmark* b) {
    for (int threads : {0, 1, 2, 4}) {
        b->Args({640, 480, threads});
        b->Args({4096, 3000, threads});
    }
    b->Unit(benchmark::kMicrosecond)->UseRealTime();
}

}  // namespace

// A path this CPU lacks shows up in the results as skipped with an error, and the other cases
// still run.
BENCHMARK_CAPTURE(BM_Kernel, reference_mono, vmzerlin::Path::Reference, false)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Kernel, ssse3_mono, vmzerlin::Path::Ssse3, false)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Kernel, avx2_mono, vmzerlin::Path::Avx2, false)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Kernel, reference_colour, vmzerlin::Path::Reference, true)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Kernel, ssse3_colour, vmzerlin::Path::Ssse3, true)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Kernel, avx2_colour, vmzerlin::Path::Avx2, true)->Apply(sizes);
BENCHMARK(BM_Memcpy)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Image, mono, false)->Apply(sizes_and_threads);
BENCHMARK_CAPTURE(BM_Image, colour, true)->Apply(sizes_and_threads);

BENCHMARK_MAIN();
