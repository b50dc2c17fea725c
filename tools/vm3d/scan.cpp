// vm3d scan: grabs frames from a camera and decodes them into a scan's files.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/numbers.hpp"
#include "base/signals.hpp"
#include "calibration/calibration.hpp"
#include "calibration/metric.hpp"
#include "camera/camera.hpp"
#include "image/pgm.hpp"
#include "scan/queue.hpp"
#include "scan/writer.hpp"
#include "vm3d/acquisition.hpp"
#include "vm3d/args.hpp"
#include "vm3d/command.hpp"
#include "vm3d/progress.hpp"

namespace vm3d {
namespace {

using Clock = std::chrono::steady_clock;

// Goes through double seconds, so parts of a second survive: 1500 us gives 0.0015.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Works in an order that must hold: options that need no camera are checked first, then those that
// depend on the camera's model and mode, then the folder is made, so a refused command leaves no
// folder behind. After that each frame is decoded on this thread into a row of the queue, the
// queue hands rows to the writer, and the summary is printed once both have finished.
int runScan(const Arguments& args) {
    const ParsedArgs parsed =
        parseArgs(args, {{"frames", true}, {"out", true}, {"peak", true}, {"scale-x", true},
                         {"scale-y", true}, {"scale-z", true}, {"timeout", true}, {"ply", true},
                         {"calibration", true}, {"grid", true}});
    if (parsed.positionals.size() > 1) throw UsageError("expected at most one CAMERA");
    // Returns a std::string of its own, so a fallback that is a temporary's c_str() may end with
    // the statement that passed it. has() is asked first because at() would throw for an option
    // that was not given.
    auto option = [&](const char* name, const char* fallback) {
        return parsed.has(name) ? parsed.options.at(name) : std::string(fallback);
    };
    const std::string cameraName = parsed.positionals.empty() ? kDefaultCamera : parsed.positionals[0];
    const CameraSpec spec = parseCameraSpec(cameraName);
    // A recording is scanned once through unless asked otherwise; the player
    // starts over after its last frame.
    constexpr long kMaxFrames = 0x7fffffff;
    // Capped before the cast, so the count fits the int that frames becomes. 0 means that no
    // recorded length is known, as for a live camera.
    const long recorded = spec.kind == CameraSpec::Kind::File
                              ? static_cast<long>(std::min<size_t>(countPgmFrames(spec.path), kMaxFrames))
                              : 0;
    // The default passes through the same parser and range check as a typed value. A recording of
    // 350 frames defaults to "350"; a camera, or a recording that counts 0 frames, defaults to
    // "200".
    const int frames = static_cast<int>(parseInteger(
        option("frames", recorded > 0 ? std::to_string(recorded).c_str() : "200"), "--frames", 1, kMaxFrames));
    // The peak is counted from 0: 0 is the first, 1 the second.
    const int peak = static_cast<int>(parseInteger(option("peak", "0"), "--peak", 0, 1));
    const int timeout = static_cast<int>(parseInteger(option("timeout", "5000"), "--timeout", 1, 3600000));
    ScanOptions options;
    Scales& scales = options.scales;
    scales.x = parseNumber(option("scale-x", "1"), "--scale-x");
    scales.y = parseNumber(option("scale-y", "1"), "--scale-y");
    scales.z = parseNumber(option("scale-z", "1"), "--scale-z");
    const std::string plyFormat = option("ply", "binary");
    if (plyFormat != "binary" && plyFormat != "ascii")
        throw UsageError("--ply is binary or ascii, not '" + plyFormat + "'");
    options.ply = plyFormat == "ascii" ? PlyFormat::Ascii : PlyFormat::BinaryLittleEndian;
    const std::string out = option("out", "scan-output");
    // Millimetres through a calibration: X and Z come from it, Y is frames
    // times --scale-y (mm per frame).
    const bool calibrated = parsed.has("calibration");
    // The four checks from here on turn away combinations that contradict each other before the
    // calibration file is read or the camera is opened.
    if (!calibrated && parsed.has("grid")) throw UsageError("--grid needs --calibration");
    if (calibrated && (parsed.has("scale-x") || parsed.has("scale-z")))
        throw UsageError("--scale-x and --scale-z do not go with --calibration, which gives X and Z in mm");
    if (calibrated && options.ply == PlyFormat::Ascii)
        throw UsageError("--ply ascii does not go with --calibration: the cloud in mm is binary");
    // Written as a negated comparison so that NaN is refused too; scales.y <= 0.0 would be false
    // for it.
    if (calibrated && !(scales.y > 0.0))
        throw UsageError("--scale-y is the distance between frames in mm with --calibration, above 0");
    // 0 stands for no grid step asked for, which is why an explicit --grid has to be above 0: a
    // typed 0 would otherwise look like the default.
    options.gridMm = parsed.has("grid") ? parseNumber(option("grid", "0"), "--grid") : 0.0;
    if (parsed.has("grid") && !(options.gridMm > 0.0))
        throw UsageError("--grid must be a number of millimetres above 0, not " + option("grid", ""));
    // Declared at this level because options.calibration later points at it: it has to outlive the
    // writer, which gets those options.
    Calibration calibration;
    // Loaded before the camera is opened, so a file that cannot be used ends the command without
    // touching the camera.
    if (calibrated) calibration = Calibration::load(option("calibration", ""));

    Camera camera(spec);
    const int model = camera.model();
    const int length = camera.profileLength();
    // From here on length is at least 1, so the largest column index, length - 1, is not negative.
    if (length <= 0)
        throw ToolError("the camera reports profiles of " + std::to_string(length) +
                        " points; check its window (Window.W, Window.H)");
    // A recording is always read as RX71 data in mode 1.
    const int mode = camera.isFile() ? 1 : camera.getInt("PeakDetector.Mode");
    if (mode == 0)
        throw ToolError("the camera is in 2D-only mode (PeakDetector.Mode=0) and sends no peak data; "
                        "set PeakDetector.Mode to 1 or 2 to scan");
    // The point cloud holds floats: no coordinate the scan can make may
    // overflow one (1e308 wrote "inf" and reported success).
    const struct { const char* option; double scale, largest; } extents[] = {
        {"--scale-x", scales.x, length - 1.0}, {"--scale-y", scales.y, frames - 1.0},
        {"--scale-z", scales.z, 1024.0}};
    // Column, frame and position are each tested at their largest value. With --frames 200 the
    // last frame is 199, so --scale-y 1e37 would reach 1.99e39, above the float limit of about
    // 3.4e38, and is refused. The negation catches NaN as well, and option + 2 skips the two
    // dashes to look the typed text up again.
    for (const auto& e : extents)
        if (!(std::fabs(e.scale) * e.largest <= std::numeric_limits<float>::max()))
            throw UsageError(std::string(e.option) + " " + option(e.option + 2, "1") +
                             " makes coordinates too large for the point cloud");
    if (peak == 1 && model != VM3DCAM_RX73)
        throw UsageError(std::string("--peak 1 needs an RX73; an ") + modelName(model) +
                         " reports one peak");
    // The peak count is asked for only with --peak 1, and by then the check above has made sure
    // that the model is an RX73.
    if (peak == 1 && camera.getInt("PeakDetector.NrOfPeaks") < 2)
        throw UsageError("--peak 1 needs PeakDetector.NrOfPeaks=2: the camera sends one peak");
    // The window is set before the writer is built and before grabbing starts, so the frames
    // scanned are those the calibration is meant for. The options hold a pointer, not a copy.
    if (calibrated) {
        calibration.applyCameraWindow(camera);
        options.calibration = &calibration;
    }
    const bool hasGrey = mode == 1;
    const bool hasLinescan = model == VM3DCAM_RX73;
    // Made only now, after the last check of options and camera.
    makeFolder(out);

    // Every frame goes into the files as it comes, so memory does not grow
    // with the number of frames; the files are written on a thread of their
    // own, so waiting for frames never waits for the disk. A recording
    // played back loses nothing by waiting for it; a camera does, and its
    // frames are dropped and counted instead. Ctrl-C while the camera was
    // being opened ended the tool at once, with nothing to keep.
    StopSignals stopSignals;
    ScanWriter writer(out, length, hasLinescan, options);
    // Declared after the writer it feeds, so it is destroyed first when an exception leaves this
    // function. The policy for a full queue follows from the source: a file can wait, a live
    // camera cannot.
    ScanQueue queue(writer, camera.isFile() ? ScanQueue::WhenFull::Wait : ScanQueue::WhenFull::Drop);
    Clock::duration decodeTime{};
    int decoded = 0;
    std::unique_ptr<Image> grey;
    // Stays -1 until the camera is asked, and a negative count is printed as not counted.
    int lost = -1;
    RunEnd end;
    // Counts the frames that arrived, whether or not they found a row; decoded counts those that
    // did. With 200 frames of which 3 found no row, received is 200 and decoded 197.
    int received = 0;

    // Taken before grab(), so the elapsed time includes starting the camera and waiting for the
    // first frame, and at the end also the finishing of the files.
    const auto start = Clock::now();
    camera.grab();
    warnOfSmallReceiveBuffer("scan", camera);
    {
        Progress progress("scanning", frames);
        try {
            // The count is tested first, so once the last wanted frame is in, there is no further
            // wait that could time out.
            while (received < frames && waitUnlessStopped(camera, timeout)) {
                // Without a free row the frame is passed over before any decoding, which keeps the
                // loop in step with the camera. It still counts as received and moves the progress
                // on.
                if (ScanRow* row = queue.freeRow()) {
                    const auto decodeStart = Clock::now();
                    // The first read passes false and the later ones true, as decodeOne() in the
                    // view does: that keeps the arrays of a row on one and the same frame.
                    // Changing the order of these calls means moving the false as well.
                    camera.profile(row->profile.data(), length, false, peak);
                    camera.width(row->width.data(), length, true, peak);
                    camera.quality(row->quality.data(), length, true, peak);
                    if (hasLinescan) camera.linescan(row->linescan.data(), length, true, peak);
                    decodeTime += Clock::now() - decodeStart;
                    ++decoded;
                    // The row belongs to the queue from here on and is not touched again in this
                    // loop.
                    queue.submit(row);
                }
                progress.update(++received);
            }
        } catch (const KitError&) {
            // The error is noted and not thrown on, so the frames decoded before it still become
            // files.
            end.failed(decoded);
        }
        end.signal = stopRequested();
        // Taken before freezeAfter(), since a stopped camera may keep no frame to cut the grey
        // image from. It needs a frame that was decoded, so decoded must be above 0.
        if (hasGrey && decoded > 0) {
            try {
                grey = std::make_unique<Image>(frameImage(camera.greyFrame(true).get()));
            } catch (const KitError&) {
                // A camera that failed may keep no frame: then no grey image.
                if (!end.failure) throw;
            }
        }
        lost = camera.lostFrames();
        freezeAfter(camera, end);
    }
    // The rows still queued have to be written before the writer's counts are read and its files
    // completed.
    queue.finish();
    // Tells a scan that got nothing from one whose frames found no room. Past this check at least
    // one frame was decoded, so the decoding time can be divided by decoded below.
    if (writer.frames() == 0)
        throw ToolError(received == 0 ? "stopped before the first frame: nothing written"
                                      : "every frame was dropped: nothing written");
    // A null pointer is passed when there is no grey image.
    writer.finish(grey.get());
    const double elapsed = seconds(Clock::now() - start);

    const uint64_t points = writer.points();
    const uint64_t valid = writer.validPoints();
    // The note about playing over again appears when more frames came than the recording holds:
    // 250 received from a recording of 100 start it over twice.
    std::printf("scanned %d frames of %d points from %s %s (peak %d) in %.2f s%s\n", writer.frames(), length,
                ifaceName(camera.iface()), modelName(model), peak, elapsed,
                recorded > 0 && received > recorded ? ", the recording played over again" : "");
    end.print(stdout, received);
    std::printf("lost frames: %s\n", lost < 0 ? "not counted on this interface" : std::to_string(lost).c_str());
    if (queue.dropped() > 0)
        std::printf("dropped:     %llu frames (the disk did not keep up; the files lack them)\n",
                    static_cast<unsigned long long>(queue.dropped()));
    // 192000 valid of 256000 points print as 75.0%. The test for 0 points keeps NaN out of the
    // summary.
    std::printf("points:      %llu valid of %llu (%.1f%%)\n", static_cast<unsigned long long>(valid),
                static_cast<unsigned long long>(points),
                points ? 100.0 * static_cast<double>(valid) / static_cast<double>(points) : 0.0);
    // Decoding alone, apart from waiting for the camera and writing files.
    std::printf("decoding:    %.1f us per frame (all arrays of one frame)\n", 1e6 * seconds(decodeTime) / decoded);
    // Uses received, so dropped frames count towards the rate: 200 frames in 4 s are 50.0 frames/s
    // even if some never reached the files.
    std::printf("achieved:    %.1f frames/s (camera, decoding and files together)\n",
                elapsed > 0 ? received / elapsed : 0.0);
    printTransportStatistics(stdout, camera);
    // The pointer is null when the writer has no height grid, and the line is then left out.
    if (const HeightGrid* grid = writer.heightGrid())
        std::printf("height map:  %d x %d, X %.4f to %.4f mm every %.4f mm, Y every %g mm\n", grid->columns,
                    writer.frames(), grid->x(0), grid->x(grid->columns - 1), grid->step, scales.y);
    // The list of files has to follow what the writer really produced: the calibrated parts depend
    // on calibrated, and the last part tells a grey image that exists from one the camera did not
    // keep and from a mode without any.
    std::printf("wrote %s: range.png (16-bit, position x 64), preview.png%s, cloud.ply (%s), scan.csv%s%s\n",
                joinPath(out, "").c_str(), calibrated ? " (colours in mm)" : "",
                calibrated ? "binary, mm" : options.ply == PlyFormat::Ascii ? "ASCII" : "binary",
                calibrated ? " (x, z in mm), heightmap.tiff (Z in mm)" : "",
                grey ? (grey->depth == 16 ? ", grey.png (16-bit)" : ", grey.png (8-bit)")
                     : hasGrey ? " (no grey image: the camera kept none)"
                               : " (no grey image: the camera sends peak data only)");
    // The result comes from end and is not a plain 0, because a failure or a signal may have cut
    // the scan short.
    return end.finish();
}

}  // namespace

// The options and defaults named here (200 frames, scan-output, scale 1, binary) repeat what
// runScan() parses, so both have to change together. The camera help is joined on by the compiler
// as an adjacent string literal.
const Command kScanCommand = {"scan", "grab and decode frames into range image, preview, point cloud and CSV",
    "usage: vm3d scan [CAMERA] [--frames N] [--out DIR] [--peak 0|1]\n"
    "                 [--scale-x S] [--scale-y S] [--scale-z S] [--timeout MS]\n"
    "                 [--ply binary|ascii] [--calibration FILE [--grid MM]]\n\n"
    "Grabs N frames and decodes every one: profile, width, quality\n"
    "and, on an RX73, the line scan, of the first peak or (--peak 1) the second.\n"
    "Writes into DIR (default scan-output):\n"
    "  range.png    16-bit grey, one row per frame, one column per profile point,\n"
    "               value = round(position * 64), 0 where there is no peak\n"
    "  preview.png  colour-mapped range image: red for the smallest positions (the\n"
    "               highest points), blue for the largest, black: no peak\n"
    "  cloud.ply    point cloud of the valid points: x = column, y = frame,\n"
    "               z = position, each times its --scale (default 1); binary\n"
    "               little-endian floats, or ASCII with --ply ascii\n"
    "  scan.csv     frame,column,profile,width,quality[,linescan] for every point\n"
    "  grey.png     the grey image of the last frame, when the mode has one\n"
    "With --calibration FILE (made by vm3d calibrate for this camera) the\n"
    "profiles are mapped to millimetres: cloud.ply holds x and z in mm and\n"
    "y = frame x --scale-y (mm per frame, default 1), scan.csv gets x and z in\n"
    "mm beside the raw values (empty where a point maps to none), preview.png\n"
    "is coloured by height in mm with a scale bar under it, and\n"
    "  heightmap.tiff  32-bit float TIFF of Z in mm, a row per frame, resampled\n"
    "               on a regular X grid every --grid mm (default the mean\n"
    "               spacing of the profile points), NaN where nothing was seen\n"
    "N is 200 by default (one pass over the simulator's scene), for a recording\n"
    "the number of frames it holds (it starts over after its last frame).\n"
    "Frames are written as they come: a scan may be of any length. The files\n"
    "replace those of an earlier scan in DIR all together, when the scan is done;\n"
    "other files in DIR stay. Frames wait in a queue for the disk: when the disk\n"
    "cannot keep up and the queue is full, frames are dropped and counted.\n"
    "Ctrl-C (SIGINT) or SIGTERM ends the scan with the frames received.\n"
    "Without CAMERA a simulated RX73 scans the simulator's built-in object.\n\n" VM3D_CAMERA_HELP,
    runScan};

}  // namespace vm3d
