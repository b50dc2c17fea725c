// vm3d record: stores a camera's raw frames as a PGM recording.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "base/errors.hpp"
#include "base/numbers.hpp"
#include "base/output.hpp"
#include "base/signals.hpp"
#include "camera/camera.hpp"
#include "image/pgm.hpp"
#include "record/recorder.hpp"
#include "vm3d/acquisition.hpp"
#include "vm3d/args.hpp"
#include "vm3d/command.hpp"
#include "vm3d/progress.hpp"

namespace vm3d {
namespace {

// What the player needs to play the recording at the rate it was made at:
// a recording's own, else the camera's setting; 0 when neither says.
double sourceFrameRate(Camera& camera) {
    if (camera.isFile()) return recordedFrameRate(camera.spec().path);
    try {
        const double rate = camera.getFloat("AcquisitionFrameRate");
        return std::isfinite(rate) && rate > 0 ? rate : 0;
    } catch (const KitError&) {
        return 0;
    }
}

int runRecord(const Arguments& args) {
    const ParsedArgs parsed = parseArgs(args, {{"frames", true}, {"timeout", true}});
    if (parsed.positionals.size() != 2) throw UsageError("expected CAMERA and OUT.pgm");
    if (!parsed.has("frames")) throw UsageError("--frames N is required");
    const int frames = static_cast<int>(parseInteger(parsed.options.at("frames"), "--frames", 1, 0x7fffffff));
    const int timeout = static_cast<int>(parseInteger(
        parsed.has("timeout") ? parsed.options.at("timeout") : "5000", "--timeout", 1, 3600000));
    const std::string path = parsed.positionals[1];
    const CameraSpec spec = parseCameraSpec(parsed.positionals[0]);
    const bool toStandardOutput = path == "-";

    // A new file beside the target, moved into place once the recording is
    // complete: a failed recording leaves whatever was there.
    std::unique_ptr<ReplacingFile> replacing;
    OutputFile standardOutput;
    if (toStandardOutput) {
        const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) throw ToolError(std::string("cannot write standard output: ") + std::strerror(errno));
        standardOutput = OutputFile(fd, "the recording to standard output");
    } else {
        replacing = std::make_unique<ReplacingFile>(path);
    }
    OutputFile& file = toStandardOutput ? standardOutput : replacing->file();

    Camera camera(spec);
    // Only now: Ctrl-C while a camera is being opened ends the tool at once,
    // with nothing to keep.
    StopSignals stopSignals;
    // A recording played back loses nothing by waiting for the disk; a
    // camera does: its frames are dropped and counted instead.
    const double rate = sourceFrameRate(camera);
    FrameRecorder recorder(file, camera.isFile() ? FrameRecorder::WhenFull::Wait : FrameRecorder::WhenFull::Drop, {},
                           rate > 0 ? frameRateComment(rate) : std::string());
    RunEnd end;
    int received = 0;
    const auto start = std::chrono::steady_clock::now();
    {
        Progress progress("recording", frames);
        camera.grab();
        warnOfSmallReceiveBuffer("record", camera);
        try {
            while (received < frames && waitUnlessStopped(camera, timeout)) {
                recorder.add(camera.rawFrame(false));
                progress.update(++received);
            }
        } catch (const KitError&) {
            end.failed(received);
        } catch (const ToolError&) {
            // A failed write loses the recording; a frame of another shape
            // ends it with what came before.
            if (recorder.failed()) throw;
            end.failed(received);
        }
        end.signal = stopRequested();
        freezeAfter(camera, end);
    }
    recorder.finish();
    if (recorder.written() == 0)
        throw ToolError(received == 0 ? "stopped before the first frame: nothing recorded"
                                      : "every frame was dropped: nothing recorded");
    if (toStandardOutput)
        file.close();
    else
        replacing->commit();
    const int lost = camera.lostFrames();
    // The recording itself may be what goes to standard output.
    std::FILE* summary = toStandardOutput ? stderr : stdout;
    std::fprintf(summary, "recorded %llu frames of %d x %d pixels (%d-bit) to %s in %.2f s\n",
                 static_cast<unsigned long long>(recorder.written()), recorder.width(), recorder.height(),
                 recorder.depth(), toStandardOutput ? "standard output" : path.c_str(),
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    end.print(summary, received);
    if (lost >= 0) std::fprintf(summary, "lost frames: %d\n", lost);
    if (recorder.dropped() > 0)
        std::fprintf(summary, "dropped frames: %llu (the disk did not keep up; the recording lacks them)\n",
                     static_cast<unsigned long long>(recorder.dropped()));
    else
        std::fprintf(summary, "dropped frames: 0\n");
    printTransportStatistics(summary, camera);
    return end.finish();
}

}  // namespace

const Command kRecordCommand = {"record", "store raw frames as a PGM recording",
    "usage: vm3d record CAMERA --frames N [--timeout MS] OUT.pgm\n\n"
    "Stores N raw frames back to back as binary PGM (8-bit, or 16-bit big-endian\n"
    "for 16-bit frames), the format that file: cameras play back. OUT.pgm appears\n"
    "when the recording is complete; - sends it to standard output. Its first\n"
    "header names the rate the frames came at (# frame-rate R: the camera's\n"
    "AcquisitionFrameRate, or the rate a recording played names), for the view\n"
    "to play it back at; none when the camera does not say.\n"
    "Frames wait in a queue for the disk: when the disk cannot keep up and the\n"
    "queue is full, frames are dropped and counted in the summary.\n"
    "Ctrl-C (SIGINT) or SIGTERM ends the recording with the frames received.\n\n" VM3D_CAMERA_HELP,
    runRecord};

}  // namespace vm3d
