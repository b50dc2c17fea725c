// The recording player behind "file.fgd": the cost of opening a recording
// and the memory it holds, by file size, and the cost of playing a frame.
// The recordings are sparse files (headers written, pixels left as holes),
// in /dev/shm when it can be written, else the temporary folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "tev3d_acquire.h"

namespace {

// Resident memory of the process in KiB.
long residentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

std::string folder() {
    return ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::filesystem::temp_directory_path().string();
}

// A recording of `mib` MiB or a little more, of width x height 8-bit frames.
std::string sparseRecording(int width, int height, long mib, long* frames) {
    const std::string path = folder() + "/bench_playback_" + std::to_string(::getpid()) + "_" +
                             std::to_string(width) + "x" + std::to_string(height) + "_" + std::to_string(mib);
    const std::string header = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    const uint64_t stride = header.size() + static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    *frames = static_cast<long>((static_cast<uint64_t>(mib) << 20) / stride + 1);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (long i = 0; i < *frames; ++i)
        if (::pwrite(fd, header.data(), header.size(), static_cast<off_t>(i * stride)) < 0) break;
    if (::ftruncate(fd, static_cast<off_t>(*frames * stride)) != 0) std::perror("ftruncate");
    ::close(fd);
    return path;
}

// Args: frame width, height, file size in MiB.
void BM_OpenRecording(benchmark::State& state) {
    long frames = 0;
    const std::string path = sparseRecording(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                                             state.range(2), &frames);
    long grown = 0;
    for (auto _ : state) {
        const long before = residentKiB();
        tev3d_frame_grabber grabber = nullptr;
        tev3d_error err{};
        if (tev3d_frame_grabber_new_from_file("file.fgd", path.c_str(), &grabber, &err) != 0) {
            state.SkipWithError(err.message);
            break;
        }
        state.PauseTiming();
        grown = std::max(grown, residentKiB() - before);
        state.ResumeTiming();
        tev3d_frame_grabber_release(grabber);
    }
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["rss_growth_KiB"] = static_cast<double>(grown);
    ::unlink(path.c_str());
}
BENCHMARK(BM_OpenRecording)
    ->Args({2048, 1088, 256})
    ->Args({2048, 1088, 1024})
    ->Args({2048, 1088, 4608})
    ->Args({640, 215, 4608})
    ->Unit(benchmark::kMicrosecond);

// One frame after the other from a 4.5 GiB recording: wait, take, drop.
void BM_PlayFrame(benchmark::State& state) {
    long frames = 0;
    const std::string path = sparseRecording(2048, 1088, 4608, &frames);
    tev3d_frame_grabber grabber = nullptr;
    tev3d_error err{};
    if (tev3d_frame_grabber_new_from_file("file.fgd", path.c_str(), &grabber, &err) != 0) {
        state.SkipWithError(err.message);
        return;
    }
    tev3d_frame_grabber_grab(grabber, nullptr);
    const long before = residentKiB();
    for (auto _ : state) {
        tev3d_frame frame = nullptr;
        if (tev3d_frame_grabber_wait(grabber, 1000, nullptr) != 0 ||
            tev3d_frame_grabber_get_frame(grabber, &frame, nullptr) != 0) {
            state.SkipWithError("no frame");
            break;
        }
        tev3d_frame_release(frame, nullptr);
    }
    state.counters["rss_growth_KiB"] = static_cast<double>(residentKiB() - before);
    state.SetBytesProcessed(state.iterations() * 2048 * 1088);
    tev3d_frame_grabber_freeze(grabber, nullptr);
    tev3d_frame_grabber_release(grabber);
    ::unlink(path.c_str());
}
BENCHMARK(BM_PlayFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
