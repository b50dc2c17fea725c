// The simulated camera's scene and frames: what shapes a frame, the peak
// data of every profile point, rendering through the public frame functions,
// and the record of recent frames behind acqtest_sim_truth.
#ifndef ACQUIRE_GIGE_SIM_SCENE_HPP
#define ACQUIRE_GIGE_SIM_SCENE_HPP

#include <cstdint>
#include <vector>

#include "SimOptics.hpp"
#include "tev3d_acquire.h"

namespace acquire::gige::sim {

enum class Model { RX71, RX72, RX73 };

// Everything a frame depends on, copied when the frame is made.
struct Shape {
    Model model = Model::RX73;
    int mode = 1;
    int width = 1;       // "Window.W"
    int height = 1;      // "Window.H"
    int resolution = 0;  // "DataResolution" as the camera numbers it
    int peaks = 1;       // RX73 "PeakDetector.NrOfPeaks"
    int format = 0;      // RX73 "PeakDetector.DataFormat3D"
    float exposure = 1000.0f;
    int sceneLength = 200;
    // A scene in millimetres seen through optics, and where the window lies
    // on the sensor; the built-in scene fills any window alike.
    Optics optics;
    int windowX = 0, windowY = 0;
    int sensorWidth = 0, sensorHeight = 0;

    int bits() const;
    int dataType() const { return bits() == 8 ? TEV3D_DATA_TYPE_8BIT : TEV3D_DATA_TYPE_16BIT; }
    // Peaks the frame carries: RX73 1 or 2, else 1; 0 in mode 0.
    int peaksInFrame() const;
    // Profile points: lines for RX71, columns for RX72 and RX73.
    int points() const { return model == Model::RX71 ? height : width; }
    int frameWidth() const;
    int frameHeight() const;
    // Lines (RX71: columns) of the grey image; 0 in mode 2.
    int greySize() const;
    // First peak-data line (RX71: column).
    int firstPeakLine() const;
    // The sensor along the profile and along the positions.
    Sensor sensor() const;
};

// The peak data of one profile point as the camera encodes it.
struct PeakSample {
    uint16_t position = 0;  // v, position = v / 64
    int width = 0;          // field value (RX71: steps of 0.25)
    int quality = 0;        // field value
    int linescan = 0;       // RX73 line-scan pixel
};

// Peak `peak` (0 or 1) of every profile point of frame `number`.
std::vector<PeakSample> peakSamples(const Shape& shape, uint64_t number, int peak);

// A new frame (one reference for the caller) showing frame `number`;
// throws Failure when libacquire cannot make it.
tev3d_frame renderFrame(const Shape& shape, uint64_t number);

// What acqtest_sim_truth needs of a recent frame; false for an unknown one.
bool lookupFrame(tev3d_frame frame, Shape& shape, uint64_t& number);

}  // namespace acquire::gige::sim

#endif
