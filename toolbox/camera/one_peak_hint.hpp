// Why a request for the second peak failed, in the words of a program of
// the kit. The camera library passes the peak finder's code and message on
// unchanged ("Frame too small": the frame lacks the second peak's lines);
// a program that shows the message knows more and adds this hint. Needs
// only the camera library's C interface.
#ifndef VM3D_ONE_PEAK_HINT_HPP
#define VM3D_ONE_PEAK_HINT_HPP

#include <string>

#include "vm3dcam.h"

namespace vm3d {

// The hint for a failed profile, width, quality or line-scan call of `peak`
// on `camera`: empty unless peak is not 0 and the camera is an RX73 whose
// "PeakDetector.NrOfPeaks" reads 1. Reads the model and that feature, so
// call it where no other call on the camera can overlap, right after the
// failed call; a failed read gives no hint.
inline std::string onePeakHint(vm3dcam_camera camera, int peak) {
    if (peak == 0) return {};
    vm3dcam_error err{};
    int model = -1;
    vm3dcam_camera_get_type(camera, &model, &err);
    if (err.failed || model != VM3DCAM_RX73) return {};
    int peaks = 0;
    err = vm3dcam_error{};
    vm3dcam_camera_get_property_i(camera, "PeakDetector.NrOfPeaks", &peaks, &err);
    if (err.failed || peaks != 1) return {};
    return "peak " + std::to_string(peak) +
           " asks for the second peak, but the camera sends one peak (PeakDetector.NrOfPeaks is 1)";
}

// The message of the failure with the hint appended after "; " when there
// is one.
inline std::string withOnePeakHint(const std::string& message, vm3dcam_camera camera, int peak) {
    const std::string hint = onePeakHint(camera, peak);
    return hint.empty() ? message : message + "; " + hint;
}

}  // namespace vm3d

#endif
