// vm3d cloud: a range image made earlier, in millimetres through a
// calibration: a point cloud and a height map.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/numbers.hpp"
#include "base/output.hpp"
#include "calibration/calibration.hpp"
#include "calibration/metric.hpp"
#include "image/tiff.hpp"
#include "scan/range.hpp"
#include "vm3d/args.hpp"
#include "vm3d/command.hpp"

namespace vm3d {
namespace {

// Returns the fallback unchecked when the option is absent, so a default may lie outside the range
// demanded of the user. The negated comparison also refuses NaN, for which value > 0.0 is false.
double positiveOption(const ParsedArgs& parsed, const char* name, double fallback) {
    if (!parsed.has(name)) return fallback;
    const std::string what = std::string("--") + name;
    const double value = parseNumber(parsed.options.at(name), what);
    if (!(value > 0.0)) throw UsageError(what + " must be a number of millimetres above 0, not " + parsed.options.at(name));
    return value;
}

int runCloud(const Arguments& args) {
    const ParsedArgs parsed = parseArgs(args, {{"calibration", true}, {"y-pitch", true}, {"grid", true}, {"out", true}});
    if (parsed.positionals.size() != 1) throw UsageError("expected one PATH: a range image or a scan folder");
    if (!parsed.has("calibration")) throw UsageError("--calibration FILE is required");
    const double yPitch = positiveOption(parsed, "y-pitch", 1.0);
    // Because a given --grid must be above 0, the 0.0 here can only mean that no step was asked
    // for: "--grid 0" is a usage error, not a way to select the default spacing.
    const double gridStep = positiveOption(parsed, "grid", 0.0);

    const Calibration calibration = Calibration::load(parsed.options.at("calibration"));
    RangeImageReader range(rangeImagePath(parsed.positionals[0]));
    const int points = range.width();
    calibration.checkProfileLength(points, range.path());
    MetricScan metric(calibration, points, gridStep, yPitch);
    const HeightGrid& grid = metric.grid();
    // Y is stored as a float, whose largest value is about 3.4e38, so the last frame's Y must stay
    // below that. A pitch of 1e36 over 1000 rows gives 1e39 and is refused; infinity and NaN fail
    // the negated test too.
    if (!(std::fabs(yPitch) * range.height() <= 3e38))
        throw UsageError("--y-pitch " + parsed.options.at("y-pitch") + " makes Y too large for the point cloud");

    std::string out = parsed.has("out") ? parsed.options.at("out") : range.path();
    if (!parsed.has("out")) {
        const auto slash = out.rfind('/');
        // The slash is kept so that a file in the root folder gives "/" and not an empty path:
        // "scans/a/range.png" gives "scans/a/", a bare "range.png" gives ".".
        out = slash == std::string::npos ? "." : out.substr(0, slash + 1);
    }
    makeFolder(out);

    ReplacingFile ply(joinPath(out, "cloud.ply"));
    ReplacingFile heights(joinPath(out, "heightmap.tiff"));
    // The vertex count is known only after the last frame, so a header counting 0 holds the place.
    // The one written over it at the end must have the same length, or it would overwrite points
    // or leave a gap.
    const std::string header = metricPlyHeader(0);
    ply.file().write(header.data(), header.size());
    // libtiff writes through the descriptor; the file's own buffer stays empty.
    FloatTiffWriter tiff(heights.file().fd(), heights.path(), grid.columns, metric.heightMapInfo());

    std::vector<float> positions(static_cast<size_t>(points));
    // Room for a frame in which every point is mapped: x, y and z as 4-byte floats make 12 bytes a
    // point, so 640 points need 7680.
    std::vector<char> bytes(12 * positions.size());
    uint64_t vertices = 0, seen = 0;
    int frames = 0;
    while (range.next(positions.data())) {
        // Has to come first in each pass: x(), z() and heightRow() below deliver the results for
        // the frame mapped here.
        metric.mapPositions(positions.data());
        // Y is multiplied out in double from the frame number, so rounding does not add up over a
        // long scan; the first frame lies at Y 0. The returned end limits the write to the bytes
        // filled for this frame.
        const char* end = appendPlyPoints(metric.x(), static_cast<float>(frames * yPitch), metric.z(), points,
                                          bytes.data(), vertices);
        ply.file().write(bytes.data(), static_cast<size_t>(end - bytes.data()));
        tiff.addRow(metric.heightRow());
        for (float p : positions) seen += p > 0.0f ? 1 : 0;
        ++frames;
    }
    // The TIFF goes through the descriptor owned by heights, so it must be complete before heights
    // is committed.
    tiff.finish();
    const std::string counted = metricPlyHeader(vertices);
    ply.file().seek(0);
    ply.file().write(counted.data(), counted.size());
    ply.commit();
    heights.commit();

    // Widened before multiplying: 100000 frames of 50000 points are 5000000000, more than a 32-bit
    // int holds.
    const uint64_t total = static_cast<uint64_t>(frames) * static_cast<uint64_t>(points);
    std::printf("mapped %d frames of %d points from %s\n", frames, points, range.path().c_str());
    std::printf("points:      %llu in millimetres of %llu with a peak (%llu in all)\n",
                static_cast<unsigned long long>(vertices), static_cast<unsigned long long>(seen),
                static_cast<unsigned long long>(total));
    std::printf("height map:  %d x %d, X %.4f to %.4f mm every %.4f mm, Y every %g mm\n", grid.columns, frames,
                grid.x(0), grid.x(grid.columns - 1), grid.step, yPitch);
    std::printf("wrote %s: cloud.ply (binary, mm), heightmap.tiff (32-bit float, Z in mm, NaN: not seen)\n",
                joinPath(out, "").c_str());
    return 0;
}

}  // namespace

// After a usage error main prints this text only up to its first blank line, so the synopsis must
// stay ahead of it.
const Command kCloudCommand = {"cloud", "a range image made earlier in millimetres: point cloud and height map",
    "usage: vm3d cloud PATH --calibration FILE [--y-pitch MM] [--grid MM] [--out DIR]\n\n"
    "Maps a range image (a 16-bit range PNG as vm3d scan writes it, or a scan\n"
    "folder holding range.png) through a calibration made by vm3d calibrate and\n"
    "writes into DIR (default: the folder of the range image):\n"
    "  cloud.ply       the points in millimetres: binary little-endian float\n"
    "                  x, y, z, one vertex per point the calibration maps;\n"
    "                  y = frame x --y-pitch (default 1 mm)\n"
    "  heightmap.tiff  32-bit float TIFF of Z in mm, one row per frame, resampled\n"
    "                  on a regular X grid every --grid mm (default the mean\n"
    "                  spacing of the profile points), NaN where nothing was seen\n"
    "The files replace earlier ones only once complete.\n",
    runCloud};

}  // namespace vm3d
