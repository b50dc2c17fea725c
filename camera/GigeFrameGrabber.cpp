/*
 * Reaches a camera's features, windows and configuration saving through functions that the loaded
 * grabber offers by name. Construction loads the grabber, fetches its driver data and resolves the
 * functions into typed pointers. Later calls go through those pointers with the driver data as
 * first argument, and recordCall turns a negative code into an exception.
 */
#include "GigeFrameGrabber.hpp"

#include "RecordCall.hpp"
#include "vm3dcam.h"

namespace {

// Converts the looked-up pointer to the function's real type. A lookup that
// reports success but yields no function is refused here, since every call
// site relies on the pointer.
template <typename F>
F lookUp(tev3d_frame_grabber grabber, const char* name) {
    tev3d_function_pointer found =
        tev3d::recordCall(tev3d_frame_grabber_get_function_pointer, grabber, name);
    // Covers a null result with a non-negative code; recordCall has already thrown for a negative
    // one.
    if (!found) throw tev3d::Error(VM3DCAM_ERR_CAMERA, "Frame grabber has no function %s", name);
    return reinterpret_cast<F>(found);
}

}  // namespace

GigeFrameGrabber::GigeFrameGrabber(const std::string& parameters)
    : tev3d::FrameGrabber("gige.fgd", parameters) {
    // A throw below runs the base destructor, which releases the grabber.
    _driverData = tev3d::recordCall(tev3d_frame_grabber_get_driver_data, _handle);
    // Name and alias must agree with the function's real signature. The cast hides a mismatch:
    // "get_genicam_f" looked up as GetI would compile, then pass an int* where a float* belongs.
    _getS = lookUp<GetS>(_handle, "get_genicam_s");
    _getI = lookUp<GetI>(_handle, "get_genicam_i");
    _getF = lookUp<GetF>(_handle, "get_genicam_f");
    _setS = lookUp<SetS>(_handle, "set_genicam_s");
    _setI = lookUp<SetI>(_handle, "set_genicam_i");
    _setF = lookUp<SetF>(_handle, "set_genicam_f");
    _showDevice = lookUp<Show>(_handle, "showDeviceWindow");
    _showCommunication = lookUp<Show>(_handle, "showCommunicationWindow");
    _showStream = lookUp<Show>(_handle, "showStreamWindow");
    _saveConfig = lookUp<Save>(_handle, "saveConfigFile");
}

// Only the grabber handle is released, by the base destructor; _driverData is not freed
// separately.
GigeFrameGrabber::~GigeFrameGrabber() = default;

// recordCall appends the address of its record as last argument, which is why the function type
// GetS ends in tev3d_error*.
int GigeFrameGrabber::getCameraPropertyS(const char* name, char* buffer, int size) const {
    return tev3d::recordCall(_getS, _driverData, name, buffer, size);
}

int GigeFrameGrabber::getCameraPropertyI(const char* name, int* value) const {
    return tev3d::recordCall(_getI, _driverData, name, value);
}

int GigeFrameGrabber::getCameraPropertyF(const char* name, float* value) const {
    return tev3d::recordCall(_getF, _driverData, name, value);
}

int GigeFrameGrabber::setCameraPropertyS(const char* name, const char* value) {
    return tev3d::recordCall(_setS, _driverData, name, value);
}

int GigeFrameGrabber::setCameraPropertyI(const char* name, int value) {
    return tev3d::recordCall(_setI, _driverData, name, value);
}

int GigeFrameGrabber::setCameraPropertyF(const char* name, float value) {
    return tev3d::recordCall(_setF, _driverData, name, value);
}

int GigeFrameGrabber::showDeviceWindow() { return tev3d::recordCall(_showDevice, _driverData); }

int GigeFrameGrabber::showCommunicationWindow() {
    return tev3d::recordCall(_showCommunication, _driverData);
}

int GigeFrameGrabber::showStreamWindow() { return tev3d::recordCall(_showStream, _driverData); }

int GigeFrameGrabber::saveConfigFile(const char* file) {
    return tev3d::recordCall(_saveConfig, _driverData, file);
}
