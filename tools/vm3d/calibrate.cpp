// vm3d calibrate: fits a calibration to millimetres from a sawtooth target
// at known heights, from range images or live from a camera.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/numbers.hpp"
#include "base/output.hpp"
#include "calibration/calibration.hpp"
#include "calibration/report.hpp"
#include "camera/camera.hpp"
#include "image/png.hpp"
#include "scan/range.hpp"
#include "scan/writer.hpp"
#include "vm3d/args.hpp"
#include "vm3d/command.hpp"
#include "vm3d/progress.hpp"

namespace vm3d {
namespace {

// Refused before any pose is taken: a live calibration may take a while,
// and its end is no time to learn that the file cannot go where asked.
void checkOutput(const std::string& path) {
    // lstat looks at the path itself, so a symbolic link is refused even when it leads to a
    // regular file.
    struct stat info;
    if (::lstat(path.c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode))
            throw ToolError(path + " exists and is not a regular file: a calibration replaces only a regular file");
        return;
    }
    // Only a missing file goes on to the folder check; other errors, such as a folder that may not
    // be searched, are reported with their own text.
    if (errno != ENOENT) throw ToolError("cannot write " + path + ": " + std::strerror(errno));
    const auto slash = path.rfind('/');
    // The slash stays in the folder's name so that "/cal.json" gives "/" and not an empty string;
    // "out/cal.json" gives "out/", and a bare name gives ".". Unlike the file, the folder may be a
    // symbolic link, since stat follows it.
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        throw ToolError("cannot write " + path + ": the folder " + folder + " does not exist");
}

// "HEIGHT=PATH"; the height is input (exit 1 when wrong), the form syntax.
std::pair<double, std::string> parsePose(const std::string& text) {
    // Splits at the first "=", so the path may hold more of them: "12.5=a=b.png" is height 12.5
    // and path "a=b.png". Both sides must have text.
    const auto eq = text.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == text.size())
        throw UsageError("--pose is HEIGHT=PATH (the target's height in mm and its range image), not '" + text + "'");
    return {parseHeight(text.substr(0, eq), "the height of --pose " + text), text.substr(eq + 1)};
}

// Cuts the text at the commas and passes on empty items too: "0,10," hands parseHeight "0", "10"
// and "". The item's number in the message counts from 1.
std::vector<double> parseHeights(const std::string& text) {
    std::vector<double> heights;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        heights.push_back(parseHeight(item, "height " + std::to_string(heights.size() + 1) + " of --heights"));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return heights;
}

// The library numbers poses from 0 in the order given; its message gets
// where that pose came from.
[[noreturn]] void rethrowWithSource(const KitError& e, const std::vector<PoseView>& poses) {
    // Stays -1 when the message does not start with a pose number, and the range is tested before
    // the number is used as an index. Otherwise the exception goes on unchanged; either way the
    // error code is kept.
    int pose = -1;
    if (std::sscanf(e.what(), "Pose %d", &pose) == 1 && pose >= 0 && static_cast<size_t>(pose) < poses.size())
        throw KitError(e.code(), std::string(e.what()) + " [" + poses[static_cast<size_t>(pose)].source + "]");
    throw e;
}

void writeText(const std::string& path, const std::string& text) {
    ReplacingFile file(path);
    file.file().write(text.data(), text.size());
    file.commit();
}

void writeReport(const std::string& folder, const std::vector<PoseView>& poses,
                 const std::vector<vm3dcal_feature>& features, const std::string& note) {
    makeFolder(folder);
    writePng(joinPath(folder, "poses.png"), calibrationPicture(poses, features, note));
    // A refused fit has no features, so its report holds only the picture of the profiles.
    if (!features.empty()) writeText(joinPath(folder, "features.csv"), featuresCsv(poses, features));
}

// A pose from the camera: frames of the still target, combined per point.
std::vector<float> grabPose(Camera& camera, int frames, int timeout) {
    const int length = camera.profileLength();
    // The declarations are initialised from left to right, so quality can take its size from
    // profile.
    std::vector<float> profile(static_cast<size_t>(length)), quality(profile.size());
    ProfileCombiner combiner(length);
    camera.grab();
    for (int i = 0; i < frames; ++i) {
        // A time-out leaves this function as an exception, so a pose is combined from all the
        // requested frames or not at all.
        waitForFrame(camera, timeout);
        camera.profile(profile.data(), length, false, 0);
        camera.quality(quality.data(), length, true, 0);
        // Points that fail the test are set to 0 before the combiner sees them, so a position
        // reported without a usable peak is not averaged in as if it were real.
        for (size_t x = 0; x < profile.size(); ++x)
            if (!validPoint(profile[x], quality[x])) profile[x] = 0.0f;
        combiner.add(profile.data());
    }
    // Grabbing stops between poses, so the frames of the next pose are taken only after its own
    // grab(), when the target has been moved.
    camera.freeze();
    return combiner.combined();
}

