// Decoding throughput of whole frames through the C interface, in frames per
// second, beside a memcpy of the bytes the decoder reads as the floor.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "tev3d_acquire.h"
#include "tev3d_vlmpeakfinder.h"

namespace {

struct Fixture {
    Fixture(int width, int height, const tev3d_vlm_camera_config& config) {
        tev3d_frame_new_with_datatype(width, height, 1, TEV3D_DATA_TYPE_8BIT, &frame, nullptr);
        char* base = nullptr;
        tev3d_frame_vpa_entry* table = nullptr;
        tev3d_frame_get_vpa(frame, 0, &base, &table, nullptr);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                base[table[x].x_offset + table[y].y_offset] = char((x * 7 + y * 13) & 0xFF);
        tev3d_vlm_peak_finder_new_with_parameters(&config, &finder, nullptr);
    }
    ~Fixture() {
        tev3d_vlm_peak_finder_release(finder);
        tev3d_frame_release(frame, nullptr);
    }
    tev3d_frame frame = nullptr;
    tev3d_vlm_peak_finder finder = nullptr;
};

constexpr int kRx73Columns = 2048;
constexpr int kRx73GreyLines = 64;
constexpr int kRx73PeakLines = 10;  // two peaks of five lines
constexpr int kRx71Lines = 1280;
constexpr int kRx71GreyColumns = 64;
constexpr int kRx71PeakColumns = 5;

void setRate(benchmark::State& state, size_t bytesPerFrame) {
    state.counters["frames"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytesPerFrame));
}

// All four arrays of both peaks and the grey sub-frame of one frame.
void BM_Rx73Frame(benchmark::State& state) {
    const tev3d_vlm_camera_config config{2, 1, 0, 0, kRx73Columns, kRx73GreyLines, 0};
    Fixture f(kRx73Columns, kRx73GreyLines + kRx73PeakLines, config);
    std::vector<float> profile(kRx73Columns), width(kRx73Columns), quality(kRx73Columns);
    std::vector<short> gray(kRx73Columns);
    for (auto _ : state) {
        for (int peak = 0; peak < 2; ++peak) {
            tev3d_vlm_peak_finder_get_profile(f.finder, f.frame, 0, profile.data(), kRx73Columns,
                                              peak, nullptr);
            tev3d_vlm_peak_finder_get_width(f.finder, f.frame, 0, width.data(), kRx73Columns, peak,
                                            nullptr);
            tev3d_vlm_peak_finder_get_quality(f.finder, f.frame, 0, quality.data(), kRx73Columns,
                                              peak, nullptr);
            tev3d_vlm_peak_finder_get_linescan(f.finder, f.frame, 0, gray.data(), kRx73Columns,
                                               peak, nullptr);
        }
        tev3d_frame sub = nullptr;
        tev3d_vlm_peak_finder_get_subframe(f.finder, f.frame, 0, &sub, nullptr);
        tev3d_frame_release(sub, nullptr);
        benchmark::DoNotOptimize(profile.data());
        benchmark::DoNotOptimize(gray.data());
        benchmark::ClobberMemory();
    }
    setRate(state, size_t(kRx73Columns) * kRx73PeakLines);
}
BENCHMARK(BM_Rx73Frame);

// The floor: copying the ten peak-data lines once.
void BM_Rx73MemcpyOfPeakLines(benchmark::State& state) {
    const size_t bytes = size_t(kRx73Columns) * kRx73PeakLines;
    std::vector<char> from(bytes, 1), to(bytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    setRate(state, bytes);
}
BENCHMARK(BM_Rx73MemcpyOfPeakLines);

// Profile, width and quality of one frame.
void BM_Rx71Frame(benchmark::State& state) {
    const tev3d_vlm_camera_config config{0, 1, 0, 0, kRx71GreyColumns, kRx71Lines, 0};
    Fixture f(kRx71GreyColumns + kRx71PeakColumns, kRx71Lines, config);
    std::vector<float> profile(kRx71Lines), width(kRx71Lines), quality(kRx71Lines);
    for (auto _ : state) {
        tev3d_vlm_peak_finder_get_profile(f.finder, f.frame, 0, profile.data(), kRx71Lines, 0,
                                          nullptr);
        tev3d_vlm_peak_finder_get_width(f.finder, f.frame, 0, width.data(), kRx71Lines, 0, nullptr);
        tev3d_vlm_peak_finder_get_quality(f.finder, f.frame, 0, quality.data(), kRx71Lines, 0,
                                          nullptr);
        benchmark::DoNotOptimize(profile.data());
        benchmark::ClobberMemory();
    }
    setRate(state, size_t(kRx71Lines) * kRx71PeakColumns);
}
BENCHMARK(BM_Rx71Frame);

void BM_Rx71MemcpyOfPeakColumns(benchmark::State& state) {
    const size_t bytes = size_t(kRx71Lines) * kRx71PeakColumns;
    std::vector<char> from(bytes, 1), to(bytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    setRate(state, bytes);
}
BENCHMARK(BM_Rx71MemcpyOfPeakColumns);

}  // namespace

BENCHMARK_MAIN();
