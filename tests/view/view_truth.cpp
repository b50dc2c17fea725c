// Prints what a simulated camera encodes into its frames, as JSON, for the
// browser test: view_truth "sim:..." PEAKS [CALIBRATION] ->
// {"points":N,"peaks":[[position,...],...]}, with "x" and "z" of each peak
// in mm (null where none) through a calibration of the camera's window.
// view_truth --calibrate FILE fits the sawtooth camera of the accuracy work
// and saves the calibration. With Sim.SceneLength=1, or a scene in mm without
// noise, every frame shows the same profile, so the first frame's values hold
// for whatever frame the page shows.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "acqsim_testing.h"
#include "calibration_sim.hpp"
#include "tev3d_acquire.h"
#include "vm3dcal.h"

namespace {

int calibrate(const char* path) {
    try {
        calsim::Camera camera(calsim::cameraName(""));
        vm3dcal_calibration c = calsim::calibrate(camera, calsim::poseHeights(), calsim::kPitch, calsim::kDepth);
        vm3dcal_error err;
        const int rc = vm3dcal_calibration_save(c, path, &err);
        vm3dcal_calibration_release(c, nullptr);
        if (rc != VM3DCAL_OK) throw std::runtime_error(err.message);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}

void printArray(const char* name, const std::vector<std::vector<float>>& arrays) {
    std::printf(",\"%s\":[", name);
    for (size_t p = 0; p < arrays.size(); ++p) {
        std::printf("%s[", p ? "," : "");
        for (size_t i = 0; i < arrays[p].size(); ++i) {
            const float v = arrays[p][i];
            if (std::isfinite(v))
                std::printf("%s%.9g", i ? "," : "", v);
            else
                std::printf("%snull", i ? "," : "");
        }
        std::printf("]");
    }
    std::printf("]");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--calibrate") == 0) return calibrate(argv[2]);
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: view_truth SIM-PARAMETERS PEAKS [CALIBRATION] | view_truth --calibrate FILE\n");
        return 2;
    }
    const int peaks = argv[2][0] == '2' ? 2 : 1;
    vm3dcal_calibration calibration = nullptr;
    vm3dcal_error calErr;
    if (argc == 4 && vm3dcal_calibration_load(argv[3], &calibration, &calErr) != VM3DCAL_OK) {
        std::fprintf(stderr, "%s\n", calErr.message);
        return 1;
    }
    tev3d_frame_grabber grabber = nullptr;
    tev3d_error err{-1, {}};
    if (tev3d_frame_grabber_new_from_file("gige.fgd", argv[1], &grabber, &err) < 0) {
        std::fprintf(stderr, "%s\n", err.message);
        return 1;
    }
    tev3d_frame frame = nullptr;
    if (tev3d_frame_grabber_grab(grabber, &err) < 0 || tev3d_frame_grabber_wait(grabber, 5000, &err) < 0 ||
        tev3d_frame_grabber_get_frame(grabber, &frame, &err) < 0) {
        std::fprintf(stderr, "%s\n", err.message);
        return 1;
    }
    std::vector<std::vector<float>> positions, xs, zs;
    int points = 0;
    for (int p = 0; p < peaks; ++p) {
        std::vector<float> position(8192), quality(8192);
        points = acqtest_sim_truth(frame, p, position.data(), nullptr, quality.data(), nullptr, 8192);
        position.resize(static_cast<size_t>(std::max(0, points)));
        for (size_t i = 0; i < position.size(); ++i)
            if (!(quality[i] > 0)) position[i] = 0.0f;
        positions.push_back(position);
        if (!calibration) continue;
        std::vector<float> x(position.size()), z(position.size());
        vm3dcal_calibration_map_profile(calibration, 0, position.size(), position.data(), x.data(), z.data(), nullptr);
        xs.push_back(x);
        zs.push_back(z);
    }
    std::printf("{\"points\":%d", points);
    printArray("peaks", positions);
    if (calibration) {
        printArray("x", xs);
        printArray("z", zs);
    }
    std::printf("}\n");
    vm3dcal_calibration_release(calibration, nullptr);
    tev3d_frame_release(frame, nullptr);
    tev3d_frame_grabber_freeze(grabber, nullptr);
    tev3d_frame_grabber_release(grabber);
    return 0;
}
