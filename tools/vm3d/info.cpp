// vm3d info: what a camera is, its window and mode, and its features.
#include <cstdio>
#include <string>

#include "base/errors.hpp"
#include "camera/camera.hpp"
#include "features/table.hpp"
#include "vm3d/args.hpp"
#include "vm3d/command.hpp"

namespace vm3d {
namespace {

// Bits per sample of a DataResolution value; RX71 numbers them in reverse.
int resolutionBits(int model, int value) {
    // The range check above keeps the index inside the table. Value 0 means 12 bits on an RX71
    // (bits[2 - 0]) and 8 bits on other models; value 1 is 10 bits on both.
    static const int bits[] = {8, 10, 12};
    if (value < 0 || value > 2) return 0;
    return model == VM3DCAM_RX71 ? bits[2 - value] : bits[value];
}

void row(const char* label, const std::string& value) {
    std::printf("%-13s %s\n", label, value.c_str());
}

// Reads an integer feature for the summary; a failure shows as its text.
std::string intOrError(Camera& camera, const char* name, int* out) {
    // Failure is signalled twice: the returned text explains it, and -1 in *out lets the caller
    // tell it from a reading. Only KitError is turned into text; other exceptions end the command.
    try {
        *out = camera.getInt(name);
        return std::to_string(*out);
    } catch (const KitError& e) {
        *out = -1;
        return "not available (error " + std::to_string(e.code()) + ": " + e.what() + ")";
    }
}

int runInfo(const Arguments& args) {
    const ParsedArgs parsed = parseArgs(args, {});
    if (parsed.positionals.size() != 1) throw UsageError("expected one CAMERA");
    Camera camera(parseCameraSpec(parsed.positionals[0]));
    const int model = camera.model();
    const int iface = camera.iface();
    row("camera", parsed.positionals[0]);
    row("model", modelName(model));
    row("interface", ifaceName(iface));
    // A recording has no features to query, so its mode, resolution and peaks are fixed texts and
    // its window comes from the camera spec.
    if (camera.isFile()) {
        const CameraSpec& s = camera.spec();
        row("window", std::to_string(s.width) + " x " + std::to_string(s.height) +
                          " (grey image columns x lines; peak data in the 5 columns after it)");
        row("mode", std::string("1: ") + modeName(1) + ", as a recording is always read");
        row("resolution", "8 bits");
        row("peaks", "1");
    } else {
        int w = 0, h = 0, mode = 0, resolution = 0, peaks = 0;
        const std::string ws = intOrError(camera, "Window.W", &w);
        const std::string hs = intOrError(camera, "Window.H", &h);
        row("window", ws + " x " + hs);
        const std::string ms = intOrError(camera, "PeakDetector.Mode", &mode);
        // After a failed read mode is -1 and ms holds the error text, which is then shown alone
        // instead of being paired with a mode name.
        row("mode", mode >= 0 ? ms + ": " + modeName(mode) : ms);
        const std::string rs = intOrError(camera, "DataResolution", &resolution);
        // The raw value is shown beside the bits, so one outside the table stays recognisable: 3
        // prints as "0 bits (DataResolution 3)".
        row("resolution", resolution >= 0
                              ? std::to_string(resolutionBits(model, resolution)) + " bits (DataResolution " + rs + ")"
                              : rs);
        if (model == VM3DCAM_RX73)
            row("peaks", intOrError(camera, "PeakDetector.NrOfPeaks", &peaks));
        else
            row("peaks", "1");
    }
    row("profile", std::to_string(camera.profileLength()) + " points");
    const int lost = camera.lostFrames();
    // A negative count means the interface keeps none, which is not the same as 0 frames lost.
    row("lost frames", lost < 0 ? std::string("not counted on this interface") : std::to_string(lost));
    if (!camera.isFile()) {
        // A GigE Vision camera's packet counters; the simulator keeps none.
        try {
            // The argument is evaluated before row prints, so a failed read leaves out the whole
            // line rather than a label without a value.
            row("packets", camera.getString("GigE.Statistics"));
        } catch (const KitError&) {
        }
    }
    if (camera.isFile()) {
        row("features", "not available: a recording has no camera features");
        return 0;
    }
    std::printf("features:\n");
    for (const auto& known : knownFeatures()) {
        std::string value;
        // The try block sits inside the loop so that one unreadable feature gets its error as its
        // value and the rest are still listed; the command then still returns 0.
        try {
            value = readFeature(camera, {known.name, known.type});
        } catch (const KitError& e) {
            value = "(not available: error " + std::to_string(e.code()) + ": " + e.what() + ")";
        }
        std::printf("  %-27s %-7s %s\n", known.name, valueTypeName(known.type), value.c_str());
    }
    return 0;
}

}  // namespace

const Command kInfoCommand = {"info", "show a camera's model, window, mode and features",
    "usage: vm3d info CAMERA\n\n"
    "Shows model, interface, window, mode, resolution, peaks, profile length,\n"
    "lost frames and the camera's features with their values.\n\n" VM3D_CAMERA_HELP,
    runInfo};

}  // namespace vm3d