// Finds out by reading the parameter: a KitError means there is no stage, and the user is asked to
// move the target. A camera that is not simulated is not asked for it.
bool hasStage(Camera& camera) {
    if (!camera.isSimulated()) return false;
    try {
        camera.getFloat("Sim.StageHeight");
        return true;
    } catch (const KitError&) {
        return false;
    }
}

// Runs in fixed stages: check the options, list the poses, fill in a profile for each, fit, write
// the report, save. The vector poses links them: it starts with heights and, for images, paths,
// and both ways of input fill in the same fields, so the code from the fit on hardly needs to know
// where the profiles came from.
int runCalibrate(const Arguments& args) {
    const ParsedArgs parsed =
        parseArgs(args, {{"target", true}, {"pose", true}, {"heights", true}, {"out", true}, {"window-x", true},
                         {"camera", true}, {"frames", true}, {"timeout", true}, {"report", true}});
    // Defaults are given as text so that they pass through the same parsing and range checks as
    // the user's values.
    auto option = [&](const char* name, const char* fallback) {
        return parsed.has(name) ? parsed.options.at(name) : std::string(fallback);
    };
    // A positional CAMERA alone selects the live way. The checks below refuse options of the other
    // way instead of ignoring them, so a mixed-up command line does not calibrate from something
    // the user did not mean.
    const bool live = !parsed.positionals.empty();
    if (parsed.positionals.size() > 1) throw UsageError("expected at most one CAMERA");
    if (!parsed.has("target")) throw UsageError("--target sawtooth:P,D is required");
    if (!parsed.has("out")) throw UsageError("--out FILE is required");
    if (live && parsed.has("pose")) throw UsageError("--pose is for range images; with a CAMERA give --heights");
    if (live && (parsed.has("window-x") || parsed.has("camera")))
        throw UsageError("--window-x and --camera are for range images; a CAMERA tells its own window");
    if (!live && parsed.has("heights")) throw UsageError("--heights needs a CAMERA; range images come with --pose");
    if (!live && !parsed.has("pose")) throw UsageError("expected a CAMERA with --heights, or --pose HEIGHT=PATH");
    if (!live && (parsed.has("frames") || parsed.has("timeout")))
        throw UsageError("--frames and --timeout are for a CAMERA");
    if (parsed.has("window-x") && parsed.has("camera"))
        throw UsageError("--window-x and --camera both set the window; give one");
    const int frames = static_cast<int>(parseInteger(option("frames", "10"), "--frames", 1, 10000));
    // In milliseconds for each frame, up to one hour.
    const int timeout = static_cast<int>(parseInteger(option("timeout", "5000"), "--timeout", 1, 3600000));
    // The limit of 1048576 lets the value fit an int, also after the number of points is added to
    // it below.
    const long windowX = parseInteger(option("window-x", "0"), "--window-x", 0, 1 << 20);

    const SawtoothTarget target = parseTarget(parsed.options.at("target"));
    const std::string out = parsed.options.at("out");
    std::vector<PoseView> poses;
    if (live) {
        if (!parsed.has("heights")) throw UsageError("--heights H1,H2,... is required with a CAMERA");
        for (double h : parseHeights(parsed.options.at("heights"))) poses.push_back({h, "", {}});
    } else {
        // Read through values() because --pose is repeated; the options map would hold only the
        // last one.
        for (const std::string& text : parsed.values("pose")) {
            const auto pose = parsePose(text);
            poses.push_back({pose.first, pose.second, {}});
        }
    }
    // Comes after the cheap checks of the command line and before a camera is opened or an image
    // is read.
    checkOutput(out);

    vm3dcal_window window;
    // Zeroed because the --window-x branch sets only some of the fields.
    std::memset(&window, 0, sizeof window);
    // Decides whether the fit gets the window or a null pointer, so each branch that fills in
    // window must set it.
    bool knownWindow = false;
    std::string from;
    if (live) {
        Camera camera(parseCameraSpec(parsed.positionals[0]));
        // Asked before the first prompt, so the user does not place the target for a camera that
        // sends no profiles. A file camera is not asked for its mode.
        if (!camera.isFile() && camera.getInt("PeakDetector.Mode") == 0)
            throw ToolError("the camera is in 2D-only mode (PeakDetector.Mode=0) and sends no peak data; "
                            "set PeakDetector.Mode to 1 or 2 to calibrate");
        // Read once, before the first pose, and used for all of them, so the camera's window must
        // not change during the run.
        window = cameraWindow(camera);
        knownWindow = true;
        const bool stage = hasStage(camera);
        for (size_t k = 0; k < poses.size(); ++k) {
            // A reference, so that the source and the profile set below end up in poses.
            PoseView& pose = poses[k];
            char height[64];
            std::snprintf(height, sizeof height, "%g mm", pose.height);
            if (stage) {
                // Only the stage gets the height as a float; the fit uses the double in
                // pose.height.
                camera.setFloat("Sim.StageHeight", static_cast<float>(pose.height));
                std::fprintf(stderr, "pose %zu of %zu: the simulated stage moves to %s\n", k + 1, poses.size(), height);
                pose.source = "stage at " + std::string(height);
            } else {
                // Prompts go to standard error, which leaves standard output to the results.
                std::fprintf(stderr, "pose %zu of %zu: put the target at %s and press Enter (Ctrl-D stops) ", k + 1,
                             poses.size(), height);
                std::fflush(stderr);
                std::string line;
                // The text of the line is ignored; only its end matters. End of input stops the
                // command here, before the fit, so an earlier calibration file stays as it was.
                if (!std::getline(std::cin, line))
                    throw ToolError("stopped before pose " + std::to_string(k + 1) + " (at " + height +
                                    "): no calibration written");
                // On a terminal the user's Enter ends the prompt's line; with piped input the line
                // break has to be written.
                if (!::isatty(0)) std::fputc('\n', stderr);  // no echo of the Enter
                pose.source = "target at " + std::string(height);
            }
            // Grabbed only after the stage was set or Enter was pressed, so the frames belong to
            // this height.
            pose.profile = grabPose(camera, frames, timeout);
        }
        from = std::string(modelName(camera.model())) + ", Window.X " + std::to_string(window.x) + ", Window.W " +
               std::to_string(window.width);
    } else {
        for (PoseView& pose : poses) {
            RangeImageReader reader(rangeImagePath(pose.source));
            // Replaces what the user typed with the path the reader reports, so later messages
            // name the image itself even when a scan folder was given.
            pose.source = reader.path();
            pose.profile = combinedProfile(reader);
            // A column must mean the same sensor column in each pose, so the widths have to agree.
            // The first pose is compared with itself and passes.
            if (pose.profile.size() != poses[0].profile.size())
                throw ToolError(reader.path() + " has " + std::to_string(pose.profile.size()) + " columns, " +
                                poses[0].source + " " + std::to_string(poses[0].profile.size()) +
                                ": the poses must come from one window");
        }
        const int points = static_cast<int>(poses[0].profile.size());
        if (parsed.has("camera")) {
            // This camera is asked only for its model, window and profile length; no frames are
            // taken from it.
            Camera camera(parseCameraSpec(parsed.options.at("camera")));
            window = cameraWindow(camera);
            if (camera.profileLength() != points)
                throw ToolError("the camera has profiles of " + std::to_string(camera.profileLength()) +
                                " points, the range images " + std::to_string(points) +
                                ": they are not of its present window");
            knownWindow = true;
            from = std::string(modelName(camera.model())) + ", Window.X " + std::to_string(window.x) +
                   ", Window.W " + std::to_string(window.width);
        } else if (parsed.has("window-x")) {
            // With --window-x 512 and 1024 columns the window is x 512, width 1024. The sensor's
            // real width is not known here, so it is set to 1536, the smallest that holds the
            // window.
            window.x = static_cast<int>(windowX);
            window.width = points;
            window.sensor_width = static_cast<int>(windowX) + points;
            knownWindow = true;
            from = "no camera named, Window.X " + std::to_string(window.x);
        } else {
            // knownWindow stays false here, so the fit is given no window.
            from = "no camera named";
        }
    }

    // Both lists keep the order of poses. The pose numbers in the library's messages and in the
    // features are indexes into it, which rethrowWithSource and the summary below depend on.
    std::vector<double> heights;
    std::vector<std::vector<float>> profiles;
    for (const PoseView& pose : poses) {
        heights.push_back(pose.height);
        profiles.push_back(pose.profile);
    }
    Calibration calibration;
    try {
        calibration = Calibration::fit(target, heights, profiles, knownWindow ? &window : nullptr);
    } catch (const KitError& e) {
        // The picture is written for a refused fit too, since the profiles can show what was wrong
        // with a pose.
        if (parsed.has("report")) {
            // A report that cannot be written is only printed as a message, so it does not take
            // the place of the fit's own error, which is thrown afterwards.
            try {
                writeReport(parsed.options.at("report"), poses, {}, std::string("The fit was refused: ") + e.what());
                std::fprintf(stderr, "wrote %s: the poses' profiles, no features (the fit was refused)\n",
                             joinPath(parsed.options.at("report"), "poses.png").c_str());
            } catch (const ToolError& reportError) {
                std::fprintf(stderr, "vm3d calibrate: %s\n", reportError.what());
            }
        }
        // Does not return, so the code below runs only with a calibration that was fitted.
        rethrowWithSource(e, poses);
    }
    const vm3dcal_report report = calibration.report();
    const std::vector<vm3dcal_feature> features = calibration.features();
    // The report first: a calibration is written only when all went well.
    if (parsed.has("report"))
        writeReport(parsed.options.at("report"), poses, features, "Calibration of " + out + " (" + from + ")");
    calibration.save(out);

    std::printf("calibrated from %zu poses (%s): model %s\n", poses.size(), from.c_str(), report.model);
    std::fputs(describeReport(report).c_str(), stdout);
    // Sums up the residuals of each pose, so that one badly placed target stands out from the
    // overall figures.
    for (size_t k = 0; k < poses.size(); ++k) {
        int count = 0;
        double squares = 0.0;
        for (const auto& f : features)
            if (f.pose == static_cast<int>(k)) {
                // Both errors are in pixels, along the profile and in position, and are joined as
                // one distance: a single feature off by 0.03 and 0.04 gives 0.05 px RMS.
                const double dp = f.expected_point - f.point, dv = f.expected_position - f.position;
                squares += dp * dp + dv * dv;
                ++count;
            }
        // Counts poses from 0 as the library's messages do, while the prompts above count from 1.
        // A pose without features prints 0 instead of dividing by zero.
        std::printf("  pose %zu at %g mm: %d features, %.4f px RMS%s%s\n", k, poses[k].height, count,
                    count ? std::sqrt(squares / count) : 0.0, live ? "" : "  ", live ? "" : poses[k].source.c_str());
    }
    std::printf("wrote %s\n", out.c_str());
    if (parsed.has("report"))
        std::printf("wrote %s: poses.png, features.csv\n", joinPath(parsed.options.at("report"), "").c_str());
    return 0;
}

}  // namespace

