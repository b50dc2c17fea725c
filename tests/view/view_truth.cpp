// Prints what a simulated camera encodes into its frames, as JSON, for the
// browser test: view_truth "sim:..." -> {"points":N,"peaks":[[position,...],...]}.
// With Sim.SceneLength=1 every frame shows the same scan line, so the first
// frame's values hold for whatever frame the page shows.
#include <cstdio>
#include <vector>

#include "acqsim_testing.h"
#include "tev3d_acquire.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: view_truth SIM-PARAMETERS PEAKS\n");
        return 2;
    }
    const int peaks = argv[2][0] == '2' ? 2 : 1;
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
    std::printf("{\"peaks\":[");
    int points = 0;
    for (int p = 0; p < peaks; ++p) {
        std::vector<float> position(8192), quality(8192);
        points = acqtest_sim_truth(frame, p, position.data(), nullptr, quality.data(), nullptr, 8192);
        std::printf("%s[", p ? "," : "");
        for (int i = 0; i < points; ++i)
            std::printf("%s%.6g", i ? "," : "", quality[static_cast<size_t>(i)] > 0 ? position[static_cast<size_t>(i)] : 0.0f);
        std::printf("]");
    }
    std::printf("],\"points\":%d}\n", points);
    tev3d_frame_release(frame, nullptr);
    tev3d_frame_grabber_freeze(grabber, nullptr);
    tev3d_frame_grabber_release(grabber);
    return 0;
}
