// Receive cost of "gige.fgd" on a GigE Vision camera beside Aravis's own
// API: 2048 x 1088 Mono8 frames over loopback in 16 KiB packets, from a
// test camera that sends one fixed frame at the rate asked. The camera runs
// in a child process, so the process CPU time measured here is the
// receiving side alone (the loop and Aravis's stream thread).
//
// Each rate runs as rounds of two loops on the same camera, the kit's
// (tev3d_frame_grabber_wait and get_frame on "gige.fgd") and one on
// ArvCamera/ArvStream set up the same way (opened by address, 16 buffers, a
// 4 MiB socket buffer, packet socket off); alternating rounds spread the
// noise of a shared machine over both. The Aravis loop reports the kit's CPU
// per frame of the same round over its own (kit_over_aravis), and a summary
// by rate goes to standard error at the end. --rounds=N sets the rounds
// (3). Beside them: a memcpy of the same payload, and the copy into a frame
// the kit makes when callers hold too many frames.
#include <arv.h>
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "acquire_testing.h"
#include "camera_process.hpp"
#include "gvcam.hpp"
#include "tev3d_acquire.h"

namespace {

constexpr int kWidth = 2048, kHeight = 1088;
constexpr int kPacketSize = 16384;
constexpr int kBuffers = 16;
constexpr int kSocketBufferBytes = 4 << 20;
constexpr int kWarmUpFrames = 20;
constexpr double kSeconds = 2.0;  // per loop
constexpr double kGigabitLineRate = 125e6;  // bytes/s
// The test camera's highest rate; it sends as fast as it can there.
constexpr double kTopRate = 10000;
const char* const kAddress = "127.0.0.2";
const char* const kInterface = "127.0.0.1";

pid_t cameraProcess = -1;

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Frames per loop: about kSeconds of the rate; the top rate as 1000 frames/s.
int64_t framesFor(double rate) { return static_cast<int64_t>(std::min(rate, 1000.0) * kSeconds); }

// What one loop measured.
struct Loop {
    int64_t frames = 0;
    int64_t lost = 0;
    double cpu = 0;
    double cpuPerFrame() const { return frames > 0 ? cpu / static_cast<double>(frames) : 0; }
};

void report(benchmark::State& state, const Loop& loop) {
    const double bytes = static_cast<double>(kWidth) * kHeight;
    state.SetItemsProcessed(loop.frames);
    state.SetBytesProcessed(static_cast<int64_t>(static_cast<double>(loop.frames) * bytes));
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(loop.frames), benchmark::Counter::kIsRate);
    state.counters["line_rate_x"] = benchmark::Counter(static_cast<double>(loop.frames) * bytes / kGigabitLineRate,
                                                       benchmark::Counter::kIsRate);
    state.counters["cpu_us_per_frame"] = 1e6 * loop.cpuPerFrame();
    state.counters["lost"] = static_cast<double>(loop.lost);
}

// The kit's CPU per frame by rate and round, for the Aravis loop after it.
std::map<std::pair<double, int>, double> kitCpu;
// CPU per frame of both loops by rate, one entry per round.
struct Round {
    double kit, aravis;
};
std::map<double, std::vector<Round>> rounds;

