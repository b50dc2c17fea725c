// Test support: a GigE Vision camera on a loopback address, served by
// Aravis's fake GigE Vision camera with a GenICam description of our own
// per model (the simulated camera's features, types, ranges and locks) and
// frames rendered by the simulator from the same scene, so that what a
// client decodes can be checked against the scene. Never installed.
//
// Registers the client cannot see shape the frames: after every register
// write the camera answers, the frame geometry, pixel format and payload
// follow the window, mode, resolution and peaks, so that the next read of
// PayloadSize and the next frame agree with what was written.
#ifndef GVCAM_GVCAM_HPP
#define GVCAM_GVCAM_HPP

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tev3d_acquire.h"

namespace gvcam {

enum class Model { RX71, RX72, RX73 };

struct Options {
    std::string address = "127.0.0.1";  // loopback only
    Model model = Model::RX73;
    std::string name;                   // "CameraName"; default "<model> GigE Vision test camera"
    int sensorWidth = 0;                // 0: the model's
    int sensorHeight = 0;               // 0: the model's
    // The window starts as the whole sensor with the grey image only, so
    // that frames are sensorWidth x sensorHeight 8-bit pixels until a
    // client changes the window or the mode.
    bool wholeSensor = false;
    double frameRate = 100.0;           // "AcquisitionFrameRate" at start
    // Packets the camera drops on sending, a fraction 0 .. 1, drawn from a
    // generator seeded with `seed`.
    double lossRatio = 0.0;
    uint32_t seed = 1;
    // Frames per pass over the scene, as "Sim.SceneLength" of the simulator.
    int sceneLength = 200;
    // Render one frame and send it again and again, so that the camera
    // sends as fast as the rate asks (benchmarks). It is rendered again
    // when a client changes what shapes it, and is the camera's frame 0.
    bool fixedFrame = false;
    // The first frame comes this long after the acquisition starts.
    int firstFrameDelayMs = 0;
};

class Camera {
public:
    // Throws std::runtime_error when the camera cannot be served.
    explicit Camera(const Options& options);
    ~Camera();
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    const std::string& address() const;
    // The camera stops answering and sending at once, as if unplugged.
    void vanish();
    // Sends frames of this GigE Vision pixel format whatever the
    // resolution (0: follow "DataResolution" again).
    void forcePixelFormat(uint32_t format);
    // Frames rendered and handed to the network since the camera started.
    uint64_t framesSent() const;

    // The camera's number of a frame a client received from it (0 for its
    // first frame), or -1 for one it does not know. Frames are told apart by
    // their pixels; of two identical ones the later counts.
    int64_t frameNumber(tev3d_frame frame) const;
    // As acqtest_sim_truth: the values behind a received frame, for peak 0
    // or 1; returns the number of profile points, or -1 for an unknown
    // frame or a peak it does not carry.
    int truth(tev3d_frame frame, int peak, float* position, float* width, float* quality, short* linescan,
              int length) const;

    struct State;

private:
    std::unique_ptr<State> _state;
};

// A model's name, sensor and default window height and resolution.
struct ModelDefaults {
    const char* name;
    int sensorWidth, sensorHeight, defaultHeight, defaultResolution;
};
ModelDefaults defaultsOf(Model model);

// The GenICam description the camera serves for a model.
std::string genicamXml(Model model);

// Network isolation of a test program, called first thing in main: a
// network namespace of its own (as root a new one, else a user and network
// namespace), lo up, 127.0.0.2 .. 127.0.0.(1 + extra) added. Returns an
// empty string on success, else why the tests cannot run isolated. Exits
// the process when an interface other than lo shows up.
std::string isolateNetwork(int extraAddresses);

}  // namespace gvcam

#endif
