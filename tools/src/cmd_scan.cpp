// vm3d scan and record: grab frames from a camera and decode or keep them.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "camera.hpp"
#include "cli.hpp"
#include "commands.hpp"
#include "errors.hpp"
#include "output.hpp"
#include "pgm_io.hpp"
#include "png_io.hpp"
#include "progress.hpp"
#include "scan_data.hpp"

namespace vm3d {
namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// An empty name yields the folder with a closing slash, which the summary of runScan uses. An
// empty folder yields the bare name, relative to the current one.
std::string joinPath(const std::string& folder, const char* name) {
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// Shared by scan and record. A timeout leaves by exception, so neither caller has to test for a
// missing frame.
void nextFrame(Camera& camera, int timeoutMs) {
    if (!camera.wait(timeoutMs))
        throw KitError(VM3DCAM_ERR_TIMEOUT, "no frame within " + std::to_string(timeoutMs) + " ms");
}

}  // namespace

// Checks come in order of cost: the options first, then what only the opened camera can tell, and
// the output folder is made after both. A scan refused by these checks therefore leaves no new
// folder behind. After that each frame is decoded into the same four buffers and handed to the
// writer, and the summary is printed once the files are complete.
int runScan(const Arguments& args) {
    const ParsedArgs parsed =
        parseArgs(args, {{"frames", true}, {"out", true}, {"peak", true}, {"scale-x", true},
                         {"scale-y", true}, {"scale-z", true}, {"timeout", true}, {"ply", true}});
    if (parsed.positionals.size() > 1) throw UsageError("expected at most one CAMERA");
    // Returns a string by value, so the fallback may point into a temporary, as the one for
    // --frames does.
    auto option = [&](const char* name, const char* fallback) {
        return parsed.has(name) ? parsed.options.at(name) : std::string(fallback);
    };
    const std::string cameraName = parsed.positionals.empty() ? kDefaultCamera : parsed.positionals[0];
    const CameraSpec spec = parseCameraSpec(cameraName);
    // A recording is scanned once through unless asked otherwise; the player
    // starts over after its last frame.
    constexpr long kMaxFrames = 0x7fffffff;
    // The count is capped at the largest value --frames accepts, so a very long recording still
    // gives a valid default. Zero stands for a camera that is not a recording, and the default is
    // then 200 frames.
    const long recorded = spec.kind == CameraSpec::Kind::File
                              ? static_cast<long>(std::min<size_t>(countPgmFrames(spec.path), kMaxFrames))
                              : 0;
    const int frames = static_cast<int>(parseInteger(
        option("frames", recorded > 0 ? std::to_string(recorded).c_str() : "200"), "--frames", 1, kMaxFrames));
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

    Camera camera(spec);
    const int model = camera.model();
    const int length = camera.profileLength();
    // The buffers are sized from this length and the x extent is taken from length - 1, so zero or
    // less has to stop here.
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
    // The largest index or position times the scale must fit a float. With --scale-z 1e308 the
    // product 1e308 * 1024 overflows to infinity and fails the comparison, which is negated so
    // that a NaN would be refused too. fabs covers negative scales, and a single column or frame
    // has extent 0, so its scale is not limited. Adding 2 to the option skips its "--" to look up
    // what the user typed.
    for (const auto& e : extents)
        if (!(std::fabs(e.scale) * e.largest <= std::numeric_limits<float>::max()))
            throw UsageError(std::string(e.option) + " " + option(e.option + 2, "1") +
                             " makes coordinates too large for the point cloud");
    // Comes before the next check so that NrOfPeaks is asked only of an RX73.
    if (peak == 1 && model != VM3DCAM_RX73)
        throw UsageError(std::string("--peak 1 needs an RX73; an ") + modelName(model) +
                         " reports one peak");
    if (peak == 1 && camera.getInt("PeakDetector.NrOfPeaks") < 2)
        throw UsageError("--peak 1 needs PeakDetector.NrOfPeaks=2");
    // Mode 1 is the one from which a grey image is fetched after the last frame; in other modes
    // the summary says there is none.
    const bool hasGrey = mode == 1;
    const bool hasLinescan = model == VM3DCAM_RX73;
    // Has to precede the writer, which expects an existing folder.
    makeFolder(out);

    // Every frame goes into the files as it comes, so memory does not grow
    // with the number of frames.
    ScanWriter writer(out, length, hasLinescan, options);
    std::vector<float> profile(static_cast<size_t>(length)), width(profile.size()),
        quality(profile.size());
    // Allocated for every model so that a valid pointer can be passed on; without hasLinescan it
    // stays zero and the writer does not read it.
    std::vector<int16_t> linescan(profile.size());
    Clock::duration decodeTime{};
    std::unique_ptr<Image> grey;
    // Negative means that the interface does not count lost frames, and the summary prints it that
    // way.
    int lost = -1;

    // The clock starts before the grab and stops after the last file is written, so the achieved
    // rate includes camera start-up and completing the files.
    const auto start = Clock::now();
    camera.grab();
    {
        // The block ends the progress display before the files are completed and the summary is
        // printed.
        Progress progress("scanning", frames);
        for (int i = 0; i < frames; ++i) {
            nextFrame(camera, timeout);
            const auto decodeStart = Clock::now();
            camera.profile(profile.data(), length, false, peak);
            camera.width(width.data(), length, true, peak);
            camera.quality(quality.data(), length, true, peak);
            if (hasLinescan) camera.linescan(linescan.data(), length, true, peak);
            // Sums only the four decoding calls; the wait above and addFrame below are left out.
            decodeTime += Clock::now() - decodeStart;
            writer.addFrame(profile.data(), width.data(), quality.data(), linescan.data());
            progress.update(i + 1);
        }
        // One grey image serves the whole scan. It is fetched after the last profile and before
        // the camera is frozen.
        if (hasGrey && writer.frames() > 0) grey = std::make_unique<Image>(frameImage(camera.greyFrame(true).get()));
        lost = camera.lostFrames();
        camera.freeze();
    }
    writer.finish();
    if (grey)
        writePng(joinPath(out, "grey.png"), *grey);
    else
        std::remove(joinPath(out, "grey.png").c_str());  // one from an earlier scan would mislead
    const double elapsed = seconds(Clock::now() - start);

    const uint64_t points = writer.points();
    const uint64_t valid = writer.validPoints();
    // The note about playing over appears when more frames were asked for than recorded, such as
    // --frames 300 on a recording of 120.
    std::printf("scanned %d frames of %d points from %s %s (peak %d) in %.2f s%s\n", writer.frames(), length,
                ifaceName(camera.iface()), modelName(model), peak, elapsed,
                recorded > 0 && frames > recorded ? ", the recording played over again" : "");
    std::printf("lost frames: %s\n", lost < 0 ? "not counted on this interface" : std::to_string(lost).c_str());
    // The casts match %llu, since uint64_t is unsigned long on some platforms.
    std::printf("points:      %llu valid of %llu (%.1f%%)\n", static_cast<unsigned long long>(valid),
                static_cast<unsigned long long>(points),
                points ? 100.0 * static_cast<double>(valid) / static_cast<double>(points) : 0.0);
    // Decoding alone, apart from waiting for the camera and writing files.
    std::printf("decoding:    %.1f us per frame (all arrays of one frame)\n",
                1e6 * seconds(decodeTime) / writer.frames());
    std::printf("achieved:    %.1f frames/s (camera, decoding and files together)\n",
                elapsed > 0 ? writer.frames() / elapsed : 0.0);
    std::printf("wrote %s: range.png (16-bit, position x 64), preview.png, cloud.ply (%s), scan.csv%s\n",
                joinPath(out, "").c_str(), options.ply == PlyFormat::Ascii ? "ASCII" : "binary",
                grey ? (grey->depth == 16 ? ", grey.png (16-bit)" : ", grey.png (8-bit)")
                     : " (no grey image: the camera sends peak data only)");
    return 0;
}

namespace {

// Where a recording goes: standard output ("-"), or a new file beside the
// target that replaces it only once the recording is complete, so a failure
// never touches what was there and a symbolic link or device is never
// written through or removed.
class RecordingOutput {
public:
    // Settles the target's state and opens the new file before any frame is recorded, so a path
    // that cannot be used is reported early.
    explicit RecordingOutput(const std::string& path) : path_(path) {
        if (path == "-") {
            file_ = stdout;
            return;
        }
        struct stat info;
        // lstat looks at the name itself; stat would follow a symbolic link and report the file
        // behind it as regular.
        if (::lstat(path.c_str(), &info) == 0) {
            if (!S_ISREG(info.st_mode))
                throw ToolError(path + " is " + kindOf(info.st_mode) +
                                ", not a regular file: a recording replaces only a regular file "
                                "or goes to a new path (or to standard output as -)");
            // Replacing by rename needs only the folder's permission; a file
            // the user may not write stays as it is, as it did when written in place.
            if (::access(path.c_str(), W_OK) != 0)
                throw ToolError("cannot write " + path + ": " + std::strerror(errno));
            // The rename puts a new file in place of the old one, so the old permission bits are
            // carried over by hand and applied in commit().
            mode_ = info.st_mode & 0777;
        } else if (errno != ENOENT) {
            // Only a missing file is fine here. Other errors, such as a folder that may not be
            // searched, leave the target's state unknown.
            throw ToolError("cannot write " + path + ": " + std::strerror(errno));
        } else {
            // The mask can be read only by setting it, so it is put back at once. A mask of 022
            // gives 0666 & ~022 = 0644, the mode an ordinary newly created file would get.
            const mode_t mask = ::umask(0);
            ::umask(mask);
            mode_ = 0666 & ~mask;
        }
        // The new file goes into the target's own folder because rename cannot cross file systems.
        // "out/a.pgm" gives "out/.a.pgm.XXXXXX", and "a.pgm" gives "./.a.pgm.XXXXXX".
        const auto slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        // Named before the file exists, so that nothing can fail between
        // creating it and knowing what to remove.
        temporary_ = folder + (slash == std::string::npos ? "/." : ".") + name + ".XXXXXX";
        // mkstemp writes the chosen name over the X's in temporary_ itself, so the string then
        // holds the real path for rename and unlink.
        const int fd = ::mkstemp(temporary_.data());
        if (fd < 0) {
            // Nothing was created, so there must be no name left for discard() to unlink.
            temporary_.clear();
            throw ToolError("cannot write " + path + ": " + std::strerror(errno));
        }
        file_ = ::fdopen(fd, "wb");
        if (!file_) {
            // Saved first because close and unlink may change errno.
            const int error = errno;
            ::close(fd);
            // A constructor that throws does not get its destructor run, so the new file has to be
            // removed here.
            discard();
            throw ToolError("cannot write " + path + ": " + std::strerror(error));
        }
    }
    // Does the clean-up whenever commit() was not reached or failed; after a successful commit()
    // nothing is left to remove.
    ~RecordingOutput() { discard(); }
    RecordingOutput(const RecordingOutput&) = delete;
    RecordingOutput& operator=(const RecordingOutput&) = delete;

