// vm3d scan's outputs: the cost per point of writing range.png, preview.png,
// cloud.ply and scan.csv the way the tool did while it held every point
// (fprintf of each value, libpng at level 6) against ScanWriter, which takes
// a frame at a time; and a whole scan of 100 000 frames of 2048 points run
// as a program, with its peak memory. Files go to VM3D_BENCH_DIR; by default
// the per-point cases write to /dev/shm, so that the disk does not decide
// them, and the long scan to the temporary folder (about 8.5 GB for a moment).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "image/png.hpp"
#include "scan/writer.hpp"

namespace {

constexpr int kColumns = 2048;
constexpr int kFrames = 200;

std::string benchFolder(const char* name, bool inMemory) {
    const char* base = std::getenv("VM3D_BENCH_DIR");
    const std::string fallback = inMemory && ::access("/dev/shm", W_OK) == 0
                                     ? std::string("/dev/shm")
                                     : std::filesystem::temp_directory_path().string();
    const std::filesystem::path folder =
        std::filesystem::path(base && *base ? base : fallback) / (std::string(name) + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    return folder.string();
}

// A surface in 1/64 steps with a few holes, like the simulator's scenes.
vm3d::ScanData sampleScan() {
    vm3d::ScanData scan(kColumns, true);
    std::vector<float> p(kColumns), w(kColumns), q(kColumns);
    std::vector<int16_t> l(kColumns);
    for (int f = 0; f < kFrames; ++f) {
        for (int x = 0; x < kColumns; ++x) {
            const bool hole = (x * 7 + f * 13) % 101 == 0;
            p[x] = static_cast<float>(16000 + 5 * x + 40 * f + (x / 300) * 900) / 64.0f;
            w[x] = static_cast<float>(4 + x % 9) * 0.25f;
            q[x] = hole ? 0.0f : static_cast<float>(100 + x % 150);
            l[x] = static_cast<int16_t>((x * 3 + f) % 4096);
        }
        scan.addFrame(p.data(), w.data(), q.data(), l.data());
    }
    return scan;
}

// The tool's writers as they were while it held the whole scan.
void writeHeld(const std::string& folder, const vm3d::ScanData& scan) {
    vm3d::writePng(folder + "/range.png", vm3d::rangeImage(scan));
    vm3d::writePng(folder + "/preview.png", vm3d::previewImage(scan));
    std::FILE* ply = std::fopen((folder + "/cloud.ply").c_str(), "w");
    std::fprintf(ply,
                 "ply\nformat ascii 1.0\ncomment x = column, y = frame, z = position (scaled)\n"
                 "element vertex %zu\nproperty float x\nproperty float y\nproperty float z\n"
                 "end_header\n",
                 scan.validPoints());
    for (int y = 0; y < scan.frames; ++y)
        for (int x = 0; x < scan.columns; ++x) {
            const size_t i = scan.index(y, x);
            if (scan.valid(i)) std::fprintf(ply, "%.9g %.9g %.9g\n", x * 1.0, y * 1.0, scan.profile[i] * 1.0);
        }
    std::fclose(ply);
    std::FILE* csv = std::fopen((folder + "/scan.csv").c_str(), "w");
    std::fputs("frame,column,profile,width,quality,linescan\n", csv);
    for (int y = 0; y < scan.frames; ++y)
        for (int x = 0; x < scan.columns; ++x) {
            const size_t i = scan.index(y, x);
            std::fprintf(csv, "%d,%d,%.10g,%.10g,%.10g", y, x, scan.profile[i], scan.width[i], scan.quality[i]);
            std::fprintf(csv, ",%d", scan.linescan[i]);
            std::fputc('\n', csv);
        }
    std::fclose(csv);
}

void writeStreaming(const std::string& folder, const vm3d::ScanData& scan, vm3d::PlyFormat format) {
    vm3d::ScanOptions options;
    options.ply = format;
    vm3d::ScanWriter writer(folder, scan.columns, true, options);
    for (int f = 0; f < scan.frames; ++f) {
        const size_t i = scan.index(f, 0);
        writer.addFrame(&scan.profile[i], &scan.width[i], &scan.quality[i], &scan.linescan[i]);
    }
    writer.finish();
}

void perPoint(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * kColumns * kFrames);
    state.counters["ns_per_point"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kColumns * kFrames * 1e-9,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_WriteHeldScan(benchmark::State& state) {
    const vm3d::ScanData scan = sampleScan();
    const std::string folder = benchFolder("bench-held", true);
    for (auto _ : state) writeHeld(folder, scan);
    perPoint(state);
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_WriteHeldScan)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_WriteStreaming(benchmark::State& state) {
    const vm3d::ScanData scan = sampleScan();
    const std::string folder = benchFolder("bench-streaming", true);
    const auto format = state.range(0) ? vm3d::PlyFormat::Ascii : vm3d::PlyFormat::BinaryLittleEndian;
    for (auto _ : state) writeStreaming(folder, scan, format);
    perPoint(state);
    state.SetLabel(state.range(0) ? "ASCII PLY" : "binary PLY");
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_WriteStreaming)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The whole tool on a simulated 2048-column RX73: 100 000 frames grabbed,
// decoded and written; the counter is the child's peak resident memory.
void BM_Scan100kFramesOf2048Points(benchmark::State& state) {
    const std::string folder = benchFolder("bench-scan", false);
    std::vector<std::string> args = {
        VM3D_EXE, "scan",
        "sim:CameraName=RX73 bench;Window.W=2048;Window.H=210;PeakDetector.Mode=2;"
        "PeakDetector.NrOfPeaks=1;AcquisitionFrameRate=10000",
        "--frames", "100000", "--out", folder + "/out"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        pid_t pid = 0;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("cannot start vm3d");
            break;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("vm3d scan failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    struct rusage usage {};
    getrusage(RUSAGE_CHILDREN, &usage);
    state.counters["peak_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    uintmax_t bytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder + "/out")) bytes += entry.file_size();
    state.counters["files_GB"] = static_cast<double>(bytes) / 1e9;
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_Scan100kFramesOf2048Points)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
