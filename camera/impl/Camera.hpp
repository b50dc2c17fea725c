// The object behind every camera handle: one frame grabber, one peak finder
// and the frames decoded last. Calls on one camera must not overlap; only the
// reference count (RefCount) changes atomically.
#ifndef VM3DCAM_IMPL_CAMERA_HPP
#define VM3DCAM_IMPL_CAMERA_HPP

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../Export.hpp"
#include "../FrameGrabber.hpp"
#include "../VlmPeakFinder.hpp"
#include "tev3d/Frame.hpp"
#include "tev3d/RefCount.hpp"
#include "tev3d_vlmpeakfinder.h"
#include "vm3dcam.h"

class GigeFrameGrabber;

namespace vm3dcam {
namespace impl {

// Model designations searched for in "CameraName", in this order.
extern VM3DCAM_CXX_API const char* substringrx71;
extern VM3DCAM_CXX_API const char* substringrx72;
extern VM3DCAM_CXX_API const char* substringrx73;

// Reads an integer feature: the read's result, the value through the pointer.
using IntFeatureReader = std::function<int(const char* name, int* value)>;

// The peak-finder configuration that a camera of model camType on interface
// iface gets from its features; read failures propagate.
tev3d_vlm_camera_config deriveVMConfig(int camType, int iface, const IntFeatureReader& read);

// True for a feature whose writing changes the frame layout or how it is
// read: a name that begins with "Window.X", "Window.Y", "Window.W",
// "Window.H", "Window.Max", "DataResolution", "EnStatusLine",
// "PeakDetector.Mode", "PeakDetector.NrOfPeaks" or "PeakDetector.DataFormat3D".
bool isSyncFeature(const char* name) noexcept;

class Camera : public tev3d::RefCount {
public:
    // GigE Vision camera; parameters must not be null.
    explicit Camera(const char* parameters);
    // Plays back a recording as RX71 data in mode 1 at 8 bits; file must not
    // be null.
    Camera(int width, int height, const char* file);
    // Camera behind a Camera Link frame grabber; null parameters count as empty.
    Camera(FG_Type type, int board, int channel, const char* parameters);
    // Camera on a numbered port; null parameters count as empty.
    Camera(int port, const char* parameters);
    ~Camera() override;

    int type() const noexcept { return _camType; }
    int interface() const noexcept { return _interface; }
    int getVMLibPort() const noexcept { return _port; }

    // Acquisition and decoding.
    void grab();
    void freeze();
    void wait(int timeout);
    tev3d_frame rawFrame(bool current);
    tev3d_frame frame(bool current);
    void profile(float* buffer, int length, bool current, int peak);
    void width(float* buffer, int length, bool current, int peak);
    void quality(float* buffer, int length, bool current, int peak);
    void linescan(short* buffer, int length, bool current, int peak);
    int profileLength() const;
    int lostCount();

    // Features and configuration.
    int getCameraPropertyS(const char* name, char* buffer, int size) const;
    int getCameraPropertyI(const char* name, int* value) const;
    int getCameraPropertyF(const char* name, float* value) const;
    int setCameraPropertyS(const char* name, const char* value);
    int setCameraPropertyI(const char* name, int value);
    int setCameraPropertyF(const char* name, float value);
    void showWindow(GIGE_Win window);
    // The same for a window number from a C caller, which may lie outside
    // GIGE_Win and so must not be held in one.
    void showWindow(int window);
    void saveConfigFile(const char* file);
    void syncConfig();
    int getCamType() const;
    void readBasicCamConfig();
    tev3d_vlm_camera_config getVMConfig() const;

    // Read-only views for tests and diagnostics.
    const tev3d::VlmPeakFinder& peakFinder() const noexcept { return *_peakFinder; }
    const tev3d::Frame* currentRawFrame() const noexcept { return _currRawFrame.get(); }
    const tev3d::Frame* currentFrame() const noexcept { return _currFrame.get(); }
    bool currentFrameValid() const noexcept { return _currFrameValid; }
    bool has2D() const noexcept { return _has2D; }

private:
    void takeFrame();
    void decodeSubframe();
    // Steps shared by the profile family before the result is decoded.
    void prepareResult(bool current);
    // Callback, parameter string, peak finder and grabber of the Camera Link
    // and port cameras.
    void finishPortCamera(const char* parameters);
    void replacePeakFinder(const tev3d_vlm_camera_config& config);
    // Runs the configuration callback of the camera's frame-grabber type and
    // returns the text it wrote.
    std::string configFromCallback() const;
    GigeFrameGrabber& gige() const;
    void requireName(const char* name) const;

    std::map<FG_Type, std::vector<std::vector<int32_t>>> _portMap;
    int32_t _port = 0;
    int32_t _board = 0;
    int32_t _channel = 0;
    FG_Type _fgType = FG_FILE;
    int32_t _camType = 0;
    int32_t _interface = 0;
    // Declared in this order so that a failing constructor destroys the
    // current frames first, then the peak finder, then the grabber.
    std::unique_ptr<tev3d::FrameGrabber> _fg;
    std::unique_ptr<tev3d::VlmPeakFinder> _peakFinder;
    std::unique_ptr<tev3d::Frame> _currRawFrame;
    std::unique_ptr<tev3d::Frame> _currFrame;
    bool _currFrameValid = false;
    int32_t _roiWidth = 0;
    int32_t _roiHeight = 0;
    bool _has2D = false;
};

}  // namespace impl
}  // namespace vm3dcam

#endif
