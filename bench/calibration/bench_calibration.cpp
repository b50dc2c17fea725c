// The calibration through its C interface, on the simulated camera's
// optics with 0.03 px of noise per point and six poses of the sawtooth
// across 64 mm:
//   BM_Accuracy   the accuracy figures (counters, in micrometres unless named
//                 otherwise; ppm of the covered range), measured as the
//                 accuracy test measures them
//   BM_Fit        one fit of six poses of 2048 points
//   BM_Map        mapping: a 2048-point profile per call, and 1 M points
#include <benchmark/benchmark.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "calibration_sim.hpp"
#include "vm3dcal.h"

namespace {

struct Poses {
    std::vector<std::vector<float>> profiles;
    std::vector<const float*> pointers;
    vm3dcal_window window;
};

const Poses& poses() {
    static const Poses p = [] {
        Poses out;
        calsim::Camera camera(calsim::cameraName(""));
        for (double h : calsim::poseHeights()) {
            camera.setStage(h);
            out.profiles.push_back(camera.profile());
        }
        for (const auto& profile : out.profiles) out.pointers.push_back(profile.data());
        out.window = camera.window();
        return out;
    }();
    return p;
}

vm3dcal_calibration fitted() {
    const Poses& p = poses();
    vm3dcal_calibration c = nullptr;
    vm3dcal_error err;
    if (vm3dcal_calibration_fit(calsim::kPitch, calsim::kDepth, static_cast<int>(p.pointers.size()),
                                calsim::poseHeights().data(), p.pointers.data(), 2048, &p.window, &c, &err))
        throw std::runtime_error(err.message);
    return c;
}

void BM_Accuracy(benchmark::State& state) {
    vm3dcal_calibration c = fitted();
    calsim::Figures f;
    for (auto _ : state) f = calsim::measure(c);
    vm3dcal_report r;
    vm3dcal_calibration_get_report(c, &r, nullptr);
    const double range = r.z_max - r.z_min;
    state.counters["fit_rms_px"] = r.rms_px;
    state.counters["fit_max_px"] = r.max_px;
    state.counters["fit_rms_um"] = 1000 * r.rms_mm;
    state.counters["plane_rms_um"] = 1000 * f.planeRms;
    state.counters["plane_max_um"] = 1000 * f.planeMax;
    // Parts per million of the covered range: the limits are 200 and 500.
    state.counters["plane_rms_ppm"] = 1e6 * f.planeRms / range;
    state.counters["plane_max_ppm"] = 1e6 * f.planeMax / range;
    state.counters["cyl_radius_um"] = 1000 * f.cylinderRadius;
    state.counters["cyl_axis_x_um"] = 1000 * f.cylinderX;
    state.counters["cyl_axis_z_um"] = 1000 * f.cylinderZ;
    state.counters["step_worst_um"] = 1000 * f.stepWorst;
    state.counters["line_rms_mm"] = f.line.rms;
    state.counters["line_max_mm"] = f.line.max;
    state.counters["line_max_%range"] = 100 * f.line.max / range;
    vm3dcal_calibration_release(c, nullptr);
}
BENCHMARK(BM_Accuracy)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Fit(benchmark::State& state) {
    poses();
    for (auto _ : state) {
        vm3dcal_calibration c = fitted();
        vm3dcal_calibration_release(c, nullptr);
    }
}
BENCHMARK(BM_Fit)->Unit(benchmark::kMillisecond);

void BM_Map(benchmark::State& state) {
    vm3dcal_calibration c = fitted();
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<float> positions(n), x(n), z(n);
    const std::vector<float>& profile = poses().profiles[2];
    for (size_t i = 0; i < n; ++i) positions[i] = profile[i % profile.size()];
    for (auto _ : state) {
        vm3dcal_calibration_map_profile(c, 0, n, positions.data(), x.data(), z.data(), nullptr);
        benchmark::DoNotOptimize(x.data());
        benchmark::DoNotOptimize(z.data());
        benchmark::ClobberMemory();
    }
    state.counters["points/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(n), benchmark::Counter::kIsRate);
    vm3dcal_calibration_release(c, nullptr);
}
BENCHMARK(BM_Map)->Arg(2048)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
