// Raw frames stored as a PGM recording (frames back to back, 8-bit, or
// 16-bit big-endian), written on a thread of its own so that the thread
// that waits for frames never waits for the disk:
//
//     vm3d::ReplacingFile out(path);
//     vm3d::FrameRecorder recorder(out.file(), vm3d::FrameRecorder::WhenFull::Drop, {},
//                                  vm3d::frameRateComment(rate));
//     for (each frame) recorder.add(camera.rawFrame(false));
//     recorder.finish();   // all queued frames written
//     out.commit();
//
// The recorder holds the frames it has not written yet (their references,
// not copies), up to a bound in frames and in bytes. A disk slower than the
// camera fills that queue; after that each new frame is dropped and
// counted, or (WhenFull::Wait, for sources that lose nothing by waiting,
// such as a recording played back) waited for.
#ifndef VM3D_RECORD_RECORDER_HPP
#define VM3D_RECORD_RECORDER_HPP

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/handoff.hpp"
#include "base/output.hpp"
#include "camera/camera.hpp"

namespace vm3d {

// What the queue of frames waiting for the disk may hold: a quarter of a
// second of the fastest cameras at full size, and few enough bytes for a
// 32-bit process.
struct RecorderLimits {
    size_t frames = 128;
    size_t bytes = size_t{256} << 20;
};

class FrameRecorder {
public:
    enum class WhenFull { Drop, Wait };
    using Limits = RecorderLimits;

    // Writes into `file`, which only the recorder's thread touches until
    // finish() returns. `firstComment` (one line; none when empty) goes
    // into the first frame's header, where the player looks for the rate.
    // Throws ToolError for a comment of more than one line.
    FrameRecorder(OutputFile& file, WhenFull whenFull, Limits limits = Limits(), std::string firstComment = {});
    // Stops the thread; frames not yet written are let go.
    ~FrameRecorder();
    FrameRecorder(const FrameRecorder&) = delete;
    FrameRecorder& operator=(const FrameRecorder&) = delete;

    // Takes over the frame's reference. True when the frame is queued,
    // false when it was dropped for a full queue. Throws ToolError for a
    // frame of another size or pixel depth than the first (one recording
    // holds frames of one shape), KitError for a frame without valid pixels,
    // and the writer's ToolError once a write has failed.
    bool add(FrameRef frame);
    // Writes everything queued and ends the thread; throws the writer's
    // failure. Further adds are refused.
    void finish();

    // Whether a write failed (add() and finish() then throw its failure).
    bool failed() const { return _failed.load(); }
    uint64_t written() const { return _written.load(); }
    uint64_t dropped() const { return _dropped.load(); }
    size_t queueFrames() const { return _queue.maxItems(); }
    // The recording's shape, from its first frame (0 before it).
    int width() const { return _width; }
    int height() const { return _height; }
    int depth() const { return _height > 0 ? (_wide ? 16 : 8) : 0; }

private:
    struct Held {
        FrameRef frame;
        FramePlane plane;
    };
    void run() noexcept;
    void writeFrame(const FramePlane& plane);
    void rethrowFailure();

    OutputFile& _file;
    const WhenFull _whenFull;
    const std::string _firstComment;
    HandOff<Held> _queue;
    std::thread _thread;
    std::atomic<uint64_t> _written{0}, _dropped{0};
    std::atomic<bool> _failed{false};
    std::mutex _failureMutex;
    std::exception_ptr _failure;
    std::vector<char> _buffer;  // the writer's: a frame rearranged or byte-swapped
    int _width = 0, _height = 0;
    bool _wide = false;
    bool _finished = false;
};

}  // namespace vm3d

#endif
