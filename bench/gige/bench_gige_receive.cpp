// Receive throughput of "gige.fgd" on a GigE Vision camera: 2048 x 1088
// Mono8 frames at the highest rate the test camera sends, over loopback in
// 16 KiB packets. The camera runs in a child process, so the process CPU
// time measured here is the receiving side alone (the kit and Aravis's
// stream thread). Beside it: a memcpy of the same payload, which the copy
// into a frame should not exceed.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "acquire_testing.h"
#include "gvcam.hpp"
#include "tev3d_acquire.h"

namespace {

constexpr int kWidth = 2048, kHeight = 1088;
constexpr double kGigabitLineRate = 125e6;  // bytes/s
const char* const kAddress = "127.0.0.2";

pid_t cameraProcess = -1;

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Argument: the camera's frame rate; 0 for its highest.
void BM_ReceiveFrames(benchmark::State& state) {
    const double bytes = static_cast<double>(kWidth) * kHeight;
    const double rate = state.range(0) > 0 ? static_cast<double>(state.range(0)) : 10000.0;
    const std::string parameters = std::string(kAddress) + ";Window.W=2048;Window.H=1088;PeakDetector.Mode=0;"
                                   "AcquisitionFrameRate=" + std::to_string(rate) +
                                   ";GigE.PacketSize=16384;GigE.Buffers=32";
    tev3d_frame_grabber grabber = nullptr;
    tev3d_error err{-1, ""};
    if (tev3d_frame_grabber_new_from_file("gige.fgd", parameters.c_str(), &grabber, &err) < 0) {
        state.SkipWithError(err.message);
        return;
    }
    tev3d_frame_grabber_grab(grabber, nullptr);
    // Warm up: the stream's buffers and the socket fill once.
    for (int i = 0; i < 20; ++i) tev3d_frame_grabber_wait(grabber, 2000, nullptr);
    const int lostBefore = tev3d_frame_grabber_get_lost_frames_counter(grabber, nullptr);
    const double cpuBefore = processCpuSeconds();
    int64_t frames = 0;
    for (auto _ : state) {
        err = {-1, ""};
        if (tev3d_frame_grabber_wait(grabber, 2000, &err) < 0) {
            state.SkipWithError(err.message);
            break;
        }
        tev3d_frame frame = nullptr;
        tev3d_frame_grabber_get_frame(grabber, &frame, nullptr);
        tev3d_frame_release(frame, nullptr);
        ++frames;
    }
    const double cpu = processCpuSeconds() - cpuBefore;
    const int lost = tev3d_frame_grabber_get_lost_frames_counter(grabber, nullptr) - lostBefore;
    tev3d_frame_grabber_freeze(grabber, nullptr);
    tev3d_frame_grabber_release(grabber);
    state.SetItemsProcessed(frames);
    state.SetBytesProcessed(static_cast<int64_t>(static_cast<double>(frames) * bytes));
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["line_rate_x"] =
        benchmark::Counter(static_cast<double>(frames) * bytes / kGigabitLineRate, benchmark::Counter::kIsRate);
    state.counters["cpu_us_per_frame"] = frames > 0 ? 1e6 * cpu / static_cast<double>(frames) : 0;
    state.counters["lost"] = lost;
}
// Just above the 1 Gbit/s line rate in these frames (56 frames/s), where
// nothing may be lost, and the camera's highest rate.
BENCHMARK(BM_ReceiveFrames)
    ->Arg(60)
    ->Arg(0)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(2.0);

// What the transport does with every complete buffer: the payload copied
// row by row into a frame of the leader's size, a frame it handed out
// before and nobody holds any more (argument 1), or a new one (0).
void BM_CopyIntoFrame(benchmark::State& state) {
    const bool reuse = state.range(0) != 0;
    std::vector<char> payload(static_cast<size_t>(kWidth) * kHeight, 7);
    tev3d_frame kept = nullptr;
    if (reuse) tev3d_frame_new_with_datatype(kWidth, kHeight, 1, TEV3D_DATA_TYPE_8BIT, &kept, nullptr);
    for (auto _ : state) {
        tev3d_frame frame = kept;
        if (!reuse) tev3d_frame_new_with_datatype(kWidth, kHeight, 1, TEV3D_DATA_TYPE_8BIT, &frame, nullptr);
        char* base = nullptr;
        tev3d_frame_vpa_entry* table = nullptr;
        tev3d_frame_get_vpa(frame, 0, &base, &table, nullptr);
        for (int y = 0; y < kHeight; ++y)
            std::memcpy(base + table[y].y_offset, payload.data() + static_cast<size_t>(y) * kWidth, kWidth);
        benchmark::ClobberMemory();
        if (!reuse) tev3d_frame_release(frame, nullptr);
    }
    if (kept) tev3d_frame_release(kept, nullptr);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(payload.size()));
}
BENCHMARK(BM_CopyIntoFrame)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_PayloadMemcpy(benchmark::State& state) {
    std::vector<char> source(static_cast<size_t>(kWidth) * kHeight, 7), target(source.size());
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), source.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(source.size()));
}
BENCHMARK(BM_PayloadMemcpy)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    const std::string problem = gvcam::isolateNetwork(1);
    if (!problem.empty()) {
        std::fprintf(stderr, "bench_gige_receive: no isolated network (%s); nothing measured\n", problem.c_str());
        return 0;
    }
    // The camera in a child process, started before any thread.
    int ready[2];
    if (pipe(ready) != 0) return 1;
    cameraProcess = fork();
    if (cameraProcess == 0) {
        close(ready[0]);
        gvcam::Options options;
        options.address = kAddress;
        options.model = gvcam::Model::RX73;
        options.sensorHeight = kHeight;
        options.frameRate = 10000;
        options.fixedFrame = true;
        gvcam::Camera camera(options);
        const char ok = 1;
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        for (;;) pause();
    }
    close(ready[1]);
    char ok = 0;
    if (read(ready[0], &ok, 1) != 1) {
        std::fprintf(stderr, "bench_gige_receive: the test camera did not start\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    kill(cameraProcess, SIGTERM);
    waitpid(cameraProcess, nullptr, 0);
    return 0;
}
