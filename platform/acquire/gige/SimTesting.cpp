// Test support of the simulated camera: the values behind its frames.
#include <algorithm>
#include <climits>
#include <exception>

#include "SimScene.hpp"
#include "acqsim_testing.h"

using namespace acquire::gige::sim;

extern "C" {

// The values are computed again from the recorded shape and frame number through peakSamples; the
// frame's pixels are not decoded here.
ACQUIRE_API int acqtest_sim_truth(tev3d_frame frame, int peak, float* position, float* width,
                                  float* quality, short* linescan, int length) {
    try {
        Shape shape;
        uint64_t number = 0;
        if (!lookupFrame(frame, shape, number)) return -1;
        // Must precede the peak check: mode 0 carries 0 peaks, so any index would give -1 there.
        if (shape.mode == 0) return 0;
        if (peak < 0 || peak >= shape.peaksInFrame()) return -1;
        const std::vector<PeakSample> samples = peakSamples(shape, number, peak);
        // A zero or negative length writes nothing, yet the full point count is still returned.
        const int n = std::min(length, static_cast<int>(samples.size()));
        for (int i = 0; i < n; ++i) {
            const PeakSample& s = samples[static_cast<size_t>(i)];
            // 0.015625 is 1/64, so v = 6400 gives 100.0.
            if (position) position[i] = static_cast<float>(s.position) * 0.015625f;
            if (width)
                width[i] = shape.model == Model::RX71 ? static_cast<float>(s.width) * 0.25f
                                                      : static_cast<float>(s.width);
            if (quality) quality[i] = static_cast<float>(s.quality);
            if (linescan) linescan[i] = static_cast<short>(s.linescan);
        }
        return static_cast<int>(samples.size());
    } catch (...) {
        // No exception may cross the C interface.
        return -1;
    }
}

ACQUIRE_API int acqtest_sim_frame_number(tev3d_frame frame) {
    try {
        Shape shape;
        uint64_t number = 0;
        if (!lookupFrame(frame, shape, number)) return -1;
        // Clamped while still 64 bits wide, so a huge number cannot narrow to a negative one and
        // pass for -1.
        return static_cast<int>(std::min<uint64_t>(number, INT_MAX));
    } catch (...) {
        return -1;
    }
}

}  // extern "C"
