// vm3d record: stores a camera's raw frames as a PGM recording.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/errors.hpp"
#include "base/numbers.hpp"
#include "camera/camera.hpp"
#include "image/pgm.hpp"
#include "vm3d/args.hpp"
#include "vm3d/command.hpp"
#include "vm3d/progress.hpp"

namespace vm3d {
namespace {

// Where a recording goes: standard output ("-"), or a new file beside the
// target that replaces it only once the recording is complete, so a failure
// never touches what was there and a symbolic link or device is never
// written through or removed.
class RecordingOutput {
public:
    explicit RecordingOutput(const std::string& path) : path_(path) {
        if (path == "-") {
            file_ = stdout;
            return;
        }
        struct stat info;
        if (::lstat(path.c_str(), &info) == 0) {
            if (!S_ISREG(info.st_mode))
                throw ToolError(path + " is " + kindOf(info.st_mode) +
                                ", not a regular file: a recording replaces only a regular file "
                                "or goes to a new path (or to standard output as -)");
            // Replacing by rename needs only the folder's permission; a file
            // the user may not write stays as it is, as it did when written in place.
            if (::access(path.c_str(), W_OK) != 0)
                throw ToolError("cannot write " + path + ": " + std::strerror(errno));
            mode_ = info.st_mode & 0777;
        } else if (errno != ENOENT) {
            throw ToolError("cannot write " + path + ": " + std::strerror(errno));
        } else {
            const mode_t mask = ::umask(0);
            ::umask(mask);
            mode_ = 0666 & ~mask;
        }
        const auto slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        // Named before the file exists, so that nothing can fail between
        // creating it and knowing what to remove.
        temporary_ = folder + (slash == std::string::npos ? "/." : ".") + name + ".XXXXXX";
        const int fd = ::mkstemp(temporary_.data());
        if (fd < 0) {
            temporary_.clear();
            throw ToolError("cannot write " + path + ": " + std::strerror(errno));
        }
        file_ = ::fdopen(fd, "wb");
        if (!file_) {
            const int error = errno;
            ::close(fd);
            discard();
            throw ToolError("cannot write " + path + ": " + std::strerror(error));
        }
    }
    ~RecordingOutput() { discard(); }
    RecordingOutput(const RecordingOutput&) = delete;
    RecordingOutput& operator=(const RecordingOutput&) = delete;

    std::FILE* file() const { return file_; }
    bool toStandardOutput() const { return path_ == "-"; }

    // Flushes, and moves the complete recording into place.
    void commit() {
        if (toStandardOutput()) {
            if (std::fflush(stdout) != 0 || std::ferror(stdout))
                throw ToolError(std::string("cannot write the recording to standard output: ") +
                                std::strerror(errno));
            return;
        }
        std::FILE* file = file_;
        file_ = nullptr;
        // On disk before it replaces anything, so a crash leaves the old file or the new one.
        const bool flushed = std::fflush(file) == 0 && !std::ferror(file) &&
                             ::fchmod(::fileno(file), mode_) == 0 && ::fsync(::fileno(file)) == 0;
        const int error = errno;
        const bool closed = std::fclose(file) == 0;
        if (!flushed || !closed)
            throw ToolError("cannot write " + path_ + ": " + std::strerror(flushed ? errno : error));
        if (std::rename(temporary_.c_str(), path_.c_str()) != 0)
            throw ToolError("cannot move the recording into place at " + path_ + ": " + std::strerror(errno));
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
    void discard() noexcept {
        if (file_ && file_ != stdout) std::fclose(file_);
        file_ = nullptr;
        if (!temporary_.empty()) ::unlink(temporary_.c_str());
        temporary_.clear();
    }

    std::string path_;
    std::string temporary_;  // the new file until it is moved into place
    std::FILE* file_ = nullptr;
    mode_t mode_ = 0644;
};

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
    Image last;
    {
        Progress progress("recording", frames);
        camera.grab();
        for (; written < frames; ++written) {
            waitForFrame(camera, timeout);
            last = frameImage(camera.rawFrame(false).get());
            writePgmFrame(output.file(), last, path);
            progress.update(written + 1);
        }
        camera.freeze();
    }
    output.commit();
    const int lost = camera.lostFrames();
    // The recording itself may be what goes to standard output.
    std::FILE* summary = output.toStandardOutput() ? stderr : stdout;
    std::fprintf(summary, "recorded %d frames of %d x %d pixels (%d-bit) to %s\n", written, last.width,
                 last.height, last.depth, output.toStandardOutput() ? "standard output" : path.c_str());
    if (lost >= 0) std::fprintf(summary, "lost frames: %d\n", lost);
    return 0;
}

}  // namespace

const Command kRecordCommand = {"record", "store raw frames as a PGM recording",
    "usage: vm3d record CAMERA --frames N [--timeout MS] OUT.pgm\n\n"
    "Stores N raw frames back to back as binary PGM (8-bit, or 16-bit big-endian\n"
    "for 16-bit frames), the format that file: cameras play back.\n\n" VM3D_CAMERA_HELP,
    runRecord};

}  // namespace vm3d
