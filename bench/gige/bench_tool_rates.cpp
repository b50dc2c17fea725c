// vm3d record and vm3d scan against a GigE Vision test camera sending one
// fixed frame at a set rate over loopback, writing to tmpfs: how many frames
// the camera's transport loses (lost) and how many the tool drops because
// its files cannot keep up (dropped), with the rate the tool achieved and
// its CPU time per frame. The goal is nothing lost or dropped at 400
// frames/s of 2048 x 1088 Mono8 recorded and 1000 frames/s of 2048-column
// RX73 profile frames (peak data only, two peaks) scanned.
//
// The camera runs in a child process in the benchmark's own network
// namespace; the tool in another, so the counters are the tool's alone.
// VM3D_BENCH_EXE names another vm3d to measure (an earlier build, say).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "camera_process.hpp"

namespace {

const char* const kAddress = "127.0.0.2";
constexpr int kWidth = 2048, kImageHeight = 1088, kProfileHeight = 10;

struct Run {
    int status = -1;
    std::string output;
    double cpuSeconds = 0;
};

Run runTool(const std::vector<std::string>& args, const std::string& folder) {
    const char* other = std::getenv("VM3D_BENCH_EXE");
    std::vector<std::string> argv = {other && *other ? other : VM3D_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    const std::string outPath = folder + "/summary.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    Run run;
    pid_t pid = -1;
    if (posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ) == 0) {
        int status = 0;
        rusage usage{};
        if (wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
        run.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                         1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    }
    posix_spawn_file_actions_destroy(&actions);
    std::ifstream in(outPath);
    std::stringstream s;
    s << in.rdbuf();
    run.output = s.str();
    return run;
}

// The number after `label` in the summary, -1 when it is not there.
double numberAfter(const std::string& text, const char* label) {
    const auto at = text.find(label);
    return at == std::string::npos ? -1 : std::atof(text.c_str() + at + std::strlen(label));
}

std::string tmpfsFolder() {
    char pattern[] = "/dev/shm/vm3d-bench-XXXXXX";
    return mkdtemp(pattern) ? pattern : "";
}

void report(benchmark::State& state, const Run& run, double frames, const char* recordedLabel) {
    if (run.status != 0) {
        state.SkipWithError(("vm3d failed: " + run.output).c_str());
        return;
    }
    state.counters["frames"] = numberAfter(run.output, recordedLabel);
    state.counters["lost"] = numberAfter(run.output, "lost frames: ");
    const double dropped = numberAfter(run.output, "dropped frames: ");
    const double scanDropped = numberAfter(run.output, "dropped:     ");
    state.counters["dropped"] = dropped >= 0 ? dropped : scanDropped >= 0 ? scanDropped : 0;
    state.counters["cpu_ms_per_frame"] = 1e3 * run.cpuSeconds / frames;
}

// Argument: the camera's frame rate.
void BM_Record(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    const int frames = 3 * rate;
    const std::string camera = std::string("gige:") + kAddress + ";Window.W=" + std::to_string(kWidth) +
                               ";Window.H=" + std::to_string(kImageHeight) +
                               ";PeakDetector.Mode=0;GigE.PacketSize=16384;GigE.Buffers=32;AcquisitionFrameRate=" +
                               std::to_string(rate);
    for (auto _ : state) {
        const std::string folder = tmpfsFolder();
        const Run run = runTool({"record", camera, "--frames", std::to_string(frames), folder + "/rec.pgm"}, folder);
        std::filesystem::remove_all(folder);
        report(state, run, frames, "recorded ");
        const auto in = run.output.find(" in ");
        state.counters["achieved_per_s"] = in == std::string::npos ? 0 : frames / std::atof(run.output.c_str() + in + 4);
    }
}
BENCHMARK(BM_Record)->Arg(200)->Arg(400)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Scan(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    const int frames = 5 * rate;
    const std::string camera = std::string("gige:") + kAddress + ";Window.W=" + std::to_string(kWidth) +
                               ";Window.H=" + std::to_string(kProfileHeight) +
                               ";PeakDetector.Mode=2;PeakDetector.NrOfPeaks=2;GigE.PacketSize=16384;"
                               "GigE.Buffers=64;AcquisitionFrameRate=" +
                               std::to_string(rate);
    for (auto _ : state) {
        const std::string folder = tmpfsFolder();
        const Run run = runTool({"scan", camera, "--frames", std::to_string(frames), "--out", folder}, folder);
        std::filesystem::remove_all(folder);
        report(state, run, frames, "scanned ");
        state.counters["achieved_per_s"] = numberAfter(run.output, "achieved:    ");
    }
}
BENCHMARK(BM_Scan)->Arg(500)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // First: --help and bad flags end here, before a camera process exists.
    benchmark::Initialize(&argc, argv);
    const std::string problem = gvcam::isolateNetwork(1);
    if (!problem.empty()) {
        std::fprintf(stderr, "bench_tool_rates: no isolated network (%s); nothing measured\n", problem.c_str());
        return 0;
    }
    gvcam::Options options;
    options.address = kAddress;
    options.model = gvcam::Model::RX73;
    options.sensorHeight = kImageHeight;
    options.frameRate = 100;
    options.fixedFrame = true;
    const pid_t cameraProcess = startCameraProcess(options);
    if (cameraProcess < 0) {
        std::fprintf(stderr, "bench_tool_rates: the test camera did not start\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    stopCameraProcess(cameraProcess);
    return 0;
}
