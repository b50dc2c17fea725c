// vm3dcam_camera_get_profile per call on a simulated RX73 of 64 and 2048
// columns: the figure a Python call of cam.profile(out=buf) on the same
// camera is measured against (profile_overhead.py).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "vm3dcam.h"

namespace {

// Keep in step with profile_overhead.py.
std::string parameters(int columns) {
    return "sim:CameraName=RX73 bench;Window.W=" + std::to_string(columns) +
           ";Window.H=64;PeakDetector.Mode=1;PeakDetector.NrOfPeaks=1;AcquisitionFrameRate=5000";
}

// Arguments: columns, current (0: take the present frame on every call).
void BM_GetProfile(benchmark::State& state) {
    const int columns = static_cast<int>(state.range(0));
    const int current = static_cast<int>(state.range(1));
    vm3dcam_camera cam = nullptr;
    vm3dcam_error err{};
    if (vm3dcam_camera_new_gige(parameters(columns).c_str(), &cam, &err) != 0) {
        state.SkipWithError(err.error.message);
        return;
    }
    std::vector<float> profile(static_cast<size_t>(columns));
    if (vm3dcam_camera_grab(cam, &err) != 0 || vm3dcam_camera_wait(cam, 2000, &err) != 0 ||
        vm3dcam_camera_get_profile(cam, profile.data(), columns, 0, 0, &err) != 0) {
        state.SkipWithError(err.error.message);
    } else {
        for (auto _ : state) {
            if (vm3dcam_camera_get_profile(cam, profile.data(), columns, current, 0, &err) != 0) {
                state.SkipWithError(err.error.message);
                break;
            }
            benchmark::DoNotOptimize(profile.data());
            benchmark::ClobberMemory();
        }
    }
    vm3dcam_camera_freeze(cam, nullptr);
    vm3dcam_camera_release(cam, nullptr);
}
BENCHMARK(BM_GetProfile)->ArgNames({"columns", "current"})->ArgsProduct({{64, 2048}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
