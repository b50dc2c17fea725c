/*
 * Records frames as back-to-back PGM images, handing them from the calling thread to one writer
 * thread through a bounded queue. add() fixes the shape from the first frame and queues each frame
 * reference with its plane; run() pops them and writeFrame() puts them in the file. A write error
 * is stored, flagged and then rethrown to the caller by add() or finish(). The shape and the
 * finished flag have no lock, so add() and finish() must not run at the same time.
 */
#include "record/recorder.hpp"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "base/errors.hpp"

namespace vm3d {

FrameRecorder::FrameRecorder(OutputFile& file, WhenFull whenFull, Limits limits, std::string firstComment)
    : _file(file), _whenFull(whenFull), _firstComment(std::move(firstComment)), _queue(limits.frames, limits.bytes) {
    // Checked before the thread starts, so a throw here leaves no running thread behind. A line
    // break would end the PGM comment early and turn the rest into header data.
    if (_firstComment.find_first_of("\r\n") != std::string::npos)
        throw ToolError("a PGM comment is one line, not \"" + _firstComment + "\"");
    // Started last, when every member that run() uses has been initialised.
    _thread = std::thread([this] { run(); });
}

// The join is needed because the thread uses this object's members, and destroying a joinable
// std::thread terminates the program.
FrameRecorder::~FrameRecorder() {
    _queue.stop();
    if (_thread.joinable()) _thread.join();
}

// Does nothing when no failure is stored, so finish() can call it unconditionally.
void FrameRecorder::rethrowFailure() {
    std::lock_guard<std::mutex> lock(_failureMutex);
    if (_failure) std::rethrow_exception(_failure);
}

bool FrameRecorder::add(FrameRef frame) {
    if (_finished) throw ToolError("the recording into " + _file.name() + " is already finished");
    if (_failed.load()) rethrowFailure();
    const FramePlane p = framePlane(frame.get());
    // A height of 0 means no shape yet. The first frame sets it even if the queue then refuses
    // that frame.
    if (_height == 0) {
        _width = p.width;
        _height = p.height;
        _wide = p.wide;
    } else if (p.width != _width || p.height != _height || p.wide != _wide) {
        throw ToolError("a frame of " + std::to_string(p.width) + " x " + std::to_string(p.height) + " pixels (" +
                        (p.wide ? "16" : "8") + "-bit) arrived in a recording of " + std::to_string(_width) +
                        " x " + std::to_string(_height) + " (" + (_wide ? "16" : "8") +
                        "-bit): one recording holds frames of one shape");
    }
    // The size counted against the queue's byte limit: 1920 x 1080 at 16 bits is 4147200 bytes.
    const size_t bytes = static_cast<size_t>(p.width) * static_cast<size_t>(p.height) * (p.wide ? 2u : 1u);
    Held held{std::move(frame), p};
    const bool queued = _whenFull == WhenFull::Wait ? _queue.push(held, bytes) : _queue.tryPush(held, bytes);
    // A refusal can mean a full queue or one stopped by a failed write. run() sets _failed before
    // stopping the queue, so this check tells them apart and only real drops are counted.
    if (!queued) {
        if (_failed.load()) rethrowFailure();
        ++_dropped;
    }
    return queued;
}

void FrameRecorder::finish() {
    if (_finished) return;
    _finished = true;
    // Unlike stop() in the destructor, this lets the writer empty the queue first. After the join
    // the thread no longer touches the file.
    _queue.close();
    if (_thread.joinable()) _thread.join();
    rethrowFailure();
}

// An exception leaving this thread would end the program, so each one is caught and kept for the
// caller. The order matters: the failure is stored before _failed is set, so whoever sees the flag
// finds the exception.
void FrameRecorder::run() noexcept {
    Held held;
    while (_queue.pop(held)) {
        try {
            writeFrame(held.plane);
            // Lets the frame go now; otherwise held would keep it while pop() waits for the next
            // one.
            held.frame.reset();
            ++_written;
        } catch (...) {
            {
                std::lock_guard<std::mutex> lock(_failureMutex);
                _failure = std::current_exception();
            }
            _failed = true;
            // Nothing more is written; a waiting add() learns of the failure.
            _queue.stop();
            return;
        }
    }
}

// One write per frame: the PGM header and the pixels together, straight
// from the frame when its rows lie back to back as the file holds them,
// else through one buffer the writer keeps.
void FrameRecorder::writeFrame(const FramePlane& p) {
    // Large enough for two 10-digit sizes: 31 characters and the terminator.
    char header[48];
    const int headerBytes =
        std::snprintf(header, sizeof header, "P5\n%d %d\n%d\n", p.width, p.height, p.wide ? 65535 : 255);
    const size_t pixelBytes = p.wide ? 2 : 1;
    const size_t rowBytes = static_cast<size_t>(p.width) * pixelBytes;
    const size_t frameBytes = rowBytes * static_cast<size_t>(p.height);
    // Columns are packed when sample x sits at x times the sample size, so 16-bit sample 3 is at
    // offset 6. Rows must also follow each other by exactly rowBytes; padding or reversed rows
    // fail the test.
    bool packedColumns = true;
    for (int x = 0; x < p.width && packedColumns; ++x)
        packedColumns = p.table[x].x_offset == static_cast<int64_t>(x) * static_cast<int64_t>(pixelBytes);
    bool packedRows = packedColumns;
    const int64_t firstRow = p.table[0].y_offset;
    for (int y = 0; y < p.height && packedRows; ++y)
        packedRows = p.table[y].y_offset == firstRow + static_cast<int64_t>(y) * static_cast<int64_t>(rowBytes);

    iovec parts[2];
    parts[0].iov_base = header;
    parts[0].iov_len = static_cast<size_t>(headerBytes);
    std::string firstHeader;
    // The comment goes right after the magic number: header + 3 skips "P5\n", giving "P5\n#
    // comment\n640 480\n255\n". firstHeader is declared outside this block because parts points
    // into it until the write.
    if (_written.load() == 0 && !_firstComment.empty()) {
        firstHeader = "P5\n# " + _firstComment + "\n" + (header + 3);
        parts[0].iov_base = firstHeader.data();
        parts[0].iov_len = firstHeader.size();
    }
    // 16-bit frames take the other branch even when packed, since their bytes must be swapped. The
    // const_cast is there because iov_base is not const; writing only reads the pixels.
    if (packedRows && !p.wide) {
        parts[1].iov_base = const_cast<char*>(p.base + firstRow);
        parts[1].iov_len = frameBytes;
    } else {
        // Frames share one shape, so the buffer is allocated once and then reused.
        _buffer.resize(frameBytes);
        char* out = _buffer.data();
        for (int y = 0; y < p.height; ++y, out += rowBytes) {
            const char* row = p.base + p.table[y].y_offset;
            if (!p.wide) {
                if (packedColumns) {
                    std::memcpy(out, row, rowBytes);
                } else {
                    for (int x = 0; x < p.width; ++x) out[x] = row[p.table[x].x_offset];
                }
                continue;
            }
            // 16-bit samples go big-endian into the file.
            for (int x = 0; x < p.width; ++x) {
                uint16_t v;
                // Copied with memcpy because the sample's address may not be aligned for uint16_t.
                std::memcpy(&v, row + (packedColumns ? 2 * x : p.table[x].x_offset), 2);
                // For example 0x1234 becomes 0x3412, which a little-endian host stores as the
                // bytes 12 34.
                const uint16_t big = static_cast<uint16_t>(v << 8 | v >> 8);
                std::memcpy(out + 2 * x, &big, 2);
            }
        }
        parts[1].iov_base = _buffer.data();
        parts[1].iov_len = frameBytes;
    }
    _file.writeParts(parts, 2);
}

}  // namespace vm3d
