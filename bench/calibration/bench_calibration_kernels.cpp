// The map's kernels one by one on a realistic model (the sensor of an RX73
// seeing 64 mm), 2048 points per call: what vectorising buys.
#include <benchmark/benchmark.h>

#include <vector>

#include "MapKernels.hpp"
#include "Model.hpp"

namespace {

vm3dcal::MapKernel kernel() {
    vm3dcal::Model m;
    m.cu = 1047.5;
    m.cv = 494.75;
    m.radius = 1024.0;
    m.k1 = -0.0076;
    m.k2 = 0.0008;
    const double h[9] = {0.0484, 0.0, -49.6, 0.0, -0.0965, 79.2, 0.0, 0.000375, 0.815};
    for (int i = 0; i < 9; ++i) m.h[i] = h[i];
    return vm3dcal::makeKernel(m, 0.0, 2047.0, -1.0, 65.0);
}

void BM_Kernel(benchmark::State& state, vm3dcal::MapPath path) {
    // The lookup gives null for a path this CPU can't run, so the test has to come before the
    // first call through f. Only that variant is then marked as skipped; the other captures still
    // run.
    const vm3dcal::MapFunction f = vm3dcal::mapFunctionFor(path);
    if (!f) {
        state.SkipWithError("this CPU lacks the instructions");
        return;
    }
    // Built once outside the timed loop, so the cost of makeKernel stays out of the figures.
    const vm3dcal::MapKernel k = kernel();
    const size_t n = 2048;
    std::vector<float> positions(n), x(n), z(n);
    // Positions climb from 300 to 699 and wrap: i = 400 gives 300 again, and the last, i = 2047,
    // gives 347.
    for (size_t i = 0; i < n; ++i) positions[i] = 300.0f + static_cast<float>(i % 400);
    for (auto _ : state) {
        f(k, n, nullptr, 0.0f, positions.data(), x.data(), z.data());
        benchmark::DoNotOptimize(x.data());
        benchmark::DoNotOptimize(z.data());
        benchmark::ClobberMemory();
    }
    // kIsRate divides the total by the measured time: 1000 iterations count as 2,048,000 points.
    state.counters["points/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_Kernel, portable, vm3dcal::MapPath::Portable);
BENCHMARK_CAPTURE(BM_Kernel, sse2, vm3dcal::MapPath::Sse2);
BENCHMARK_CAPTURE(BM_Kernel, avx2, vm3dcal::MapPath::Avx2);

}  // namespace

BENCHMARK_MAIN();
