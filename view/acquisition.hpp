// The view's hold on the camera: one thread that grabs and decodes every
// frame at the camera's rate into a ring of recent frames, and runs the
// commands of the views (start, stop, feature reads and writes, saves)
// between frames. Views take copies of the newest state at their own pace;
// nothing they do waits on the camera, nor the camera on them.
#ifndef VM3D_VIEW_ACQUISITION_HPP
#define VM3D_VIEW_ACQUISITION_HPP

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <thread>
#include <vector>

#include "camera/camera.hpp"

namespace vm3d::view {

// What the frames look like now; changes with the window or mode.
struct FrameShape {
    int epoch = 0;       // counts reconfigurations
    int model = -1;
    int mode = 1;
    int length = 0;      // profile points
    int peaks = 0;       // peaks decoded per frame; 0 when the mode sends no peak data
    bool hasGrey = false;
    bool hasLinescan = false;
    int positionRange = 0;  // lines (RX71: columns) a position can fall in
    int greyBits = 8;
    int ringFrames = 0;
};

struct Stats {
    double frameRate = 0;     // frames decoded per second, over the last half second or so
    long long cameraLost = -1;  // the camera's count; -1 when its interface counts none
    double decodeMicros = 0;  // per frame, all arrays of all peaks
    uint64_t frames = 0;      // decoded since the view started
    bool running = false;
    std::string error;        // the latest failure of acquisition, until a frame decodes again
};

// A copy of the newest state for one view.
struct Snapshot {
    FrameShape shape;
    Stats stats;
    uint64_t seq = 0;  // the newest frame's number (1, 2, ...), 0 before the first
    std::vector<float> profile[2], quality[2];
    uint64_t firstRow = 0;  // frame number of the first range row
    int rows = 0;
    std::vector<uint16_t> range;  // rows x length, round(position * 64), 0 without a peak
    uint64_t greySeq = 0;
    int greyWidth = 0, greyHeight = 0;
    std::vector<uint8_t> grey;  // only when newer than asked for
};

class Acquisition {
public:
    struct Options {
        size_t ringBytes = 48u << 20;
        int maxRingFrames = 1000;
        int waitMs = 100;
        std::string saveFolder = "view-output";
        std::chrono::milliseconds greyInterval{33};
    };
    // Reads the camera's shape; throws KitError or ToolError when the camera
    // cannot be viewed.
    Acquisition(Camera& camera, Options options);
    ~Acquisition();
    Acquisition(const Acquisition&) = delete;
    Acquisition& operator=(const Acquisition&) = delete;

    // Starts the thread, grabbing at once.
    void start();
    // Freezes the camera and joins the threads; also waits for a save.
    void stop();

    uint64_t latestSeq() const { return seq_.load(std::memory_order_acquire); }
    int ringFrames() const;
    // The newest state with the range rows after frame `since` (at most
    // `maxRows`, the newest ones) and the grey image when newer than `greySince`.
    void snapshot(uint64_t since, uint64_t greySince, int maxRows, Snapshot& out) const;

    // Commands, run in order on the acquisition thread; `done` gets the reply
    // there (or on the save thread) and must hand it on quickly. False, with
    // `done` not called, when too many commands wait already.
    using Done = std::function<void(nlohmann::json)>;
    bool setRunning(bool run, Done done);
    bool readFeatures(Done done);
    bool writeFeature(const std::string& name, const std::string& value, Done done);
    bool save(int frames, int peak, Done done);

private:
    void loop();
    bool post(std::function<void()> command);
    void configure();
    void decodeOne();
    void copyGrey();
    void updateStats(bool force);
    void failed(const std::string& what);
    nlohmann::json doWrite(const std::string& name, const std::string& value);

    Camera& camera_;
    Options options_;

    // Acquisition thread only.
    bool running_ = false;
    std::vector<float> scratchProfile_[2], scratchWidth_[2], scratchQuality_[2];
    std::vector<int16_t> scratchLinescan_[2];
    std::vector<uint16_t> scratchRange_;
    std::chrono::steady_clock::time_point lastGrey_{}, markTime_{};
    uint64_t markFrames_ = 0;
    std::chrono::steady_clock::duration markDecode_{};
    int consecutiveFailures_ = 0;

    mutable std::mutex mutex_;  // guards what views copy
    FrameShape shape_;
    Stats stats_;
    uint64_t ringFirst_ = 1;    // oldest frame number held
    std::vector<float> ringProfile_[2], ringWidth_[2], ringQuality_[2];
    std::vector<int16_t> ringLinescan_[2];
    std::vector<uint16_t> ringRange_;
    uint64_t greySeq_ = 0;
    int greyWidth_ = 0, greyHeight_ = 0;
    std::vector<uint8_t> grey_;
    std::atomic<uint64_t> seq_{0};

    std::mutex commandMutex_;
    std::condition_variable commandReady_;
    std::deque<std::function<void()>> commands_;
    bool stopping_ = false;
    std::thread thread_;

    std::atomic<bool> saving_{false};
    std::thread saver_;
};

// Features the view changes only with acquisition frozen, since they shape
// the frames.
bool shapesFrames(const std::string& name);
bool isWritable(const std::string& name);

}  // namespace vm3d::view

#endif