void BM_Kit(benchmark::State& state, double rate, int round) {
    char settings[160];
    std::snprintf(settings, sizeof settings, "%s;AcquisitionFrameRate=%g;GigE.PacketSize=%d;GigE.Buffers=%d",
                  kAddress, rate, kPacketSize, kBuffers);
    tev3d_frame_grabber grabber = nullptr;
    tev3d_error err{-1, ""};
    if (tev3d_frame_grabber_new_from_file("gige.fgd", settings, &grabber, &err) < 0) {
        state.SkipWithError(err.message);
        return;
    }
    tev3d_frame_grabber_grab(grabber, nullptr);
    // The stream's buffers and the socket fill once; the first frame of an
    // acquisition from this camera often arrives incomplete.
    for (int i = 0; i < kWarmUpFrames; ++i) tev3d_frame_grabber_wait(grabber, 2000, nullptr);
    const int lostBefore = tev3d_frame_grabber_get_lost_frames_counter(grabber, nullptr);
    const double cpuBefore = processCpuSeconds();
    Loop loop;
    for (auto _ : state) {
        err = {-1, ""};
        if (tev3d_frame_grabber_wait(grabber, 2000, &err) < 0) {
            state.SkipWithError(err.message);
            break;
        }
        tev3d_frame frame = nullptr;
        tev3d_frame_grabber_get_frame(grabber, &frame, nullptr);
        tev3d_frame_release(frame, nullptr);
        ++loop.frames;
    }
    loop.cpu = processCpuSeconds() - cpuBefore;
    loop.lost = tev3d_frame_grabber_get_lost_frames_counter(grabber, nullptr) - lostBefore;
    tev3d_frame_grabber_freeze(grabber, nullptr);
    tev3d_frame_grabber_release(grabber);
    report(state, loop);
    kitCpu[{rate, round}] = loop.cpuPerFrame();
}

// Frames between two 16-bit block ids, which skip 0.
int64_t idGap(uint64_t previous, uint64_t current) {
    if (current > previous) return static_cast<int64_t>(current - previous);
    return static_cast<int64_t>(current + 0xFFFF - previous);
}

void BM_Aravis(benchmark::State& state, double rate, int round) {
    GError* error = nullptr;
    GInetAddress* local = g_inet_address_new_from_string(kInterface);
    GInetAddress* remote = g_inet_address_new_from_string(kAddress);
    ArvDevice* device = arv_gv_device_new(local, remote, &error);
    g_object_unref(local);
    g_object_unref(remote);
    ArvCamera* camera = device ? arv_camera_new_with_device(device, &error) : nullptr;
    if (device) g_object_unref(device);
    if (!camera) {
        state.SkipWithError(error ? error->message : "no camera");
        g_clear_error(&error);
        return;
    }
    arv_camera_set_float(camera, "AcquisitionFrameRate", rate, &error);
    if (!error) arv_camera_gv_set_packet_size(camera, kPacketSize, &error);
    if (!error) arv_camera_gv_set_stream_options(camera, ARV_GV_STREAM_OPTION_PACKET_SOCKET_DISABLED);
    const size_t payload = error ? 0 : arv_camera_get_payload(camera, &error);
    ArvStream* stream = error ? nullptr : arv_camera_create_stream(camera, nullptr, nullptr, &error);
    if (stream) {
        g_object_set(stream, "socket-buffer", ARV_GV_STREAM_SOCKET_BUFFER_FIXED, "socket-buffer-size",
                     kSocketBufferBytes, nullptr);
        for (int i = 0; i < kBuffers; ++i) arv_stream_push_buffer(stream, arv_buffer_new(payload, nullptr));
        arv_camera_start_acquisition(camera, &error);
    }
    if (error || !stream) {
        state.SkipWithError(error ? error->message : "no stream");
        g_clear_error(&error);
        if (stream) g_object_unref(stream);
        g_object_unref(camera);
        return;
    }
    // Lost frames as the kit counts them: incomplete buffers and the gaps
    // between the ids of complete ones.
    uint64_t lastId = 0;
    Loop loop;
    auto next = [&](bool counting) {
        for (;;) {
            ArvBuffer* buffer = arv_stream_timeout_pop_buffer(stream, 2000000);
            if (!buffer) return false;
            const bool complete = arv_buffer_get_status(buffer) == ARV_BUFFER_STATUS_SUCCESS;
            const uint64_t id = arv_buffer_get_frame_id(buffer);
            arv_stream_push_buffer(stream, buffer);
            if (!complete) {
                if (counting) ++loop.lost;
                continue;
            }
            if (counting && lastId != 0) loop.lost += idGap(lastId, id) - 1;
            lastId = id;
            return true;
        }
    };
    for (int i = 0; i < kWarmUpFrames; ++i) next(false);
    const double cpuBefore = processCpuSeconds();
    for (auto _ : state) {
        if (!next(true)) {
            state.SkipWithError("no frame within 2 s");
            break;
        }
        ++loop.frames;
    }
    loop.cpu = processCpuSeconds() - cpuBefore;
    arv_camera_stop_acquisition(camera, nullptr);
    g_object_unref(stream);
    g_object_unref(camera);
    report(state, loop);
    const auto kit = kitCpu.find({rate, round});
    if (kit != kitCpu.end() && loop.cpuPerFrame() > 0) {
        state.counters["kit_over_aravis"] = kit->second / loop.cpuPerFrame();
        rounds[rate].push_back(Round{kit->second, loop.cpuPerFrame()});
    }
}

