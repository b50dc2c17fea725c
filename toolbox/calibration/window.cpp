/*
 * Finds the window that a camera's profiles come from and fits a calibration to it. For a live
 * camera the window is read feature by feature; for a recording it is taken from the calibration's
 * own report, once the model and the frame width have been checked. The result then goes to the
 * calibration library, whose refusals leave as KitError like the camera's failures.
 */
#include "calibration/window.hpp"

#include <cstring>

#include "base/errors.hpp"
#include "camera/camera.hpp"

namespace vm3d {
namespace {

// Bounded by the array's size, so a fixed-size field that is filled to the end without a NUL is
// still read within its limits.
std::string text(const char* chars, size_t size) { return std::string(chars, strnlen(chars, size)); }

[[noreturn]] void failed(const vm3dcal_error& err) { throw KitError(err.code, text(err.message, sizeof err.message)); }

int intFeature(vm3dcam_camera camera, const char* name) {
    vm3dcam_error err{};
    // The code stays -1 if a failing call sets `failed` but writes no code of its own.
    err.error.code = -1;
    int value = 0;
    vm3dcam_camera_get_property_i(camera, name, &value, &err);
    if (err.failed)
        throw KitError(err.error.code, "cannot read " + std::string(name) + " for the calibration: " +
                                           text(err.error.message, sizeof err.error.message));
    return value;
}

std::string describe(const vm3dcal_window& w) {
    const std::string model = text(w.camera_model, sizeof w.camera_model);
    return (model.empty() ? std::string("an unknown camera") : "an " + model) + " window of Window.X " +
           std::to_string(w.x) + ", Window.Y " + std::to_string(w.y) + ", Window.W " + std::to_string(w.width) +
           ", SensorWidth " + std::to_string(w.sensor_width);
}

}  // namespace

vm3dcal_report calibrationReport(vm3dcal_calibration calibration) {
    vm3dcal_report report;
    vm3dcal_error err;
    if (vm3dcal_calibration_get_report(calibration, &report, &err) != VM3DCAL_OK) failed(err);
    return report;
}

vm3dcal_window profileWindow(vm3dcam_camera camera, const CameraSpec& spec, vm3dcal_calibration calibration) {
    if (spec.kind == CameraSpec::Kind::File) {
        const vm3dcal_window made = calibrationReport(calibration).window;
        const std::string model = text(made.camera_model, sizeof made.camera_model);
        // rfind with position 0 tests the start only: "RX71" followed by a suffix passes, an empty
        // model does not.
        if (model.rfind("RX71", 0) != 0)
            throw KitError(VM3DCAL_ERR_WINDOW, "a recording plays as RX71 data, and the calibration was made for " +
                                                   describe(made));
        if (made.width != spec.width)
            throw KitError(VM3DCAL_ERR_WINDOW, "the recording's frames hold " + std::to_string(spec.width) +
                                                   " grey-image columns, and the calibration was made for " +
                                                   describe(made));
        return made;
    }
    vm3dcal_window w;
    // Zeroing matters for the name below: strncpy copies at most one character less than the field
    // holds, so the last byte stays NUL.
    std::memset(&w, 0, sizeof w);
    w.x = intFeature(camera, "Window.X");
    w.y = intFeature(camera, "Window.Y");
    w.width = intFeature(camera, "Window.W");
    w.sensor_width = intFeature(camera, "SensorWidth");
    vm3dcam_error err{};
    err.error.code = -1;
    int model = -1;
    vm3dcam_camera_get_type(camera, &model, &err);
    if (err.failed) throw KitError(err.error.code, text(err.error.message, sizeof err.error.message));
    std::strncpy(w.camera_model, modelName(model), sizeof w.camera_model - 1);
    return w;
}

void applyWindow(vm3dcal_calibration calibration, const vm3dcal_window& window) {
    vm3dcal_error err;
    // The report is read only after a refusal for the window, to tell a calibration without a
    // camera name from one made for a different window. If that reading fails, its error is thrown
    // instead.
    if (vm3dcal_calibration_set_window(calibration, &window, &err) == VM3DCAL_OK) return;
    // The library names the first difference; a calibration fitted without
    // a camera's window differs from every camera, which it says less plainly.
    if (err.code == VM3DCAL_ERR_WINDOW && calibrationReport(calibration).window.camera_model[0] == '\0')
        throw KitError(err.code, "the calibration names no camera (it was fitted without the camera's window), "
                                 "so it cannot be matched to " + describe(window));
    failed(err);
}

bool sameWindow(const vm3dcal_window& a, const vm3dcal_window& b) {
    // The names are compared up to the first NUL or the field's end, so bytes behind the NUL make
    // no difference.
    return a.x == b.x && a.y == b.y && a.width == b.width && a.sensor_width == b.sensor_width &&
           std::strncmp(a.camera_model, b.camera_model, sizeof a.camera_model) == 0;
}

}  // namespace vm3d
