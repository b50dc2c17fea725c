// The view's hold on the camera: one thread that grabs and decodes every
// frame at the camera's rate (a recording's at its recorded rate) into a
// ring of recent frames, and runs the commands of the views (start, stop,
// feature reads and writes, saves, recordings, reconnecting) between
// frames. Views take copies of the newest state at their own pace; nothing
// they do waits on the camera, nor the camera on them.
#ifndef VM3D_VIEW_ACQUISITION_HPP
#define VM3D_VIEW_ACQUISITION_HPP

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <thread>
#include <vector>

#include "camera/camera.hpp"
#include "vm3dcal.h"

namespace vm3d::view {

class Recorder;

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
    int windowX = 0, windowY = 0, windowW = 0, windowH = 0;
    // With a calibration given: whether it maps this window's profiles, or
    // why not. Range rows then hold heights: mm = origin + (value - 1) * step.
    bool hasCalibration = false;
    bool calibrated = false;
    std::string calibrationNote;
    double rangeOrigin = 0, rangeStep = 0;
};

// Where a camera stands: "running", "stopped", "stale" (running, but no
// frame for longer than it should take), "lost" (it stopped answering) or
// "reconnecting".
struct Stats {
    double frameRate = 0;     // frames decoded per second, over the last half second or so
    long long cameraLost = -1;  // the camera's count; -1 when its interface counts none
    double decodeMicros = 0;  // per frame, all arrays of all peaks
    double mapMicros = 0;     // per frame, the peaks' profiles to millimetres
    uint64_t frames = 0;      // decoded since the view started
    bool running = false;
    std::string state = "stopped";
    double frameAge = -1;     // seconds since the newest frame; -1 before the first
    double reconnectIn = -1;  // seconds to the next attempt of its own when lost
    int reconnects = 0;       // successful ones
    std::string error;        // the latest failure of acquisition, until a frame decodes again
    std::string settings;     // the camera's present settings, in a line
    // Playback of a recording: the image shown, of how many, in which pass.
    bool playback = false;
    long long image = -1, images = 0, pass = 0;
    double playRate = 0, recordedRate = 0;
    // A raw recording from the page.
    bool recording = false;
    long long recorded = 0, recordTarget = 0;
};

// A copy of the newest state for one view.
struct Snapshot {
    FrameShape shape;
    Stats stats;
    uint64_t seq = 0;  // the newest frame's number (1, 2, ...), 0 before the first
    std::vector<float> profile[2], quality[2];
    std::vector<float> x[2], z[2];  // the profiles in mm, when calibrated
    uint64_t firstRow = 0;  // frame number of the first range row
    int rows = 0;
    int rangePeak = 0;
    std::vector<uint16_t> range;  // rows x length, round(position * 64), 0 without a peak
    std::vector<uint64_t> passStarts;  // frame numbers among the rows where a recording starts over
    uint64_t greySeq = 0;
    int greyWidth = 0, greyHeight = 0;
    std::vector<uint8_t> grey;  // only when newer than asked for
};

class Acquisition {
public:
    using Opener = std::function<std::unique_ptr<Camera>()>;
    struct Options {
        size_t ringBytes = 48u << 20;
        int maxRingFrames = 1000;
        int waitMs = 100;
        std::string saveFolder = "view-output";
        std::chrono::milliseconds greyInterval{33};
        double playRate = 0;  // frames/s of a recording; 0: as recorded
        // A recording that names no rate of its own plays at this one.
        double defaultPlayRate = 25;
        // Back-off of reconnecting on its own after a loss: doubles from
        // the first to the last.
        std::chrono::milliseconds reconnectFirst{1000}, reconnectLast{30000};
        // A calibration file: profiles in millimetres too, wherever it fits
        // the camera's window.
        std::string calibration;
    };
    // Loads the calibration, opens the camera and reads its shape; throws
    // KitError or ToolError when the calibration cannot be read or does not
    // fit the camera's window, or the camera cannot be opened or viewed.
    Acquisition(Opener open, Options options);
    ~Acquisition();
    Acquisition(const Acquisition&) = delete;
    Acquisition& operator=(const Acquisition&) = delete;

    // Starts the thread, grabbing at once.
    void start();
    // Ends a recording in progress as if it had its frames, waits for a
    // save to be written, freezes the camera and joins the threads.
    void stop();

