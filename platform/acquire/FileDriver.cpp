// Recording player behind "file.fgd": parameters is the path of a PGM
// recording, whose images are presented one per wait, looping at the end.
// Each image is read from the file at its wait, so memory does not grow with
// the file, and opening an evenly spaced recording reads three headers
// whatever its length (PgmFile.hpp).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "Object.hpp"
#include "Recording.hpp"

namespace acquire {

namespace {

// A wait while not acquiring really waits, but never longer than this.
constexpr int kMaxWaitMs = 60000;

class FileDriver final : public Driver {
public:
    explicit FileDriver(std::unique_ptr<pgm::File> recording) : _recording(std::move(recording)) {}

    ~FileDriver() override {
        if (_present) dropReference(*_present);
    }

    void grab() override {
        std::lock_guard<std::mutex> lock(_mutex);
        _acquiring = true;
        _started.notify_all();
    }

    void freeze() override {
        std::lock_guard<std::mutex> lock(_mutex);
        _acquiring = false;
    }

    bool wait(int timeoutMs) override {
        if (timeoutMs < 0) raise(TEV3D_ERR_GENERAL, "Invalid time-out %d ms", timeoutMs);
        std::unique_lock<std::mutex> lock(_mutex);
        // A grab from another thread during the wait ends it early.
        if (!_started.wait_for(lock, std::chrono::milliseconds(std::min(timeoutMs, kMaxWaitMs)),
                               [this] { return _acquiring; }))
            return false;
        // A recording read header by header after open may hold fewer
        // images than its first ones promised.
        if (_next >= _recording->images()) _next = 0;
        const size_t image = _next;
        // An image that cannot be read fails its own wait only: the next
        // wait goes on with the image after it.
        _next = (image + 1) % _recording->images();
        FrameObject* next = imageFrame(*_recording, image).release();
        if (_present) dropReference(*_present);
        _present = next;
        return true;
    }

    tev3d_frame presentFrame() override {
        std::lock_guard<std::mutex> lock(_mutex);
        if (!_present)
            raise(TEV3D_ERR_GENERAL,
                  "No frame yet: the recording presents its first frame at the first wait after "
                  "grab");
        _present->share();
        return handleOf(_present);
    }

    int lostFrames() override { return 0; }

    // A recording has no settings; every configuration is accepted and has no
    // effect, as on a camera whose settings are already what was asked.
    void reconfig(const std::string&) override {}

    void* driverData() override {
        raise(TEV3D_ERR_GENERAL, "The recording player (\"file.fgd\") has no driver data");
    }

    tev3d_function_pointer function(const std::string& name) override {
        raise(TEV3D_ERR_GENERAL, "The recording player (\"file.fgd\") has no function \"%s\"",
              name.c_str());
    }

private:
    const std::unique_ptr<const pgm::File> _recording;
    std::mutex _mutex;
    std::condition_variable _started;
    bool _acquiring = false;
    size_t _next = 0;
    FrameObject* _present = nullptr;
};

std::unique_ptr<Driver> openFileDriver(const std::string& parameters) {
    if (parameters.empty()) raise(TEV3D_ERR_GENERAL, "No recording file given for \"file.fgd\"");
    return std::make_unique<FileDriver>(openRecording(parameters));
}

[[maybe_unused]] const bool registered = registerDriver("file.fgd", openFileDriver);

}  // namespace

}  // namespace acquire
