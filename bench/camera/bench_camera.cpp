// Profiles per second of vm3dcam_camera_get_profile on a simulated 2048-column
// RX73 in mode 1, beside the peak finder alone on the same frame: the camera
// layer (taking the present frame, refreshing the grey image) should add little.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "tev3d_vlmpeakfinder.h"
#include "vm3dcam.h"

namespace {

constexpr int kColumns = 2048;
constexpr int kLines = 64; // 59 grey lines and one peak of 5 lines
const char* const kParameters =
    "sim:CameraName=RX73 bench;Window.W=2048;Window.H=64;PeakDetector.Mode=1;"
    "PeakDetector.NrOfPeaks=1;PeakDetector.DataFormat3D=0;DataResolution=0;"
    "AcquisitionFrameRate=5000";

// A grabbing camera with one frame presented; null (and the state marked)
// when the camera cannot be opened.
vm3dcam_camera openCamera(benchmark::State& state) {
    vm3dcam_camera cam = nullptr;
    vm3dcam_error err{};
    if (vm3dcam_camera_new_gige(kParameters, &cam, &err) != 0) {
        state.SkipWithError(err.error.message);
        return nullptr;
    }
    if (vm3dcam_camera_grab(cam, &err) != 0 || vm3dcam_camera_wait(cam, 2000, &err) != 0) {
        state.SkipWithError(err.error.message);
        vm3dcam_camera_release(cam, nullptr);
        return nullptr;
    }
    return cam;
}

void closeCamera(vm3dcam_camera cam) {
    vm3dcam_camera_freeze(cam, nullptr);
    vm3dcam_camera_release(cam, nullptr);
}

void setRate(benchmark::State& state) {
    state.counters["frames_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// current 0: every call takes the grabber's present frame and refreshes the
// grey image first; current 1 decodes the frame the camera already holds.
void BM_CameraGetProfile(benchmark::State& state) {
    vm3dcam_camera cam = openCamera(state);
    if (cam == nullptr) return;
    const int current = static_cast<int>(state.range(0));
    std::vector<float> profile(kColumns);
    vm3dcam_error err{};
    if (current != 0) vm3dcam_camera_get_profile(cam, profile.data(), kColumns, 0, 0, &err);
    for (auto _ : state) {
        if (vm3dcam_camera_get_profile(cam, profile.data(), kColumns, current, 0, &err) != 0) {
            state.SkipWithError(err.error.message);
            break;
        }
        benchmark::DoNotOptimize(profile.data());
        benchmark::ClobberMemory();
    }
    setRate(state);
    closeCamera(cam);
}
BENCHMARK(BM_CameraGetProfile)->ArgName("current")->Arg(0)->Arg(1);

struct Decoder {
    tev3d_frame frame = nullptr;
    tev3d_vlm_peak_finder finder = nullptr;
};

// The camera's own raw frame and a peak finder with the configuration the
// camera derives from these features.
bool openDecoder(benchmark::State& state, vm3dcam_camera cam, Decoder& d) {
    vm3dcam_error err{};
    if (vm3dcam_camera_get_raw_frame(cam, 0, &d.frame, &err) != 0) {
        state.SkipWithError(err.error.message);
        return false;
    }
    const tev3d_vlm_camera_config config{VM3DCAM_RX73, 1, 0, 0, kColumns, kLines - 5, 0};
    tev3d_error perr{-1, ""};
    if (tev3d_vlm_peak_finder_new_with_parameters(&config, &d.finder, &perr) < 0) {
        state.SkipWithError(perr.message);
        tev3d_frame_release(d.frame, nullptr);
        return false;
    }
    return true;
}

void closeDecoder(Decoder& d) {
    tev3d_vlm_peak_finder_release(d.finder);
    tev3d_frame_release(d.frame, nullptr);
}

void BM_PeakFinderGetProfile(benchmark::State& state) {
    vm3dcam_camera cam = openCamera(state);
    if (cam == nullptr) return;
    Decoder d;
    if (openDecoder(state, cam, d)) {
        std::vector<float> profile(kColumns);
        tev3d_error err{-1, ""};
        for (auto _ : state) {
            if (tev3d_vlm_peak_finder_get_profile(d.finder, d.frame, 0, profile.data(), kColumns, 0,
                                                  &err) < 0) {
                state.SkipWithError(err.message);
                break;
            }
            benchmark::DoNotOptimize(profile.data());
            benchmark::ClobberMemory();
        }
        setRate(state);
        closeDecoder(d);
    }
    closeCamera(cam);
}
BENCHMARK(BM_PeakFinderGetProfile);

// The peak finder doing what the camera does per call in mode 1: cut the grey
// image, then decode the profile.
void BM_PeakFinderSubframeAndProfile(benchmark::State& state) {
    vm3dcam_camera cam = openCamera(state);
    if (cam == nullptr) return;
    Decoder d;
    if (openDecoder(state, cam, d)) {
        std::vector<float> profile(kColumns);
        tev3d_error err{-1, ""};
        for (auto _ : state) {
            tev3d_frame grey = nullptr;
            if (tev3d_vlm_peak_finder_get_subframe(d.finder, d.frame, 0, &grey, &err) < 0 ||
                tev3d_vlm_peak_finder_get_profile(d.finder, d.frame, 0, profile.data(), kColumns, 0,
                                                  &err) < 0) {
                state.SkipWithError(err.message);
                break;
            }
            tev3d_frame_release(grey, nullptr);
            benchmark::DoNotOptimize(profile.data());
            benchmark::ClobberMemory();
        }
        setRate(state);
        closeDecoder(d);
    }
    closeCamera(cam);
}
BENCHMARK(BM_PeakFinderSubframeAndProfile);

// The camera's profile call and the peak finder's alone on the same frame,
// alternating in batches within each iteration, so that a busy machine slows
// both alike; "ratio" is camera time over peak-finder time (goal: 1.2 at most).
// current 0 takes the grabber's present frame on every call, as an
// application polling its camera does; the grey image of that frame is cut
// once.
void BM_CameraOverPeakFinder(benchmark::State& state) {
    vm3dcam_camera cam = openCamera(state);
    if (cam == nullptr) return;
    Decoder d;
    if (openDecoder(state, cam, d)) {
        const int current = static_cast<int>(state.range(0));
        constexpr int kBatch = 8;
        std::vector<float> profile(kColumns);
        vm3dcam_error err{};
        tev3d_error perr{-1, ""};
        double cameraSeconds = 0, finderSeconds = 0;
        bool failed = vm3dcam_camera_get_profile(cam, profile.data(), kColumns, 0, 0, &err) != 0;
        for (auto _ : state) {
            if (failed) break;
            auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < kBatch; ++i) {
                failed |= vm3dcam_camera_get_profile(cam, profile.data(), kColumns, current, 0, &err) != 0;
                benchmark::ClobberMemory();
            }
            auto middle = std::chrono::steady_clock::now();
            for (int i = 0; i < kBatch; ++i) {
                failed |= tev3d_vlm_peak_finder_get_profile(d.finder, d.frame, 0, profile.data(),
                                                            kColumns, 0, &perr) < 0;
                benchmark::ClobberMemory();
            }
            auto end = std::chrono::steady_clock::now();
            cameraSeconds += std::chrono::duration<double>(middle - start).count();
            finderSeconds += std::chrono::duration<double>(end - middle).count();
        }
        if (failed) state.SkipWithError("a profile call failed");
        const double calls = static_cast<double>(state.iterations()) * kBatch;
        if (calls > 0 && finderSeconds > 0) {
            state.counters["camera_ns"] = cameraSeconds / calls * 1e9;
            state.counters["peak_finder_ns"] = finderSeconds / calls * 1e9;
            state.counters["ratio"] = cameraSeconds / finderSeconds;
        }
        closeDecoder(d);
    }
    closeCamera(cam);
}
BENCHMARK(BM_CameraOverPeakFinder)->ArgName("current")->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();