    // The stream stays owned by this object, so callers write to it but do not close it. For a
    // file target it is null once commit() has begun.
    std::FILE* file() const { return file_; }
    bool toStandardOutput() const { return path_ == "-"; }

    // Flushes, and moves the complete recording into place.
    void commit() {
        // Standard output is flushed but left open, since it belongs to the process. A write error
        // from earlier frames shows up through ferror.
        if (toStandardOutput()) {
            if (std::fflush(stdout) != 0 || std::ferror(stdout))
                throw ToolError(std::string("cannot write the recording to standard output: ") +
                                std::strerror(errno));
            return;
        }
        std::FILE* file = file_;
        // Cleared before the fclose below so that discard() cannot close the stream a second time.
        // temporary_ keeps its name, so a failure from here on still removes the new file.
        file_ = nullptr;
        // On disk before it replaces anything, so a crash leaves the old file or the new one.
        const bool flushed = std::fflush(file) == 0 && !std::ferror(file) &&
                             ::fchmod(::fileno(file), mode_) == 0 && ::fsync(::fileno(file)) == 0;
        // fclose may overwrite errno, so the value from the flushing steps is kept. The message
        // uses it when one of those failed, and otherwise the errno that fclose left.
        const int error = errno;
        // Closed even when flushing failed, so the descriptor is not leaked.
        const bool closed = std::fclose(file) == 0;
        if (!flushed || !closed)
            throw ToolError("cannot write " + path_ + ": " + std::strerror(flushed ? errno : error));
        // rename replaces the target in one step, so a reader opening the path finds either the
        // old recording or the complete new one.
        if (std::rename(temporary_.c_str(), path_.c_str()) != 0)
            throw ToolError("cannot move the recording into place at " + path_ + ": " + std::strerror(errno));
        // The name no longer exists after the rename, and clearing it keeps the destructor from
        // trying to unlink it.
        temporary_.clear();
    }

private:
    static std::string kindOf(mode_t mode) {
        if (S_ISLNK(mode)) return "a symbolic link";
        if (S_ISDIR(mode)) return "a folder";
        if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
        if (S_ISFIFO(mode)) return "a FIFO";
        if (S_ISSOCK(mode)) return "a socket";
        return "something else";
    }
    // May run more than once, as both members are reset to their empty state. It throws nothing
    // because the destructor calls it, and it leaves stdout open.
    void discard() noexcept {
        if (file_ && file_ != stdout) std::fclose(file_);
        file_ = nullptr;
        if (!temporary_.empty()) ::unlink(temporary_.c_str());
        temporary_.clear();
    }

