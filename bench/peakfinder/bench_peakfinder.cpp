// Decoding throughput of whole frames through the C interface, in frames per
// second, each beside two floors: a memcpy of as many bytes as the frame's
// calls read from the peak data and write into the caller's arrays, and one
// that also counts the VPA table entries each call reads (every call checks
// the table it decodes through). The floors copy between page-aligned
// buffers: buffers a few bytes apart modulo the page make the C library's
// copy many times slower than it is.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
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
constexpr int kRx72Columns = 2048;
constexpr int kRx72GreyLines = 64;
constexpr int kRx72PeakLines = 4;
constexpr int kRx71Lines = 1280;
constexpr int kRx71GreyColumns = 64;
constexpr int kRx71PeakColumns = 5;

// Bytes each frame's calls read from the peak data and write.
constexpr size_t kRx73Bytes = size_t(kRx73Columns) * kRx73PeakLines +
                              2 * size_t(kRx73Columns) * (3 * sizeof(float) + sizeof(short));
constexpr size_t kRx72Bytes =
    size_t(kRx72Columns) * kRx72PeakLines + size_t(kRx72Columns) * 3 * sizeof(float);
constexpr size_t kRx71Bytes =
    size_t(kRx71Lines) * kRx71PeakColumns + size_t(kRx71Lines) * 3 * sizeof(float);
// The same with the table entries of every array call.
constexpr size_t kEntry = sizeof(tev3d_frame_vpa_entry);
constexpr size_t kRx73TableBytes = kRx73Bytes + 8 * size_t(kRx73Columns) * kEntry;
constexpr size_t kRx72TableBytes = kRx72Bytes + 3 * size_t(kRx72Columns) * kEntry;
constexpr size_t kRx71TableBytes = kRx71Bytes + 3 * size_t(kRx71Lines) * kEntry;

void setRate(benchmark::State& state, size_t bytesPerFrame) {
    state.counters["frames"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytesPerFrame));
}

void subframe(const Fixture& f) {
    tev3d_frame sub = nullptr;
    tev3d_vlm_peak_finder_get_subframe(f.finder, f.frame, 0, &sub, nullptr);
    tev3d_frame_release(sub, nullptr);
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
        subframe(f);
        benchmark::DoNotOptimize(profile.data());
        benchmark::DoNotOptimize(gray.data());
        benchmark::ClobberMemory();
    }
    setRate(state, kRx73Bytes);
}
BENCHMARK(BM_Rx73Frame);

// Profile, width and quality, and the grey sub-frame.
void BM_Rx72Frame(benchmark::State& state) {
    const tev3d_vlm_camera_config config{1, 1, 0, 0, kRx72Columns, kRx72GreyLines, 0};
    Fixture f(kRx72Columns, kRx72GreyLines + kRx72PeakLines, config);
    std::vector<float> profile(kRx72Columns), width(kRx72Columns), quality(kRx72Columns);
    for (auto _ : state) {
        tev3d_vlm_peak_finder_get_profile(f.finder, f.frame, 0, profile.data(), kRx72Columns, 0,
                                          nullptr);
        tev3d_vlm_peak_finder_get_width(f.finder, f.frame, 0, width.data(), kRx72Columns, 0,
                                        nullptr);
        tev3d_vlm_peak_finder_get_quality(f.finder, f.frame, 0, quality.data(), kRx72Columns, 0,
                                          nullptr);
        subframe(f);
        benchmark::DoNotOptimize(profile.data());
        benchmark::ClobberMemory();
    }
    setRate(state, kRx72Bytes);
}
BENCHMARK(BM_Rx72Frame);

// Profile, width and quality along the lines, and the grey sub-frame.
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
        subframe(f);
        benchmark::DoNotOptimize(profile.data());
        benchmark::ClobberMemory();
    }
    setRate(state, kRx71Bytes);
}
BENCHMARK(BM_Rx71Frame);

// What a request costs apart from its points: one width request on an RX73
// frame of 32 columns, nearly all of it the decoder's own calls into
// libacquire (validity, share and release, width, height, table, data type).
void BM_Rx73Request(benchmark::State& state) {
    constexpr int kColumns = 32;
    const tev3d_vlm_camera_config config{2, 1, 0, 0, kColumns, kRx73GreyLines, 0};
    Fixture f(kColumns, kRx73GreyLines + kRx73PeakLines, config);
    std::vector<float> width(kColumns);
    for (auto _ : state) {
        tev3d_vlm_peak_finder_get_width(f.finder, f.frame, 0, width.data(), kColumns, 0, nullptr);
        benchmark::DoNotOptimize(width.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Rx73Request);

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// A page-aligned buffer of at least bytes.
std::unique_ptr<char, FreeDeleter> pageAligned(size_t bytes) {
    const size_t rounded = (bytes + 4095) / 4096 * 4096;
    auto buffer = std::unique_ptr<char, FreeDeleter>(static_cast<char*>(std::aligned_alloc(4096, rounded)));
    std::memset(buffer.get(), 1, rounded);
    return buffer;
}

// The floors: one memcpy of each frame's byte count.
void BM_Memcpy(benchmark::State& state) {
    const size_t bytes = size_t(state.range(0));
    auto from = pageAligned(bytes);
    auto to = pageAligned(bytes);
    for (auto _ : state) {
        std::memcpy(to.get(), from.get(), bytes);
        benchmark::DoNotOptimize(to.get());
        benchmark::ClobberMemory();
    }
    setRate(state, bytes);
}
BENCHMARK(BM_Memcpy)->ArgName("Rx73Bytes")->Arg(int64_t(kRx73Bytes));
BENCHMARK(BM_Memcpy)->ArgName("Rx72Bytes")->Arg(int64_t(kRx72Bytes));
BENCHMARK(BM_Memcpy)->ArgName("Rx71Bytes")->Arg(int64_t(kRx71Bytes));
BENCHMARK(BM_Memcpy)->ArgName("Rx73WithTable")->Arg(int64_t(kRx73TableBytes));
BENCHMARK(BM_Memcpy)->ArgName("Rx72WithTable")->Arg(int64_t(kRx72TableBytes));
BENCHMARK(BM_Memcpy)->ArgName("Rx71WithTable")->Arg(int64_t(kRx71TableBytes));

}  // namespace

BENCHMARK_MAIN();
