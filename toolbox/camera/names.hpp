// How a camera is named, on vm3d's command line and in vm3dkit.Camera alike,
// and opening the camera a name stands for.
#ifndef VM3D_CAMERA_NAMES_HPP
#define VM3D_CAMERA_NAMES_HPP

#include <string>

#include "vm3dcam.h"

namespace vm3d {

struct CameraSpec {
    enum class Kind { File, Gige };
    Kind kind = Kind::Gige;
    std::string path;        // File: the recording
    int width = 0;           // File: grey-image columns
    int height = 0;          // File: lines, the profile length
    std::string parameters;  // Gige: the parameter string for "gige.fgd"
};

// "file:PATH:WIDTHxHEIGHT" (PATH may contain ':'), "sim:SETTINGS" (passed on
// whole) or "gige:PARAMETERS" (passed on without the prefix).
CameraSpec parseCameraSpec(const std::string& text);

// Opens the camera that spec names with the kit's constructor for it:
// 0 and *camera set, or -1 with the record filled (as the constructors do).
int openCamera(const CameraSpec& spec, vm3dcam_camera* camera, vm3dcam_error* err);

}  // namespace vm3d

#endif