// What the transport does with a complete buffer when callers hold too
// many frames: the payload copied row by row into a frame of the leader's
// size, a frame it handed out before and nobody holds any more (argument
// 1), or a new one (0).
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

std::string rateName(double rate) { return rate >= kTopRate ? "top" : std::to_string(static_cast<int>(rate)); }

// Kit and Aravis loops, round by round: at 60 frames/s (just above the
// 1 Gbit/s line rate in these frames), at rates that only loopback carries,
// and at the camera's highest.
void registerLoops(int rounds) {
    const double rates[] = {60, 400, 800, 1200, kTopRate};
    for (double rate : rates) {
        for (int round = 1; round <= rounds; ++round) {
            const std::string suffix = "/rate:" + rateName(rate) + "/round:" + std::to_string(round);
            for (auto* loop : {&BM_Kit, &BM_Aravis}) {
                const char* name = loop == &BM_Kit ? "BM_Receive/kit" : "BM_Receive/aravis";
                benchmark::RegisterBenchmark((name + suffix).c_str(), loop, rate, round)
                    ->Iterations(framesFor(rate))
                    ->Unit(benchmark::kMicrosecond)
                    ->UseRealTime();
            }
        }
    }
}

// Per rate: the mean CPU per frame of each loop over all rounds, their
// ratio, and the ratio of each round, sorted.
void printRatios() {
    if (rounds.empty()) return;
    std::fprintf(stderr, "\nCPU per frame, kit / Aravis over all rounds, and kit over Aravis per round:\n");
    for (const auto& [rate, list] : rounds) {
        double kit = 0, aravis = 0;
        std::vector<double> ratios;
        for (const Round& r : list) {
            kit += r.kit / static_cast<double>(list.size());
            aravis += r.aravis / static_cast<double>(list.size());
            ratios.push_back(r.kit / r.aravis);
        }
        std::sort(ratios.begin(), ratios.end());
        std::fprintf(stderr, "  rate %-5s %4.0f / %4.0f us = %.3f  (", rateName(rate).c_str(), 1e6 * kit, 1e6 * aravis,
                     kit / aravis);
        for (size_t i = 0; i < ratios.size(); ++i) std::fprintf(stderr, "%s%.3f", i ? " " : "", ratios[i]);
        std::fprintf(stderr, ")\n");
    }
}

// Takes --rounds=N out of the arguments.
int takeRounds(int& argc, char** argv) {
    int rounds = 3;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0)
            rounds = std::max(1, std::atoi(argv[i] + 9));
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    return rounds;
}

}  // namespace

int main(int argc, char** argv) {
    // First: --help and bad flags end here, before a camera process exists.
    benchmark::Initialize(&argc, argv);
    const std::string problem = gvcam::isolateNetwork(1);
    if (!problem.empty()) {
        std::fprintf(stderr, "bench_gige_receive: no isolated network (%s); nothing measured\n", problem.c_str());
        return 0;
    }
    const int rounds = takeRounds(argc, argv);
    gvcam::Options options;
    options.address = kAddress;
    options.model = gvcam::Model::RX73;
    options.sensorWidth = kWidth;
    options.sensorHeight = kHeight;
    options.wholeSensor = true;
    options.frameRate = kTopRate;
    options.fixedFrame = true;
    cameraProcess = startCameraProcess(options);
    if (cameraProcess < 0) {
        std::fprintf(stderr, "bench_gige_receive: the test camera did not start\n");
        return 1;
    }
    registerLoops(rounds);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printRatios();
    stopCameraProcess(cameraProcess);
    return 0;
}
