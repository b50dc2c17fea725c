#include "Camera.hpp"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "../GigeFrameGrabber.hpp"
#include "../RecordCall.hpp"
#include "../Tables.hpp"
#include "../vm3DCom.hpp"
#include "tev3d/Error.hpp"

namespace vm3dcam {
namespace impl {

const char* substringrx71 = "RX71";
const char* substringrx72 = "RX72";
const char* substringrx73 = "RX73";

namespace {

constexpr int kCameraError = VM3DCAM_ERR_CAMERA;
// The longest camera name read; real ones are far shorter.
constexpr size_t kCameraNameBytes = 4096;

// Features whose writing changes the frame layout or the way it is read: the
// window and every feature the peak-finder configuration is derived from. A
// name that begins with one of them matches too.
const char* const kSyncFeatures[] = {"Window.X",          "Window.Y",
                                     "Window.W",          "Window.H",
                                     "Window.Max",        "DataResolution",
                                     "EnStatusLine",      "PeakDetector.Mode",
                                     "PeakDetector.NrOfPeaks", "PeakDetector.DataFormat3D"};

// Null texts are refused before a std::string is built from them; the C
// interface reports this as an unknown error.
std::string requiredText(const char* text, const char* what) {
    if (!text) throw std::invalid_argument(what);
    return std::string(text);
}

// Reads an integer feature whose negative result is an error of its own.
int readChecked(const IntFeatureReader& read, const char* name, const char* message) {
    int value = 0;
    int result = read(name, &value);
    if (result < 0) throw tev3d::Error(kCameraError, message, result);
    return value;
}

// Takes the peak-data lines off a height read from the camera; saturates so
// that an absurd reading cannot overflow (the peak finder refuses the result).
int32_t withoutLines(int32_t height, int32_t lines) {
    return height < INT32_MIN + lines ? INT32_MIN : height - lines;
}

}  // namespace

tev3d_vlm_camera_config deriveVMConfig(int camType, int iface, const IntFeatureReader& read) {
    tev3d_vlm_camera_config config{};
    if (camType < 0 || camType > 2) throw tev3d::Error(kCameraError, "Unsupported camera %i", camType);
    config.camera_model = camType;

    int mode = readChecked(read, "PeakDetector.Mode", "Error %i reading mode");
    if (mode < 0 || mode > 2) throw tev3d::Error(kCameraError, "Unknown camera mode %i", mode);
    config.mode = mode;

    int resolution = readChecked(read, "DataResolution", "Error %i reading data resolution");
    if (resolution < 0 || resolution > 2) {
        throw tev3d::Error(kCameraError, "Unknown data resolution %i", resolution);
    }
    // An RX71 numbers its resolutions in reverse order.
    config.data_resolution = camType == VM3DCAM_RX71 ? 2 - resolution : resolution;

    config.status_line = readChecked(read, "EnStatusLine", "Error %i reading status line");
    config.roi_width = readChecked(read, "Window.W", "Error %i reading roi width");
    config.roi_height = readChecked(read, "Window.H", "Error %i reading roi height");
    config.data_format_3d = 0;

    if (camType == VM3DCAM_RX73) {
        if (mode == 1) {
            int peaks = readChecked(read, "PeakDetector.NrOfPeaks", "Error %i reading number of peaks");
            // Five peak-data lines follow the grey image per peak.
            if (peaks == 1) config.roi_height = withoutLines(config.roi_height, 5);
            if (peaks == 2) config.roi_height = withoutLines(config.roi_height, 10);
        }
        // Older cameras lack this feature: a failed read, or a negative
        // result, leaves whatever the read stored (0 otherwise).
        try {
            read("PeakDetector.DataFormat3D", &config.data_format_3d);
        } catch (const tev3d::Error&) {
        }
        if (mode == 2) config.roi_height = 0;
    } else if (camType == VM3DCAM_RX72) {
        if (mode == 1 && iface == IFACE_GIGE) config.roi_height = withoutLines(config.roi_height, 4);
        if (mode == 2) config.roi_height = 0;
    } else {
        if (mode == 2) config.roi_width = 0;
    }
    return config;
}

// ---- Construction -------------------------------------------------------

Camera::Camera(const char* parameters) {
    std::string text = requiredText(parameters, "null parameter string");
    _port = -1;
    _board = -1;
    _channel = -1;
    _fgType = FG_UNKNOWN;
    _camType = VM3DCAM_RX73;
    _interface = IFACE_GIGE;
    // Every later step reads features through the grabber.
    _fg = std::make_unique<GigeFrameGrabber>(text);
    _camType = getCamType();
    readBasicCamConfig();
    replacePeakFinder(getVMConfig());
}

Camera::Camera(int width, int height, const char* file) {
    std::string path = requiredText(file, "null file name");
    // The height is the profile length and the width the grey image: neither
    // can be empty or negative.
    if (width < 1 || height < 1) {
        throw tev3d::Error(kCameraError,
                           "Invalid recording size %i x %i: width and height must be at least 1",
                           width, height);
    }
    _port = -1;
    _board = -1;
    _channel = -1;
    _roiWidth = width;
    _roiHeight = height;
    _fgType = FG_FILE;
    _camType = VM3DCAM_RX71;
    _interface = IFACE_FILE;
    _has2D = true;
    FGData data = fgTable.getFGData(FG_FILE);
    _fg = std::make_unique<tev3d::FrameGrabber>(data.fgdFile, path);
    tev3d_vlm_camera_config config{};
    config.camera_model = VM3DCAM_RX71;
    config.mode = 1;
    config.data_resolution = 0;
    config.status_line = 0;
    config.roi_width = width;
    config.roi_height = height;
    config.data_format_3d = 0;
    replacePeakFinder(config);
}

Camera::Camera(FG_Type, int board, int channel, const char* parameters) {
    _port = -1;
    _board = board;
    _channel = channel;
    _fgType = FG_FILE;
    _interface = IFACE_PORT;
    _camType = getCamType();
    finishPortCamera(parameters);
}

Camera::Camera(int port, const char* parameters) {
    _interface = IFACE_PORT;
    vm3DCom::OpenPort(port);
    _port = port;
    // The destructor does not run for a failed constructor, so the port
    // opened above is closed here on the way out.
    try {
        _camType = getCamType();
        _fgType = FG_FILE;
        fgTable.getFGData(_fgType);
        _board = -1;
        _channel = -1;
        const auto& boards = _portMap[_fgType];
        for (std::size_t i = 0; i < boards.size(); ++i) {
            for (std::size_t j = 0; j < boards[i].size(); ++j) {
                if (boards[i][j] == port) {
                    _board = static_cast<int32_t>(i);
                    _channel = static_cast<int32_t>(j);
                }
            }
        }
        if (_board == -1 || _channel == -1) throw tev3d::Error(kCameraError, "Error finding board");
        finishPortCamera(parameters);
    } catch (...) {
        try {
            vm3DCom::ClosePort(_port);
        } catch (...) {
        }
        throw;
    }
}

std::string Camera::configFromCallback() const {
    return runConfigCallback(fgTable.getFGData(_fgType), _fgType, _port, _board, _channel);
}

void Camera::finishPortCamera(const char* parameters) {
    std::string configuration = configFromCallback();
    if (parameters && parameters[0] != '\0') {
        configuration += "|";
        configuration += parameters;
    }
    replacePeakFinder(getVMConfig());
    _fg = std::make_unique<tev3d::FrameGrabber>(fgTable.getFGData(_fgType).fgdFile, configuration);
}

Camera::~Camera() {
    if (_port != -1) {
        try {
            vm3DCom::ClosePort(_port);
        } catch (...) {
        }
    }
    _currFrame.reset();
    _currRawFrame.reset();
    _peakFinder.reset();
    _fg.reset();
    _portMap.clear();
}

void Camera::replacePeakFinder(const tev3d_vlm_camera_config& config) {
    // The old peak finder goes only once the new one exists.
    _peakFinder = std::make_unique<tev3d::VlmPeakFinder>(config);
}

// ---- Acquisition and decoding -------------------------------------------

void Camera::grab() { _fg->grab(); }

void Camera::freeze() {
    _currRawFrame.reset();
    _currFrame.reset();
    _currFrameValid = false;
    _fg->freeze();
}

void Camera::wait(int timeout) { _fg->wait(timeout); }

void Camera::takeFrame() {
    tev3d::Frame taken = _fg->frame();
    if (_currRawFrame) {
        *_currRawFrame = taken;
    } else {
        _currRawFrame = std::make_unique<tev3d::Frame>(taken);
    }
    _currFrameValid = false;
}

tev3d_frame Camera::rawFrame(bool current) {
    if (current && !_currRawFrame) {
        throw tev3d::Error(kCameraError, "Trying to get current frame when none was grabbed");
    }
    if (!current) takeFrame();
    tev3d_frame handle = _currRawFrame->handle();
    // The caller's reference must exist before the handle is handed out; a
    // failed share fails the call.
    tev3d::recordCall(tev3d_frame_share, handle);
    return handle;
}

void Camera::decodeSubframe() {
    tev3d::Frame decoded = _peakFinder->subframe(*_currRawFrame);
    if (_currFrame) {
        *_currFrame = decoded;
    } else {
        _currFrame = std::make_unique<tev3d::Frame>(decoded);
    }
}

tev3d_frame Camera::frame(bool current) {
    if (!current) {
        tev3d_frame_release(rawFrame(false), nullptr);
        decodeSubframe();
        _currFrameValid = true;
    } else {
        if (!_currRawFrame) {
            throw tev3d::Error(kCameraError, "Trying to get current frame when none was grabbed");
        }
        if (!_currFrameValid) {
            decodeSubframe();
            _currFrameValid = true;
        }
    }
    // After the profile family ran on a mode without grey image the frame
    // counts as decoded although no sub-frame exists.
    if (!_currFrame) {
        throw tev3d::Error(kCameraError, "No grey image was decoded for the current frame");
    }
    tev3d_frame handle = _currFrame->handle();
    tev3d::recordCall(tev3d_frame_share, handle);
    return handle;
}

void Camera::prepareResult(bool current) {
    if (!current) {
        tev3d_frame_release(rawFrame(false), nullptr);
    } else if (!_currRawFrame) {
        throw tev3d::Error(kCameraError, "Trying to get current profile when no frame was grabbed");
    }
    if (_has2D) {
        if (!_currFrame) _currFrame = std::make_unique<tev3d::Frame>(1, 1, 1, 8);
        *_currFrame = _peakFinder->subframe(*_currRawFrame);
    }
}

void Camera::profile(float* buffer, int length, bool current, int peak) {
    prepareResult(current);
    {
        tev3d::Profile values(buffer, length);
        (*_peakFinder)(*_currRawFrame, values, peak);
    }
    _currFrameValid = true;
}

void Camera::width(float* buffer, int length, bool current, int peak) {
    prepareResult(current);
    _peakFinder->width(*_currRawFrame, buffer, length, peak);
    _currFrameValid = true;
}

void Camera::quality(float* buffer, int length, bool current, int peak) {
    prepareResult(current);
    _peakFinder->quality(*_currRawFrame, buffer, length, peak);
    _currFrameValid = true;
}

void Camera::linescan(short* buffer, int length, bool current, int peak) {
    prepareResult(current);
    _peakFinder->linescan(*_currRawFrame, buffer, length, peak);
    _currFrameValid = true;
}

int Camera::profileLength() const { return _camType == VM3DCAM_RX71 ? _roiHeight : _roiWidth; }

int Camera::lostCount() {
    if (_interface != IFACE_GIGE) return -1;
    if (!_fg) throw tev3d::Error(kCameraError, "No gige fgd loaded");
    return _fg->lostCount();
}

// ---- Features and configuration -----------------------------------------

GigeFrameGrabber& Camera::gige() const {
    auto* grabber = dynamic_cast<GigeFrameGrabber*>(_fg.get());
    if (!grabber) throw tev3d::Error(kCameraError, "No gige fgd loaded");
    return *grabber;
}

void Camera::requireName(const char* name) const {
    // The grabber's functions take the name as a text; a null one is refused
    // here rather than handed on.
    if (!name) throw tev3d::Error(kCameraError, "Feature name is null");
}

namespace {
[[noreturn]] void unknownInterface() { throw tev3d::Error(kCameraError, "Unknown Camera Interface"); }
}  // namespace

int Camera::getCameraPropertyS(const char* name, char* buffer, int size) const {
    switch (_interface) {
        case IFACE_GIGE: requireName(name); return gige().getCameraPropertyS(name, buffer, size);
        case IFACE_PORT: return vm3DCom::GetCameraPropertyS(_port, name, buffer, size);
        default: unknownInterface();
    }
}

int Camera::getCameraPropertyI(const char* name, int* value) const {
    switch (_interface) {
        case IFACE_GIGE: requireName(name); return gige().getCameraPropertyI(name, value);
        case IFACE_PORT: return vm3DCom::GetCameraPropertyI(_port, name, value);
        default: unknownInterface();
    }
}

int Camera::getCameraPropertyF(const char* name, float* value) const {
    switch (_interface) {
        case IFACE_GIGE: requireName(name); return gige().getCameraPropertyF(name, value);
        case IFACE_PORT: return vm3DCom::GetCameraPropertyF(_port, name, value);
        default: unknownInterface();
    }
}

bool isSyncFeature(const char* name) noexcept {
    if (!name) return false;
    for (const char* feature : kSyncFeatures) {
        if (std::strncmp(name, feature, std::strlen(feature)) == 0) return true;
    }
    return false;
}

int Camera::setCameraPropertyS(const char* name, const char* value) {
    int result = 0;
    switch (_interface) {
        case IFACE_GIGE: requireName(name); result = gige().setCameraPropertyS(name, value); break;
        case IFACE_PORT: result = vm3DCom::SetCameraPropertyS(_port, name, value); break;
        default: unknownInterface();
    }
    if (isSyncFeature(name)) syncConfig();
    return result;
}

int Camera::setCameraPropertyI(const char* name, int value) {
    int result = 0;
    switch (_interface) {
        case IFACE_GIGE: requireName(name); result = gige().setCameraPropertyI(name, value); break;
        case IFACE_PORT: result = vm3DCom::SetCameraPropertyI(_port, name, value); break;
        default: unknownInterface();
    }
    if (isSyncFeature(name)) syncConfig();
    return result;
}

int Camera::setCameraPropertyF(const char* name, float value) {
    int result = 0;
    switch (_interface) {
        case IFACE_GIGE: requireName(name); result = gige().setCameraPropertyF(name, value); break;
        case IFACE_PORT: result = vm3DCom::SetCameraPropertyF(_port, name, value); break;
        default: unknownInterface();
    }
    if (isSyncFeature(name)) syncConfig();
    return result;
}

void Camera::showWindow(GIGE_Win window) {
    // Read as a number without loading a possibly invalid enumerator.
    int number = 0;
    std::memcpy(&number, &window, sizeof number);
    showWindow(number);
}

void Camera::showWindow(int window) {
    if (_interface != IFACE_GIGE) throw tev3d::Error(kCameraError, "Invalid Camera Interface");
    switch (window) {
        case GIGE_WIN_DEVICE: gige().showDeviceWindow(); break;
        case GIGE_WIN_COMMUNICATION: gige().showCommunicationWindow(); break;
        case GIGE_WIN_STREAM: gige().showStreamWindow(); break;
        default: throw tev3d::Error(kCameraError, "Unknown configuration window %i", window);
    }
}

void Camera::saveConfigFile(const char* file) {
    if (_interface != IFACE_GIGE) throw tev3d::Error(kCameraError, "Invalid Camera Interface");
    if (!file) throw tev3d::Error(kCameraError, "Configuration file name is null");
    gige().saveConfigFile(file);
}

int Camera::getCamType() const {
    // Room for any real name: the designation may stand past the 128th
    // character, and the grabber refuses a value longer than the buffer.
    std::vector<char> name(kCameraNameBytes, '\0');
    getCameraPropertyS("CameraName", name.data(), static_cast<int>(name.size()));
    // The grabber neither terminates nor truncates the text.
    name.back() = '\0';
    if (std::strstr(name.data(), substringrx71)) return VM3DCAM_RX71;
    if (std::strstr(name.data(), substringrx72)) return VM3DCAM_RX72;
    if (std::strstr(name.data(), substringrx73)) return VM3DCAM_RX73;
    throw tev3d::Error(kCameraError, "Unsupported camera %s", name.data());
}

void Camera::readBasicCamConfig() {
    int value = 0;
    getCameraPropertyI("Window.W", &value);
    _roiWidth = value < 0 ? 0 : value;
    value = 0;
    getCameraPropertyI("Window.H", &value);
    _roiHeight = value < 0 ? 0 : value;
    value = 0;
    getCameraPropertyI("PeakDetector.Mode", &value);
    _has2D = value == 0 || value == 1;
}

tev3d_vlm_camera_config Camera::getVMConfig() const {
    return deriveVMConfig(_camType, _interface, [this](const char* name, int* value) {
        return getCameraPropertyI(name, value);
    });
}

void Camera::syncConfig() {
    if (_interface == IFACE_FILE) return;
    readBasicCamConfig();
    replacePeakFinder(getVMConfig());
    if (_interface == IFACE_PORT) _fg->reconfig(configFromCallback());
}

}  // namespace impl
}  // namespace vm3dcam
