/*
 * Reads a camera's name from text into a CameraSpec and opens the camera it stands for. The prefix
 * decides which fields are filled, and openCamera picks the constructor by `kind`. Simulated
 * cameras keep the default kind, Gige, and so open through the same call as real ones.
 */
#include "camera/names.hpp"

#include "base/errors.hpp"
#include "base/numbers.hpp"

namespace vm3d {

CameraSpec parseCameraSpec(const std::string& text) {
    CameraSpec spec;
    auto startsWith = [&](const char* prefix) { return text.rfind(prefix, 0) == 0; };
    if (startsWith("file:")) {
        const std::string rest = text.substr(5);
        // Searching from the right lets the path hold colons: "a:b.raw:640x480" gives the path
        // "a:b.raw", width 640 and height 480. The 'x' is sought only behind that colon, so one in
        // the path does no harm.
        const auto colon = rest.rfind(':');
        const auto x = colon == std::string::npos ? std::string::npos : rest.find('x', colon);
        if (colon == std::string::npos || colon == 0 || x == std::string::npos)
            throw UsageError("a file camera is named file:PATH:WIDTHxHEIGHT, not '" + text + "'");
        spec.kind = CameraSpec::Kind::File;
        spec.path = rest.substr(0, colon);
        spec.width = static_cast<int>(
            parseInteger(rest.substr(colon + 1, x - colon - 1), "the file camera's width", 1, 65535));
        spec.height = static_cast<int>(
            parseInteger(rest.substr(x + 1), "the file camera's height", 1, 65535));
        return spec;
    }
    if (startsWith("sim:")) {
        spec.parameters = text;
        return spec;
    }
    if (startsWith("gige:") && text.size() > 5) {
        spec.parameters = text.substr(5);
        return spec;
    }
    throw UsageError("unknown camera '" + text +
                     "': name a recording as file:PATH:WIDTHxHEIGHT, a simulated camera as "
                     "sim:SETTINGS or a GigE camera as gige:PARAMETERS");
}

int openCamera(const CameraSpec& spec, vm3dcam_camera* camera, vm3dcam_error* err) {
    if (spec.kind == CameraSpec::Kind::File)
        return vm3dcam_camera_new_file(spec.width, spec.height, spec.path.c_str(), camera, err);
    return vm3dcam_camera_new_gige(spec.parameters.c_str(), camera, err);
}

}  // namespace vm3d
