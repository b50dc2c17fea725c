// The live view of one camera as a whole: acquisition, the page's protocol
// and the server on one io_context, until SIGINT or SIGTERM.
#ifndef VM3D_VIEW_RUN_HPP
#define VM3D_VIEW_RUN_HPP

#include <string>
#include <vector>

#include "camera/names.hpp"
#include "view/security.hpp"

namespace vm3d::view {

struct RunOptions {
    std::string cameraName;  // as the user named it, for the page
    CameraSpec camera;
    ListenAddress listen;
    std::string saveFolder = "view-output";
    double playRate = 0;  // a recording's frames/s; 0: as recorded
    std::string calibration;  // a calibration file: profiles in mm too
};

// The addresses of the machine's interfaces that are up, IPv6 ones in
// brackets, link-local ones left out.
std::vector<std::string> interfaceAddresses(bool v4, bool v6);

// Opens the camera and serves its view until SIGINT or SIGTERM, telling on
// standard output where to open it and, at the end, how many frames it saw.
// Off loopback the address carries an access token. Throws what opening the
// camera, acquisition or the server throws.
void run(const RunOptions& options);

}  // namespace vm3d::view

#endif
