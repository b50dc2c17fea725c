// A calibration applied to the window a camera's profiles come from now, as
// the camera's features name it, so that the view and vm3dkit match a
// calibration to a camera alike.
#ifndef VM3D_CALIBRATION_WINDOW_HPP
#define VM3D_CALIBRATION_WINDOW_HPP

#include <string>

#include "camera/names.hpp"
#include "vm3dcal.h"
#include "vm3dcam.h"

namespace vm3d {

// The window `camera`'s profiles come from now: "Window.X", "Window.Y",
// "Window.W", "SensorWidth" and the model's name. A recording (`spec` a
// file camera) has no such features: its frames are taken as frames of
// the window `calibration` was made for, which must be an RX71's (the
// player reads every recording as RX71 data) as wide as the recording's
// grey image. Throws KitError: the camera's code when a feature cannot be
// read, VM3DCAL_ERR_WINDOW when a recording cannot be of that window.
vm3dcal_window profileWindow(vm3dcam_camera camera, const CameraSpec& spec, vm3dcal_calibration calibration);

// Applies `window` to `calibration` (vm3dcal_calibration_set_window);
// throws KitError with the library's code and a message that names what
// does not fit. The window applied before stays then.
void applyWindow(vm3dcal_calibration calibration, const vm3dcal_window& window);

// Both: the calibration made to map `camera`'s profiles as they come now.
inline void applyToCamera(vm3dcal_calibration calibration, vm3dcam_camera camera, const CameraSpec& spec) {
    applyWindow(calibration, profileWindow(camera, spec, calibration));
}

// The report of a calibration; throws KitError.
vm3dcal_report calibrationReport(vm3dcal_calibration calibration);

// Whether two windows are the same.
bool sameWindow(const vm3dcal_window& a, const vm3dcal_window& b);

}  // namespace vm3d

#endif
