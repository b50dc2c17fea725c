// Raw frames of the view into a PGM recording, written on a thread of its
// own behind a bounded queue, so that the disk never holds back the camera.
// The file appears under its name only when complete.
#ifndef VM3D_VIEW_RECORDER_HPP
#define VM3D_VIEW_RECORDER_HPP

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/output.hpp"
#include "image/image.hpp"

namespace vm3d::view {

class Recorder {
public:
    // A new recording `path`, written beside it until finished. `comment`
    // goes into the first frame's header. Throws ToolError.
    Recorder(std::string path, std::string comment, size_t maxQueuedBytes = 64u << 20);
    ~Recorder();  // discards an unfinished recording
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // False when the queue is full: that frame is not recorded, and counted.
    bool push(Image frame);
    // Writes what is queued and moves the file into place. Throws ToolError
    // (the recording is then discarded).
    void finish();

    const std::string& path() const { return path_; }
    long long written() const;
    long long skipped() const;

private:
    void run();

    std::string path_, comment_;
    size_t maxQueuedBytes_;
    std::unique_ptr<ReplacingFile> out_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Image> queue_;
    size_t queuedBytes_ = 0;
    bool ending_ = false;
    std::string failure_;
    long long written_ = 0, skipped_ = 0;
    std::thread thread_;
};

}  // namespace vm3d::view

#endif
