// vm3d cloud: a range image made earlier, in millimetres through a
// calibration: a point cloud and a height map.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/numbers.hpp"
#include "calibration/calibration.hpp"
#include "calibration/metric.hpp"
#include "image/tiff.hpp"
#include "scan/range.hpp"
#include "vm3d/args.hpp"
#include "vm3d/command.hpp"

namespace vm3d {
namespace {

// A new file beside its target, renamed over it once complete; removed
// unless committed, so a failure leaves what was there.
class NewFile {
public:
    explicit NewFile(const std::string& path) : path_(path) {
        struct stat info;
        if (::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
            throw ToolError(path + " exists and is not a regular file; outputs replace only regular files");
        const auto slash = path.rfind('/');
        temporary_ = slash == std::string::npos ? "." + path + ".XXXXXX"
                                                : path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".XXXXXX";
        fd_ = ::mkstemp(temporary_.data());
        if (fd_ < 0) {
            temporary_.clear();
            throw ToolError("cannot write " + path + ": " + std::strerror(errno));
        }
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd_, 0666 & ~mask);
    }
    ~NewFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!temporary_.empty()) ::unlink(temporary_.c_str());
    }
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    void write(const void* data, size_t size) {
        const char* at = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t n = ::write(fd_, at, size);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail();
            at += n;
            size -= static_cast<size_t>(n);
        }
    }
    void writeAt(uint64_t offset, const std::string& bytes) {
        if (::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes.size()))
            fail();
    }
    // Durable, then in place.
    void commit() {
        if (::fsync(fd_) != 0) fail();
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) fail();
        if (std::rename(temporary_.c_str(), path_.c_str()) != 0) fail();
        temporary_.clear();
    }

private:
    [[noreturn]] void fail() const { throw ToolError("cannot write " + path_ + ": " + std::strerror(errno)); }
    std::string path_, temporary_;
    int fd_ = -1;
};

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
    const double gridStep = positiveOption(parsed, "grid", 0.0);

    const Calibration calibration = Calibration::load(parsed.options.at("calibration"));
    RangeImageReader range(rangeImagePath(parsed.positionals[0]));
    const int points = range.width();
    calibration.checkProfileLength(points, range.path());
    MetricScan metric(calibration, points, gridStep, yPitch);
    const HeightGrid& grid = metric.grid();
    if (!(std::fabs(yPitch) * range.height() <= 3e38))
        throw UsageError("--y-pitch " + parsed.options.at("y-pitch") + " makes Y too large for the point cloud");

    std::string out = parsed.has("out") ? parsed.options.at("out") : range.path();
    if (!parsed.has("out")) {
        const auto slash = out.rfind('/');
        out = slash == std::string::npos ? "." : out.substr(0, slash + 1);
    }
    makeFolder(out);

    NewFile ply(joinPath(out, "cloud.ply"));
    NewFile heights(joinPath(out, "heightmap.tiff"));
    const std::string header = metricPlyHeader(0);
    ply.write(header.data(), header.size());
    FloatTiffWriter tiff(heights.fd(), heights.path(), grid.columns, metric.heightMapInfo());

    std::vector<float> positions(static_cast<size_t>(points));
    std::vector<char> bytes(12 * positions.size());
    uint64_t vertices = 0, seen = 0;
    int frames = 0;
    while (range.next(positions.data())) {
        metric.mapPositions(positions.data());
        const char* end = appendPlyPoints(metric.x(), static_cast<float>(frames * yPitch), metric.z(), points,
                                          bytes.data(), vertices);
        ply.write(bytes.data(), static_cast<size_t>(end - bytes.data()));
        tiff.addRow(metric.heightRow());
        for (float p : positions) seen += p > 0.0f ? 1 : 0;
        ++frames;
    }
    tiff.finish();
    ply.writeAt(0, metricPlyHeader(vertices));
    ply.commit();
    heights.commit();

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