    std::string path_;
    std::string temporary_;  // the new file until it is moved into place
    std::FILE* file_ = nullptr;
    // Set by the constructor for a file target and applied in commit(); mkstemp creates the file
    // readable and writable by its owner only.
    mode_t mode_ = 0644;
};

}  // namespace

// The output is prepared before the camera is opened, so a bad target fails without touching the
// camera. An exception in the loop, a timeout included, skips commit(), and the output's
// destructor then removes the partial file.
int runRecord(const Arguments& args) {
    const ParsedArgs parsed = parseArgs(args, {{"frames", true}, {"timeout", true}});
    if (parsed.positionals.size() != 2) throw UsageError("expected CAMERA and OUT.pgm");
    if (!parsed.has("frames")) throw UsageError("--frames N is required");
    const int frames = static_cast<int>(parseInteger(parsed.options.at("frames"), "--frames", 1, 1000000));
    const int timeout = static_cast<int>(parseInteger(
        parsed.has("timeout") ? parsed.options.at("timeout") : "5000", "--timeout", 1, 3600000));
    const std::string path = parsed.positionals[1];
    const CameraSpec spec = parseCameraSpec(parsed.positionals[0]);

    RecordingOutput output(path);
    Camera camera(spec);
    int written = 0;
    // Kept past the loop because the summary takes size and depth from the final frame; --frames
    // is at least 1, so there is one.
    Image last;
    {
        Progress progress("recording", frames);
        camera.grab();
        for (; written < frames; ++written) {
            nextFrame(camera, timeout);
            last = frameImage(camera.rawFrame(false).get());
            writePgmFrame(output.file(), last, path);
            progress.update(written + 1);
        }
        camera.freeze();
    }
    // Comes before the summary, so "recorded" is printed only after the recording is in place.
    output.commit();
    const int lost = camera.lostFrames();
    // The recording itself may be what goes to standard output.
    std::FILE* summary = output.toStandardOutput() ? stderr : stdout;
    std::fprintf(summary, "recorded %d frames of %d x %d pixels (%d-bit) to %s\n", written, last.width,
                 last.height, last.depth, output.toStandardOutput() ? "standard output" : path.c_str());
    if (lost >= 0) std::fprintf(summary, "lost frames: %d\n", lost);
    return 0;
}

}  // namespace vm3d
