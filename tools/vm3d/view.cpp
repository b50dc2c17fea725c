// vm3d view: the live view of a camera in the browser.
#include <string>

#include "base/errors.hpp"
#include "base/numbers.hpp"
#include "camera/names.hpp"
#include "view/run.hpp"
#include "view/security.hpp"
#include "vm3d/args.hpp"
#include "vm3d/command.hpp"

namespace vm3d {
namespace {

// Turns the command line into RunOptions and hands over to view::run(), which returns when the
// view ends. Options not given keep the defaults of RunOptions, except for the camera and the
// listen address, which are filled in here.
int runView(const Arguments& args) {
    const ParsedArgs parsed = parseArgs(args, {{"listen", true}, {"out", true}, {"rate", true}, {"calibration", true}});
    if (parsed.positionals.size() > 1) throw UsageError("expected at most one CAMERA");
    view::RunOptions options;
    options.cameraName = parsed.positionals.empty() ? kDefaultCamera : parsed.positionals[0];
    // Parsed before --rate is looked at, because that check needs to know whether the source is a
    // file.
    options.camera = parseCameraSpec(options.cameraName);
    options.listen =
        view::parseListenAddress(parsed.has("listen") ? parsed.options.at("listen") : "127.0.0.1:8080");
    if (parsed.has("out")) options.saveFolder = parsed.options.at("out");
    if (parsed.has("rate")) {
        // Only a recording has a pace that can be chosen; a live camera sets its own.
        if (options.camera.kind != CameraSpec::Kind::File) throw UsageError("--rate is for a recording (file:...)");
        options.playRate = parseNumber(parsed.options.at("rate"), "--rate");
        // The negated range refuses NaN along with 0, negative numbers and anything above 100000.
        // Later code divides 1 by this rate to get the time between images.
        if (!(options.playRate > 0 && options.playRate <= 100000))
            throw UsageError("--rate takes frames per second above 0 and up to 100000, not " + parsed.options.at("rate"));
    }
    if (parsed.has("calibration")) {
        options.calibration = parsed.options.at("calibration");
        // An empty name has to be refused here: Acquisition takes an empty calibration to mean
        // that none was asked for, and would show raw positions without a word.
        if (options.calibration.empty()) throw UsageError("--calibration takes a calibration file");
    }
    view::run(options);
    return 0;
}

}  // namespace

// The address in the text repeats the default in runView(); the two have to change together.
const Command kViewCommand = {"view", "show a camera live in the browser",
    "usage: vm3d view [CAMERA] [--listen ADDRESS:PORT] [--out DIR] [--rate FPS] [--calibration FILE]\n\n"
    "Grabs and decodes every frame and serves a live view on http://127.0.0.1:8080/:\n"
    "the profile, a waterfall range image, the grey image, frame rate, lost\n"
    "frames and decode time, and the camera's features, which the page can\n"
    "change. Saves from the page go into DIR (default view-output), one folder\n"
    "per save with the files vm3d scan writes, and raw recordings as PGM. A\n"
    "recording (file:...) plays at the rate it was recorded at (25 frames/s\n"
    "when it names none), or at --rate FPS. With --calibration FILE the profile\n"
    "is plotted in millimetres, and the range image coloured by height; a\n"
    "calibration that does not fit the camera's window is refused. Ctrl-C stops.\n"
    "--listen takes an IP address and port ([::1]:8080 for IPv6, port 0 for any\n"
    "free one). Off loopback the address printed carries an access token\n"
    "without which the page gets nothing. Without CAMERA a simulated RX73 shows\n"
    "the simulator's object.\n\n" VM3D_CAMERA_HELP,
    runView};

}  // namespace vm3d