// Ties the command's name and help to runCalibrate. The help repeats facts set there, such as the
// default of 10 frames and which options exclude each other, so both must be changed together.
// VM3D_CAMERA_HELP has to be a string literal, because it is joined to the text before it when
// compiled.
const Command kCalibrateCommand = {"calibrate", "fit a calibration to millimetres from a sawtooth target at known heights",
    "usage: vm3d calibrate --target sawtooth:P,D --pose HEIGHT=PATH --pose HEIGHT=PATH...\n"
    "                      [--window-x N | --camera CAMERA] --out FILE [--report DIR]\n"
    "       vm3d calibrate CAMERA --target sawtooth:P,D --heights H1,H2,... --out FILE\n"
    "                      [--frames N] [--timeout MS] [--report DIR]\n\n"
    "Fits a model of the camera that maps profiles to X and Z in millimetres in\n"
    "the laser plane, from a sawtooth target (symmetric teeth, valley-to-valley\n"
    "pitch P and depth D in mm) lying flat under the laser at two or more known\n"
    "heights (of its valleys, in mm), and saves it to FILE (JSON), which\n"
    "vm3d scan --calibration and vm3d cloud read.\n"
    "From range images: each --pose names a 16-bit range PNG as vm3d scan writes\n"
    "it (or a scan folder holding range.png) of the target at HEIGHT; its rows\n"
    "are combined per column. --camera CAMERA: they come from this camera's\n"
    "present window, whose model and window the calibration then records, so\n"
    "that scans and views of that camera may use it; without it (--window-x N:\n"
    "the images' window starts at sensor column N) the calibration names no\n"
    "camera and serves vm3d cloud alone.\n"
    "Live: asks for each height in turn (press Enter once the target is there)\n"
    "and grabs N frames (default 10) of it; a simulated camera with a scene in\n"
    "millimetres (Sim.Scene=sawtooth) moves its stage itself.\n"
    "Prints the residuals in mm and pixels (RMS and largest), the range the\n"
    "poses cover and each pose's features. --report DIR writes poses.png, each\n"
    "pose's profile with the valleys and tips found and their residuals\n"
    "magnified, and features.csv. A fit that is refused writes no FILE and\n"
    "leaves an earlier one as it was.\n\n" VM3D_CAMERA_HELP,
    runCalibrate};

}  // namespace vm3d