    uint64_t latestSeq() const { return seq_.load(std::memory_order_acquire); }
    int ringFrames() const;
    // The newest state with the range rows of peak `rangePeak` after frame
    // `since` (at most `maxRows`, the newest ones) and the grey image when
    // newer than `greySince`.
    void snapshot(uint64_t since, uint64_t greySince, int maxRows, int rangePeak, Snapshot& out) const;
    std::string modelName() const;
    std::string interfaceName() const;
    // The calibration given, and its report (what it covers, how well it fits).
    bool hasCalibration() const { return calibration_ != nullptr; }
    const std::string& calibrationFile() const { return options_.calibration; }
    const vm3dcal_report& calibrationReport() const { return calibrationReport_; }

    // Commands, run in order on the acquisition thread; `done` gets the reply
    // there (or on the save or recording thread) and must hand it on
    // quickly. False, with `done` not called, when too many commands wait
    // already.
    using Done = std::function<void(nlohmann::json)>;
    bool setRunning(bool run, Done done);
    bool step(Done done);  // one frame of a paused recording
    bool setPlayRate(double rate, Done done);
    bool readFeatures(Done done);
    bool writeFeature(const std::string& name, const std::string& value, Done done);
    bool save(int frames, int peak, Done done);
    // Raw frames into a PGM recording: `frames` of them, or until told to
    // stop (0).
    bool record(long long frames, Done done);
    bool stopRecording(Done done);
    bool reconnect(Done done);

private:
    void loop();
    bool post(std::function<void()> command);
    // Reads the shape and applies the calibration to it; a window that the
    // calibration does not fit throws when `refuseUnfit`, else shows as unfit.
    void configure(bool refuseUnfit = false);
    void decodeOne();
    void copyGrey();
    void updateStats(bool force);
    void failed(const std::string& what);
    void watchLink();
    void lose(const std::string& why);
    // Opens the camera again; acquires again when `resume`: a camera the
    // user stopped stays stopped when it comes back.
    bool tryReconnect(bool resume);
    void refreshSettings();
    void startRecordingThread();
    void finishRecording(bool stopping);
    void waitForPlayback(std::unique_lock<std::mutex>& lock);
    double playRate() const;
    nlohmann::json doWrite(const std::string& name, const std::string& value);

    Opener open_;
    Options options_;
    std::unique_ptr<Camera> camera_;
    struct ReleaseCalibration {
        void operator()(vm3dcal_calibration c) const { vm3dcal_calibration_release(c, nullptr); }
    };
    // Mapped on the acquisition thread only, which also applies its windows.
    std::unique_ptr<vm3dcal_calibration_object, ReleaseCalibration> calibration_;
    vm3dcal_report calibrationReport_{};

    // Acquisition thread only.
    bool running_ = false;
    bool lost_ = false;
    std::vector<float> scratchProfile_[2], scratchWidth_[2], scratchQuality_[2];
    std::vector<int16_t> scratchLinescan_[2];
    std::vector<uint16_t> scratchRange_[2];
    std::vector<float> scratchX_[2], scratchZ_[2];
    using Clock = std::chrono::steady_clock;
    Clock::time_point lastGrey_{}, markTime_{}, lastFrame_{}, lastProbe_{}, nextReconnect_{}, nextPlay_{};
    std::chrono::milliseconds backoff_{0};
    uint64_t markFrames_ = 0;
    std::chrono::steady_clock::duration markDecode_{}, markMap_{};
    int consecutiveFailures_ = 0;
    bool isFile_ = false;
    long long played_ = 0;  // images of a recording taken so far
    std::unique_ptr<Recorder> recorder_;
    Done recordDone_;
    long long recordTaken_ = 0;

    mutable std::mutex mutex_;  // guards what views copy
    FrameShape shape_;
    Stats stats_;
    std::string model_, interface_;
    uint64_t ringFirst_ = 1;    // oldest frame number held
    std::vector<float> ringProfile_[2], ringWidth_[2], ringQuality_[2];
    std::vector<int16_t> ringLinescan_[2];
    std::vector<uint16_t> ringRange_[2];
    std::vector<float> latestX_[2], latestZ_[2];  // of the newest frame
    std::deque<uint64_t> passStarts_;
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
