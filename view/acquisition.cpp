/*
 * Runs a camera or a recording on one worker thread and keeps the latest decoded frames for other
 * threads to read. Requests go through post() into a queue that loop() empties between frames, and
 * each answers through its Done callback. decodeOne() decodes into scratch arrays, then copies
 * them under mutex_ into rings indexed by sequence number, which snapshot() and save() read.
 * configure() rebuilds shape and rings whenever the frames change. The constructor opens the
 * camera, start() launches the thread, and stop() lets queued requests run before it joins.
 */
#include "view/acquisition.hpp"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "base/numbers.hpp"
#include "calibration/window.hpp"
#include "features/table.hpp"
#include "image/pgm.hpp"
#include "record/recorder.hpp"
#include "scan/writer.hpp"
#include "view/save.hpp"

namespace vm3d::view {

using nlohmann::json;

// A true answer makes doWrite() stop acquisition around the write and call configure() afterwards.
// A feature that changes the size or layout of frames but is missing here would leave the arrays
// sized for the old frames.
bool shapesFrames(const std::string& name) {
    static const char* const names[] = {"Window.X", "Window.Y", "Window.W", "Window.H", "Window.Max",
                                        "DataResolution", "EnStatusLine", "PeakDetector.Mode",
                                        "PeakDetector.NrOfPeaks", "PeakDetector.DataFormat3D"};
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Names outside this short list count as writable, so a camera may still refuse the write itself.
// Window.Max also shapes frames, but follows from another feature and is not set directly.
bool isWritable(const std::string& name) {
    // The model and the sensor are what they are; Window.Max follows Window.X.
    return name != "CameraName" && name != "SensorWidth" && name != "SensorHeight" && name != "Window.Max";
}

namespace {

// The code is put in front only for a KitError, as in "error 5: text"; other exceptions give their
// text alone.
std::string describe(const std::exception& e) {
    if (const auto* kit = dynamic_cast<const KitError*>(&e))
        return "error " + std::to_string(kit->code()) + ": " + kit->what();
    return e.what();
}

// The RX71 counts the other way round: 0 is 12 bits there and 8 bits on the other models, while 1
// is 10 bits on both. A value outside 0 to 2 is taken as 8 bits.
int resolutionBits(int model, int value) {
    static const int bits[] = {8, 10, 12};
    if (value < 0 || value > 2) return 8;
    return model == VM3DCAM_RX71 ? bits[2 - value] : bits[value];
}

// For features that a model may not have: a KitError is taken as absence and gives the fallback.
int intOr(Camera& camera, const char* name, int fallback) {
    try {
        return camera.getInt(name);
    } catch (const KitError&) {
        return fallback;
    }
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A failure that says the camera is gone rather than that one frame failed.
bool meansLost(const std::exception& e) {
    // Goes by the wording of the message, with case counting. Rewording an error that contains one
    // of these phrases changes whether the view tries to reconnect.
    const std::string what = e.what();
    for (const char* sign : {"does not answer", "lost", "not connected", "closed", "unreachable"})
        if (what.find(sign) != std::string::npos) return true;
    return false;
}

}  // namespace

// A recording from the page: written beside its name, moved into place once
// complete, removed when it ends unfinished. frames_ is destroyed first, so
// the writer's thread has stopped before its file is removed.
class Recorder {
public:
    // out_ has to be declared before frames_, because members are built in the order of their
    // declaration and frames_ needs the open file.
    Recorder(const std::string& path, const std::string& comment)
        : out_(path), frames_(out_.file(), FrameRecorder::WhenFull::Drop, {}, comment) {}

    // A frame the disk has no room for yet is left out and counted; a
    // failed write throws ToolError.
    void add(FrameRef frame) { frames_.add(std::move(frame)); }
    // The queue is emptied first, then the file is moved into place. An exception on the way, a
    // recording without frames included, skips commit(), so no file appears under the final name.
    void finish() {
        frames_.finish();
        if (frames_.written() == 0) throw ToolError("no frame came to record");
        out_.commit();
    }
    const std::string& path() const { return out_.path(); }
    uint64_t written() const { return frames_.written(); }
    uint64_t skipped() const { return frames_.dropped(); }

private:
    ReplacingFile out_;
    FrameRecorder frames_;
};

// Opens and measures everything on the caller's thread, so failures reach the caller as
// exceptions. The worker does not exist yet, which is why stats_ is filled in without the lock.
Acquisition::Acquisition(Opener open, Options options) : open_(std::move(open)), options_(std::move(options)) {
    // Read before the camera is touched: a file that is no calibration
    // stops the view at once.
    if (!options_.calibration.empty()) {
        vm3dcal_calibration loaded = nullptr;
        vm3dcal_error err;
        if (vm3dcal_calibration_load(options_.calibration.c_str(), &loaded, &err) != VM3DCAL_OK)
            throw KitError(err.code, err.message);
        // calibration_ owns the handle from here; the report is read once and kept for the range
        // scaling in configure().
        calibration_.reset(loaded);
        calibrationReport_ = vm3d::calibrationReport(loaded);
    }
    camera_ = open_();
    isFile_ = camera_->isFile();
    model_ = vm3d::modelName(camera_->model());
    interface_ = ifaceName(camera_->iface());
    if (isFile_) {
        stats_.playback = true;
        // Set before playRate() is asked below, since that falls back to this rate.
        stats_.recordedRate = recordedFrameRate(camera_->spec().path);
        try {
            stats_.images = static_cast<long long>(PgmReader(camera_->spec().path).frames());
        } catch (const std::exception&) {
            stats_.images = 0;  // the camera opened it; the count is only for the page
        }
        stats_.playRate = playRate();
    }
    // With true, a calibration that does not fit the camera stops the view at the start. Later
    // calls leave it out and only note the misfit, so a running view goes on.
    configure(true);
    refreshSettings();
}

// Joins the threads before the members they use are destroyed.
Acquisition::~Acquisition() { stop(); }

std::string Acquisition::modelName() const { return model_; }
std::string Acquisition::interfaceName() const { return interface_; }

// The chosen rate comes first, then the recorded one, then the default. With no rate chosen and 50
// recorded it gives 50. Since setPlayRate() changes the option at run time, callers ask again for
// each image.
double Acquisition::playRate() const {
    if (options_.playRate > 0) return options_.playRate;
    return stats_.recordedRate > 0 ? stats_.recordedRate : options_.defaultPlayRate;
}

// grab() runs before the thread exists, so an error from it reaches the caller and nothing has to
// be undone.
void Acquisition::start() {
    camera_->grab();
    running_ = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stats_.running = true;
        stats_.state = "running";
    }
    // Set before the thread starts: the first rate is measured from here, the silence watch begins
    // here, and the first image of a recording is due at once.
    markTime_ = lastFrame_ = nextPlay_ = Clock::now();
    thread_ = std::thread([this] { loop(); });
}

// Can be called twice, as by hand and then by the destructor, because joinable() is tested. The
// saver is joined second: a save still queued when stop() is called starts its thread from the
// worker.
void Acquisition::stop() {
    {
        std::lock_guard<std::mutex> lock(commandMutex_);
        // Set under the mutex that the worker holds while it tests the flag, so the notification
        // cannot fall between its test and its sleep.
        stopping_ = true;
    }
    commandReady_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (saver_.joinable()) saver_.join();
}

int Acquisition::ringFrames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return shape_.ringFrames;
}

// Builds the new shape in a local copy while readers still see the old one, then replaces shape
// and rings together at the end. Runs in the constructor, after a reconnection and after a write
// that changes the frames, with acquisition stopped in each case.
void Acquisition::configure(bool refuseUnfit) {
    Camera& camera = *camera_;
    FrameShape s;
    // The epoch grows with each call, so a reader can tell that the shape was rebuilt even when
    // the sizes are the same. shape_ is read here without the lock because this method is its only
    // writer.
    s.epoch = shape_.epoch + 1;
    s.model = camera.model();
    s.length = std::max(0, camera.profileLength());
    s.mode = camera.isFile() ? 1 : camera.getInt("PeakDetector.Mode");
    // The count is asked for only where a second peak is possible; elsewhere it is 1.
    const int peaks = s.model == VM3DCAM_RX73 && s.mode != 0 ? intOr(camera, "PeakDetector.NrOfPeaks", 1) : 1;
    // 0 peaks means there is nothing to decode into the rings, by mode or because the profile is
    // empty. Otherwise the count is held to 1 or 2, the number of arrays kept per kind.
    s.peaks = s.mode == 0 || s.length == 0 ? 0 : std::min(2, std::max(1, peaks));
    s.hasGrey = s.mode == 0 || s.mode == 1;
    s.hasLinescan = s.model == VM3DCAM_RX73 && s.peaks > 0;
    if (camera.isFile()) {
        // A recording counts as mode 1, and its positions run over the image width, as for a live
        // RX71 below.
        s.positionRange = camera.spec().width;
        s.windowW = camera.spec().width;
        s.windowH = camera.spec().height;
    } else {
        s.windowX = intOr(camera, "Window.X", 0);
        s.windowY = intOr(camera, "Window.Y", 0);
        s.windowW = intOr(camera, "Window.W", 0);
        s.windowH = intOr(camera, "Window.H", 0);
        if (s.model == VM3DCAM_RX71) {
            s.positionRange = s.windowW;
        } else {
            // In mode 1 the peak data takes lines out of the window that positions cannot reach.
            // An RX73 with two peaks and a window of 1024 lines loses 5 * 2, which leaves a range
            // of 1014.
            const int peakLines = s.mode != 1 ? 0 : s.model == VM3DCAM_RX72 ? 4 : 5 * peaks;
            s.positionRange = std::max(0, s.windowH - peakLines);
        }
    }
    s.greyBits = camera.isFile() ? 8 : resolutionBits(s.model, intOr(camera, "DataResolution", 0));
    // An estimate of the bytes one frame takes in the rings. With 1280 points and one peak it is
    // 1280 * 18 = 23040, so a ringBytes of 64 MiB holds 2912 frames. The next step raises the
    // result to at least 16 and then applies maxRingFrames; the inner max avoids a division by 0
    // for an empty profile.
    const size_t perFrame = static_cast<size_t>(s.length) * (static_cast<size_t>(s.peaks) * 16 + 2);
    s.ringFrames = static_cast<int>(std::min<size_t>(
        static_cast<size_t>(options_.maxRingFrames), std::max<size_t>(16, options_.ringBytes / std::max<size_t>(1, perFrame))));
    // hasCalibration says that a file was given, calibrated that it also fits the camera as it is
    // set now. The second decides whether profiles are mapped.
    if (calibration_) {
        s.hasCalibration = true;
        try {
            applyToCamera(calibration_.get(), camera.handle(), camera.spec());
            s.calibrated = true;
        } catch (const KitError& e) {
            // Strict at the start only; otherwise the reason is kept in the shape, for the reply
            // to a feature write and for snapshots.
            if (refuseUnfit)
                throw KitError(e.code(), "the calibration " + options_.calibration + " does not fit the camera: " +
                                             e.what());
            s.calibrationNote = e.what();
        }
        // Range rows of heights: 16 bits over the covered heights and a
        // little beyond, where the library still maps (about 1 um a step
        // for 64 mm).
        const double span = std::max(1e-3, calibrationReport_.z_max - calibrationReport_.z_min);
        // Codes 1 to 65535 cover the heights plus 2% at each end, and 0 stays free for no value.
        // For heights from 0 to 100 mm the origin is -2 and the step 104 / 65534, so 50 mm becomes
        // 1 + 32767 = 32768. The lower limit on span keeps the step above 0.
        s.rangeOrigin = calibrationReport_.z_min - 0.02 * span;
        s.rangeStep = 1.04 * span / 65534.0;
    }

    const size_t values = static_cast<size_t>(s.length);
    const size_t ringValues = values * static_cast<size_t>(s.ringFrames);
    // The scratch arrays need no lock: once start() has run, only the worker uses them. Both peaks
    // are sized, whether or not the second is sent.
    for (int p = 0; p < 2; ++p) {
        scratchProfile_[p].assign(values, 0.0f);
        scratchWidth_[p].assign(values, 0.0f);
        scratchQuality_[p].assign(values, 0.0f);
        scratchLinescan_[p].assign(values, 0);
        scratchRange_[p].assign(values, 0);
        scratchX_[p].assign(s.calibrated ? values : 0, 0.0f);
        scratchZ_[p].assign(s.calibrated ? values : 0, 0.0f);
    }
    // Frames of another shape cannot join a recording of this one.
    if (recorder_) finishRecording(false);
    // Taken only now that the camera has been read and the shape worked out. Held to the end, so a
    // snapshot sees either the old shape with the old rings or the new with the new.
    std::lock_guard<std::mutex> lock(mutex_);
    shape_ = s;
    for (int p = 0; p < 2; ++p) {
        // Rings of a peak that is not sent are emptied.
        const size_t n = p < s.peaks ? ringValues : 0;
        ringProfile_[p].assign(n, 0.0f);
        ringWidth_[p].assign(n, 0.0f);
        ringQuality_[p].assign(n, 0.0f);
        ringLinescan_[p].assign(s.hasLinescan ? n : 0, 0);
        ringRange_[p].assign(n, 0);
        latestX_[p].clear();
        latestZ_[p].clear();
    }
    // One past the latest frame, which marks the rings as empty: at sequence 500 this becomes 501
    // and snapshot() finds nothing to show. The sequence itself does not start over, so the
    // numbers that readers remember stay in order.
    ringFirst_ = seq_.load() + 1;
    passStarts_.clear();
    grey_.clear();
    greyWidth_ = greyHeight_ = 0;
}

// The header's line: what the camera is set to now.
void Acquisition::refreshSettings() {
    // Copied out first, so that mutex_ is free while the camera is asked for its features and
    // snapshots need not wait for the answers.
    FrameShape s;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        s = shape_;
    }
    std::string line;
    if (isFile_) {
        line = "recording " + camera_->spec().path + ", " + std::to_string(s.windowW) + " x " + std::to_string(s.windowH);
    } else {
        line = std::to_string(s.windowW) + " x " + std::to_string(s.windowH) + " at " + std::to_string(s.windowX) +
               "," + std::to_string(s.windowY) + ", mode " + std::to_string(s.mode) + ", " +
               std::to_string(s.peaks) + (s.peaks == 1 ? " peak" : " peaks") + ", " + std::to_string(s.greyBits) +
               " bits";
        // A camera without this feature simply gets a shorter line; the frame rate below is
        // treated the same way.
        try {
            line += ", exposure " + formatFloat(camera_->getFloat("ExposureTime")) + " us";
        } catch (const KitError&) {
        }
        try {
            line += ", " + formatFloat(camera_->getFloat("AcquisitionFrameRate")) + " frames/s";
        } catch (const KitError&) {
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    stats_.settings = line;
}

// The wait gives up commandMutex_ while it sleeps, so requests can still be posted, and it ends
// early when one comes. The caller therefore has to check whether the image is really due.
void Acquisition::waitForPlayback(std::unique_lock<std::mutex>& lock) {
    // A recording is played at its rate, not as fast as the disk reads.
    const auto now = Clock::now();
    if (nextPlay_ > now)
        commandReady_.wait_until(lock, nextPlay_, [this] { return stopping_ || !commands_.empty(); });
}

// Each pass either runs one queued command or handles at most one frame, so a command waits for
// one frame at the longest. Since both happen on this thread, commands may use the camera and the
// scratch arrays without a lock. States without frames come round every 50 ms to keep the
// statistics and reconnection going.
void Acquisition::loop() {
    for (;;) {
        std::function<void()> command;
        bool ending = false;
        {
            std::unique_lock<std::mutex> lock(commandMutex_);
            if (!running_ || lost_)
                commandReady_.wait_for(lock, std::chrono::milliseconds(50),
                                       [this] { return stopping_ || !commands_.empty(); });
            else if (isFile_)
                waitForPlayback(lock);
            // What was asked for before the stop still happens: a save
            // asked for is written.
            ending = stopping_;
            // Leaves only when the queue is empty; post() takes nothing more once stopping_ is
            // set, so the end is reached.
            if (ending && commands_.empty()) break;
            if (!commands_.empty()) {
                command = std::move(commands_.front());
                commands_.pop_front();
            }
        }
        // Runs outside commandMutex_, so a slow command does not block threads that post others.
        if (command) {
            command();
            continue;
        }
        if (ending) break;
        if (lost_) {
            // running_ still holds what was wanted before the loss, so a camera that was stopped
            // comes back stopped.
            if (Clock::now() >= nextReconnect_) tryReconnect(running_);
            updateStats(false);
            continue;
        }
        if (!running_) {
            updateStats(false);
            continue;
        }
        // The wait may have ended early, for a command or without cause, and the image is then not
        // due yet.
        if (isFile_ && Clock::now() < nextPlay_) continue;
        try {
            // When no frame comes within waitMs the pass goes on to the checks below. The same
            // limit bounds how long a posted command can be held up here.
            if (camera_->wait(options_.waitMs)) {
                decodeOne();
                consecutiveFailures_ = 0;
            }
        } catch (const std::exception& e) {
            if (isFile_) ++played_;  // the player goes on with the next image
            failed(describe(e));
            // A failure of one frame leaves acquisition running; only one whose text speaks of a
            // lost connection starts reconnecting.
            if (meansLost(e)) lose(describe(e));
        }
        if (isFile_) {
            const auto now = Clock::now();
            // Counted from the time the image was due, not from now, so small delays do not add
            // up: at 25 frames/s the images are due 40 ms apart. Only when playback is over half a
            // second late does the count begin again from now.
            nextPlay_ += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / playRate()));
            if (nextPlay_ < now - std::chrono::milliseconds(500)) nextPlay_ = now;  // fell behind: no rush to catch up
        }
        watchLink();
        updateStats(false);
    }
    // The recording is completed and answered before the camera is stopped; true marks the reply
    // as interrupted.
    if (recorder_) finishRecording(true);
    if (running_ && !lost_) {
        try {
            camera_->freeze();
        } catch (const std::exception&) {
            // Stopping anyway; the camera is released next.
        }
    }
    running_ = false;
}

// Running without frames: stale after a while, lost when the camera no
// longer answers.
void Acquisition::watchLink() {
    // A recording cannot go silent in this sense, and a camera that is stopped or already lost is
    // not expected to send.
    if (!running_ || lost_ || isFile_) return;
    const auto now = Clock::now();
    double expected = 1.0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Five frame periods, but no less than one second: 2 frames/s allow 2.5 s of silence, 100
        // frames/s allow 1 s.
        if (stats_.frameRate > 0) expected = std::max(1.0, 5.0 / stats_.frameRate);
    }
    if (seconds(now - lastFrame_) < expected) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stats_.state = "stale";
    }
    // An idle trigger and a gone camera look alike until the camera is asked.
    if (now - lastProbe_ < std::chrono::seconds(2)) return;
    // At most one probe in two seconds, so a camera waiting for its trigger is not flooded with
    // questions.
    lastProbe_ = now;
    try {
        // The value does not matter, only whether the camera answers at all.
        camera_->getInt("PeakDetector.Mode");
    } catch (const std::exception& e) {
        lose(describe(e));
    }
}

// Does nothing the second time, so the first reason is kept and the waiting time is not reset.
// running_ is left alone, because loop() passes it on to tryReconnect().
void Acquisition::lose(const std::string& why) {
    if (lost_) return;
    lost_ = true;
    // Has to come before the lock below: finishRecording() takes mutex_ itself, and the mutex is
    // not recursive.
    if (recorder_) finishRecording(false);
    backoff_ = options_.reconnectFirst;
    nextReconnect_ = Clock::now() + backoff_;
    std::lock_guard<std::mutex> lock(mutex_);
    stats_.state = "lost";
    stats_.error = "the camera is lost (" + why + ")";
}

// Tries once to open the camera again and returns whether it worked. If open_() throws, camera_ is
// left empty; lost_ is then still true, and that flag is what keeps other code from using the
// pointer.
bool Acquisition::tryReconnect(bool resume) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stats_.state = "reconnecting";
    }
    std::string why;
    try {
        camera_.reset();  // lets go of the old connection first: a camera takes one controller
        camera_ = open_();
        configure();
        if (resume) camera_->grab();
        // Changed only after opening, configuring and grabbing have succeeded, so a failure half
        // way leaves the camera marked as lost.
        running_ = resume;
        lost_ = false;
        lastFrame_ = markTime_ = Clock::now();
        refreshSettings();
        // Locked only after configure() and refreshSettings(), which both take the same mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        stats_.state = resume ? "running" : "stopped";
        stats_.error.clear();
        ++stats_.reconnects;
        return true;
    } catch (const std::exception& e) {
        why = describe(e);
    }
    // Doubles the wait up to the limit: starting at 1 s with a limit of 10 s, the waits are 1, 2,
    // 4, 8 and then 10 s.
    backoff_ = std::min(options_.reconnectLast, backoff_ * 2);
    nextReconnect_ = Clock::now() + backoff_;
    std::lock_guard<std::mutex> lock(mutex_);
    stats_.state = "lost";
    stats_.error = "the camera is lost; opening it again failed: " + why;
    return false;
}

// Called once a frame is ready. Decodes, maps to millimetres and scales into scratch arrays
// without the lock, then publishes the result in one short locked step; recording and the grey
// copy follow, using the same frame again.
void Acquisition::decodeOne() {
    Camera& camera = *camera_;
    FrameShape s;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        s = shape_;
    }
    const int n = s.length;
    const auto start = Clock::now();
    if (s.peaks > 0) {
        for (int p = 0; p < s.peaks; ++p) {
            // Only the first read of the first peak passes false; the rest pass true to stay on
            // that frame. With false for the second peak as well, the two peaks could come from
            // different frames.
            camera.profile(scratchProfile_[p].data(), n, p > 0, p);
            camera.width(scratchWidth_[p].data(), n, true, p);
            camera.quality(scratchQuality_[p].data(), n, true, p);
            if (s.hasLinescan) camera.linescan(scratchLinescan_[p].data(), n, true, p);
        }
    } else {
        FrameRef taken = camera.rawFrame(false);  // the grey image is all this mode sends
    }
    const auto decoded = Clock::now() - start;
    const auto mapStart = Clock::now();
    // Needs both a calibration that fits and peak data; in 2D-only mode there is no profile to
    // map.
    const bool mapped = s.calibrated && s.peaks > 0;
    for (int p = 0; mapped && p < s.peaks; ++p) {
        vm3dcal_error err;
        if (vm3dcal_calibration_map_profile(calibration_.get(), 0, static_cast<size_t>(n), scratchProfile_[p].data(),
                                            scratchX_[p].data(), scratchZ_[p].data(), &err) != VM3DCAL_OK)
            throw KitError(err.code, std::string("mapping to millimetres failed: ") + err.message);
    }
    const auto mapTime = Clock::now() - mapStart;
    for (int p = 0; p < s.peaks; ++p)
        for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
            uint16_t value = 0;
            // The value stays 0, which means no peak, when the quality is 0.
            if (scratchQuality_[p][i] > 0.0f) {
                if (mapped) {
                    const double z = scratchZ_[p][i];
                    // A point with no height in the calibration stays 0 as well. The clamp starts
                    // at 1, so a height below the origin does not turn into no peak.
                    if (std::isfinite(z))
                        value = static_cast<uint16_t>(
                            std::clamp(1.0 + std::round((z - s.rangeOrigin) / s.rangeStep), 1.0, 65535.0));
                } else if (scratchProfile_[p][i] > 0.0f) {
                    // Raw positions keep 1/64 of a step: 512.25 becomes 32784. Positions from
                    // about 1024 on stop at 65535.
                    value = static_cast<uint16_t>(std::min(65535.0, std::round(scratchProfile_[p][i] * 64.0)));
                }
            }
            scratchRange_[p][i] = value;
        }
    // The place in the recording, counted from 0: with 40 images, the image after 100 played ones
    // is number 20. -1 stands for unknown, as for a camera.
    const long long image = isFile_ && stats_.images > 0 ? played_ % stats_.images : -1;
    if (isFile_) ++played_;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only this thread advances the sequence, so reading it and adding 1 cannot collide with
        // another writer.
        const uint64_t seq = seq_.load() + 1;
        if (s.peaks > 0) {
            // Frame 1003 in a ring of 500 goes to slot 3 and replaces frame 503. snapshot() and
            // save() use the same formula to find it again.
            const size_t at = static_cast<size_t>(seq % static_cast<uint64_t>(s.ringFrames)) * static_cast<size_t>(n);
            const auto into = [at](auto& ring, const auto& values) {
                std::copy(values.begin(), values.end(), ring.begin() + static_cast<long>(at));
            };
            for (int p = 0; p < s.peaks; ++p) {
                into(ringProfile_[p], scratchProfile_[p]);
                into(ringWidth_[p], scratchWidth_[p]);
                into(ringQuality_[p], scratchQuality_[p]);
                into(ringRange_[p], scratchRange_[p]);
                if (s.hasLinescan) into(ringLinescan_[p], scratchLinescan_[p]);
                if (mapped) {
                    // Only the newest frame keeps its millimetres; the rings hold raw profiles and
                    // scaled range rows.
                    latestX_[p] = scratchX_[p];
                    latestZ_[p] = scratchZ_[p];
                }
            }
        }
        // Moves the oldest valid frame along once the ring is full: with 500 slots, storing frame
        // 501 overwrites frame 1, so the first valid one becomes 2.
        if (seq - ringFirst_ >= static_cast<uint64_t>(s.ringFrames)) ringFirst_ = seq - static_cast<uint64_t>(s.ringFrames) + 1;
        // Marks where a recording starts over. played_ is already counted up, so the very first
        // image, with played_ at 1, is no new pass.
        if (image == 0 && played_ > 1) passStarts_.push_back(seq);
        while (!passStarts_.empty() && passStarts_.front() < ringFirst_) passStarts_.pop_front();
        ++stats_.frames;
        stats_.error.clear();
        stats_.state = "running";
        if (isFile_) {
            stats_.image = image;
            // Passes count from 1: with 40 images the 40th played is still pass 1, the 41st is
            // pass 2.
            stats_.pass = stats_.images > 0 ? (played_ - 1) / stats_.images + 1 : 0;
        }
        // Stored last, after the rings and statistics that belong to this number.
        seq_.store(seq, std::memory_order_release);
    }
    lastFrame_ = Clock::now();
    ++markFrames_;
    markDecode_ += decoded;
    markMap_ += mapTime;
    if (recorder_) {
        try {
            // Takes the raw form of the frame just decoded. A failing disk ends the recording but
            // not the acquisition.
            recorder_->add(camera.rawFrame(true));
        } catch (const ToolError&) {
            // The disk failed: the reply says why, and no frame waits for it.
            finishRecording(false);
        }
    }
    // Tested again because the failure above may just have ended the recording.
    if (recorder_) {
        const long long taken = ++recordTaken_;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stats_.recorded = taken;
        }
        // A target of 0 or less means no limit. The count includes frames the disk had no room
        // for, so the file may hold fewer than the target. stats_ can be read unlocked here, as
        // this field is written only on this thread.
        if (stats_.recordTarget > 0 && taken >= stats_.recordTarget) finishRecording(false);
    }
    if (s.hasGrey && Clock::now() - lastGrey_ >= options_.greyInterval) copyGrey();
}

// Makes an 8-bit copy for display from the frame last read, at the pace of greyInterval rather
// than for each frame.
void Acquisition::copyGrey() {
    lastGrey_ = Clock::now();
    int bits, mode;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bits = shape_.greyBits;
        mode = shape_.mode;
    }
    // In 2D-only mode the kit cuts no sub-frame: the whole frame is the image.
    const Image image = frameImage((mode == 0 ? camera_->rawFrame(true) : camera_->greyFrame(true)).get());
    // Brings the camera's bits down to 8: 12 bits shift by 4, so 4095 becomes 255, and 10 bits
    // shift by 2. An image that is 8-bit already is not shifted.
    const int shift = image.depth == 16 ? std::max(0, bits - 8) : 0;
    std::vector<uint8_t> pixels(image.samples.size());
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<uint8_t>(std::min(255, image.samples[i] >> shift));
    // Only the swap is locked; the conversion above works on local data.
    std::lock_guard<std::mutex> lock(mutex_);
    grey_.swap(pixels);
    greyWidth_ = image.width;
    greyHeight_ = image.height;
    // Ties the image to a frame number, which snapshot() compares with what the reader already
    // has.
    greySeq_ = seq_.load();
}

// Averages over the time since the last update and then starts a new span. Spans shorter than half
// a second are skipped unless forced, as rates over a few frames would jump: 50 frames in 0.5 s
// show as 100 frames/s.
void Acquisition::updateStats(bool force) {
    const auto now = Clock::now();
    const double elapsed = seconds(now - markTime_);
    if (!force && elapsed < 0.5) return;
    long long lost = -1;
    bool counted = false;
    // camera_ can be empty after a failed reconnection, so it is tested as well. The question is
    // asked before mutex_ is taken, which leaves snapshots free meanwhile.
    if (!lost_ && camera_) {
        try {
            lost = camera_->lostFrames();
            counted = true;
        } catch (const std::exception&) {
            // Keep the last count; the failure shows through wait soon enough.
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Zero elapsed time and zero frames both give 0 here and below, never a division by 0.
    stats_.frameRate = elapsed > 0 ? static_cast<double>(markFrames_) / elapsed : 0.0;
    stats_.decodeMicros =
        markFrames_ ? std::chrono::duration<double, std::micro>(markDecode_).count() / static_cast<double>(markFrames_) : 0.0;
    stats_.mapMicros =
        markFrames_ ? std::chrono::duration<double, std::micro>(markMap_).count() / static_cast<double>(markFrames_) : 0.0;
    if (counted) stats_.cameraLost = lost;
    stats_.running = running_ && !lost_;
    if (!lost_ && !running_) stats_.state = isFile_ ? "paused" : "stopped";
    // -1 means that no frame has come yet; in reconnectIn below it means that no attempt is
    // pending.
    stats_.frameAge = stats_.frames ? seconds(now - lastFrame_) : -1;
    stats_.reconnectIn = lost_ ? std::max(0.0, seconds(nextReconnect_ - now)) : -1;
    if (isFile_) stats_.playRate = playRate();
    markTime_ = now;
    markFrames_ = 0;
    // The sums must go back to zero together with markTime_, or the next span would count these
    // frames again.
    markDecode_ = markMap_ = {};
}

// Stores the text for the page and, from the fourth failure in a row, slows the thread down. The
// sleep comes after the lock is released; loop() sets the count back after a decoded frame.
void Acquisition::failed(const std::string& what) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stats_.error = what;
    }
    // A grabber that fails at once every time must not spin the thread.
    if (++consecutiveFailures_ > 3) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Copies what a reader lacks: the newest profile, the range rows after since, and the grey image
// if it is newer than greySince. One lock covers the whole copy, so shape, statistics and rows
// belong together. The vectors in out are cleared or overwritten and can be used again by the
// caller.
void Acquisition::snapshot(uint64_t since, uint64_t greySince, int maxRows, int rangePeak, Snapshot& out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const FrameShape& s = shape_;
    out.shape = s;
    out.stats = stats_;
    const uint64_t seq = seq_.load();
    out.seq = seq;
    const size_t n = static_cast<size_t>(s.length);
    // False right after configure(), when ringFirst_ lies past the latest frame. True also means a
    // length above 0, since an empty profile gives 0 peaks.
    const bool have = s.peaks > 0 && seq >= ringFirst_;
    for (int p = 0; p < 2; ++p) {
        out.profile[p].clear();
        out.quality[p].clear();
        if (!have || p >= s.peaks) continue;
        const size_t at = static_cast<size_t>(seq % static_cast<uint64_t>(s.ringFrames)) * n;
        out.profile[p].assign(ringProfile_[p].begin() + static_cast<long>(at), ringProfile_[p].begin() + static_cast<long>(at + n));
        out.quality[p].assign(ringQuality_[p].begin() + static_cast<long>(at), ringQuality_[p].begin() + static_cast<long>(at + n));
    }
    for (int p = 0; p < 2; ++p) {
        // The size is compared because these arrays are emptied by configure() and filled by the
        // next mapped frame.
        if (have && p < s.peaks && s.calibrated && latestX_[p].size() == n) {
            out.x[p] = latestX_[p];
            out.z[p] = latestZ_[p];
        } else {
            out.x[p].clear();
            out.z[p].clear();
        }
    }
    out.rows = 0;
    out.range.clear();
    out.passStarts.clear();
    // A peak that the frames do not carry falls back to the first; the one used is reported.
    out.rangePeak = have && rangePeak < s.peaks ? rangePeak : 0;
    if (have) {
        const auto& ring = ringRange_[out.rangePeak];
        // Long profiles get fewer rows, so that no update passes 4 MB of them.
        maxRows = std::max(1, std::min(maxRows, static_cast<int>((4u << 20) / (2 * n))));
        // Starts after the last row the reader has, or at the oldest one still held. Profiles of
        // 1280 points allow 1638 rows in 4 MB, so with since at 1000 and seq at 5000 the rows
        // begin at 3363 and the older ones are skipped.
        uint64_t first = std::max(since + 1, ringFirst_);
        if (seq >= first && seq - first + 1 > static_cast<uint64_t>(maxRows)) first = seq - static_cast<uint64_t>(maxRows) + 1;
        // A value above since + 1 tells the reader that rows are missing in between.
        out.firstRow = first;
        for (uint64_t f = first; f <= seq; ++f) {
            const size_t at = static_cast<size_t>(f % static_cast<uint64_t>(s.ringFrames)) * n;
            out.range.insert(out.range.end(), ring.begin() + static_cast<long>(at), ring.begin() + static_cast<long>(at + n));
            ++out.rows;
        }
        for (uint64_t start : passStarts_)
            if (start >= first && start <= seq) out.passStarts.push_back(start);
    }
    out.grey.clear();
    out.greySeq = greySeq_;
    out.greyWidth = greyWidth_;
    out.greyHeight = greyHeight_;
    // An empty image means nothing new; size and sequence are filled in all the same.
    if (greySeq_ > greySince && !grey_.empty()) out.grey = grey_;
}

// Returns false when the view is stopping or 32 commands are waiting, and the command is then
// dropped without its callback being called, so the caller has to answer itself. A command that is
// accepted while the worker runs is carried out even if stop() follows.
bool Acquisition::post(std::function<void()> command) {
    {
        std::lock_guard<std::mutex> lock(commandMutex_);
        if (stopping_ || commands_.size() >= 32) return false;
        commands_.push_back(std::move(command));
    }
    commandReady_.notify_all();
    return true;
}

// Starts or stops acquisition on the worker thread. Asking for the state it is already in changes
// nothing and still gets a reply.
bool Acquisition::setRunning(bool run, Done done) {
    return post([this, run, done = std::move(done)] {
        const char* command = run ? "start" : "stop";
        json reply{{"type", "state"}};
        try {
            if (lost_) {
                // Wanted either way: a later reconnection on its own follows it.
                running_ = run;
                if (run && !tryReconnect(true)) throw ToolError("the camera is lost and does not answer yet");
            } else if (run && !running_) {
                camera_->grab();
                running_ = true;
                // The pause must not count as silence in watchLink(), nor as playback that fell
                // behind.
                lastFrame_ = nextPlay_ = Clock::now();
            } else if (!run && running_) {
                // Cleared before freeze(), so acquisition counts as stopped even when that call
                // throws.
                running_ = false;
                camera_->freeze();
            }
        } catch (const std::exception& e) {
            reply = {{"type", "error"}, {"command", command}, {"message", describe(e)}};
            if (meansLost(e)) lose(describe(e));
        }
        updateStats(true);
        reply["running"] = running_ && !lost_;
        done(std::move(reply));
    });
}

// Shows a single image by starting the player, taking one frame and stopping it again. While
// playback runs, loop() takes the frames, so a step is refused.
bool Acquisition::step(Done done) {
    return post([this, done = std::move(done)] {
        if (!isFile_ || running_) {
            done(json{{"type", "error"}, {"command", "step"}, {"message", "steps are for a paused recording"}});
            return;
        }
        json reply{{"type", "stepped"}};
        try {
            camera_->grab();
            const bool got = camera_->wait(2000);
            if (got) decodeOne();
            camera_->freeze();
            if (!got) throw ToolError("the recording gave no frame");
        } catch (const std::exception& e) {
            reply = {{"type", "error"}, {"command", "step"}, {"message", describe(e)}};
        }
        updateStats(true);
        std::lock_guard<std::mutex> lock(mutex_);
        reply["image"] = stats_.image;
        done(std::move(reply));
    });
}

// The new rate is kept in the options, where playRate() finds it; 0 or less returns to the
// recorded or default rate.
bool Acquisition::setPlayRate(double rate, Done done) {
    return post([this, rate, done = std::move(done)] {
        if (!isFile_) {
            done(json{{"type", "error"}, {"command", "rate"}, {"message", "only a recording plays at a chosen rate"}});
            return;
        }
        options_.playRate = rate;
        // Makes the next image due now, so a change from a slow rate does not first wait out the
        // old interval.
        nextPlay_ = Clock::now();
        updateStats(true);
        done(json{{"type", "rate"}, {"rate", playRate()}, {"recorded", stats_.recordedRate}});
    });
}

// Opens the camera again on request, even when the view has not noticed a loss. Acquisition
// resumes if it was running before.
bool Acquisition::reconnect(Done done) {
    return post([this, done = std::move(done)] {
        if (isFile_) {
            done(json{{"type", "error"}, {"command", "reconnect"}, {"message", "a recording is not connected"}});
            return;
        }
        // Whether it was running while lost, or before it was asked for.
        const bool resume = running_;
        if (!lost_) {
            // Asked for: the user sees something wrong that the view does not.
            if (running_) {
                try {
                    camera_->freeze();
                } catch (const std::exception&) {
                    // Reopened next anyway.
                }
            }
            // Marks the camera as lost before it is closed, so if opening fails, loop() goes on
            // trying.
            lost_ = true;
            running_ = false;
            if (recorder_) finishRecording(false);
        }
        // A request by hand starts the waiting times from the shortest again.
        backoff_ = options_.reconnectFirst;
        const bool ok = tryReconnect(resume);
        updateStats(true);
        json reply{{"type", ok ? "reconnected" : "error"}, {"command", "reconnect"}};
        if (!ok) {
            std::lock_guard<std::mutex> lock(mutex_);
            reply["message"] = stats_.error;
        }
        done(std::move(reply));
    });
}

// Reads the known features one by one on the worker thread, so frames wait meanwhile. One that
// fails is still listed, with its error and as not writable.
bool Acquisition::readFeatures(Done done) {
    return post([this, done = std::move(done)] {
        json reply{{"type", "features"}, {"available", !isFile_ && !lost_}, {"features", json::array()}};
        if (isFile_) {
            reply["message"] = "a recording has no camera features";
        } else if (lost_) {
            reply["message"] = "the camera is lost: its features are read again once it is back";
        } else {
            Camera& camera = *camera_;
            for (const auto& known : knownFeatures()) {
                json f{{"name", known.name},
                       {"type", valueTypeName(known.type)},
                       {"category", known.category},
                       {"writable", isWritable(known.name)},
                       {"shapesFrames", shapesFrames(known.name)}};
                if (known.unit[0]) f["unit"] = known.unit;
                try {
                    f["value"] = readFeature(camera, {known.name, known.type});
                    const FeatureLimits limits = featureLimits(camera, known.name);
                    // A unit reported by the camera takes the place of the one in the table.
                    if (!limits.unit.empty()) f["unit"] = limits.unit;
                    if (limits.ranged) {
                        f["min"] = limits.minimum;
                        f["max"] = limits.maximum;
                        if (limits.increment > 0) f["increment"] = limits.increment;
                    }
                    if (!limits.choices.empty()) {
                        json choices = json::array();
                        for (const auto& c : limits.choices) choices.push_back({{"value", c.first}, {"name", c.second}});
                        f["choices"] = choices;
                    }
                } catch (const std::exception& e) {
                    f["error"] = describe(e);
                    f["writable"] = false;
                }
                reply["features"].push_back(std::move(f));
            }
        }
        done(std::move(reply));
    });
}

bool Acquisition::writeFeature(const std::string& name, const std::string& value, Done done) {
    // Name and value are captured as copies, because the command runs after this call has
    // returned.
    return post([this, name, value, done = std::move(done)] { done(doWrite(name, value)); });
}

// Goes through fixed stages: refuse what cannot work, check the value, stop if the frames will
// change, write, configure, start again, read back. Errors end up in the reply, and a failure
// after the write becomes a warning, because the feature has already changed.
json Acquisition::doWrite(const std::string& name, const std::string& value) {
    // Begins as a refusal and turns into "written" only after the write has succeeded, so each
    // early return is already a proper answer.
    json reply{{"type", "refused"}, {"name", name}, {"restarted", false}};
    const KnownFeature* known = findKnownFeature(name);
    // The comma operator sets the message first and then returns the whole reply.
    if (isFile_) return reply["message"] = "a recording has no camera features", reply;
    if (lost_) return reply["message"] = "the camera is lost", reply;
    if (!known) return reply["message"] = "no feature \"" + name + "\" in the view's list", reply;
    if (!isWritable(name)) return reply["message"] = "\"" + name + "\" is read-only", reply;
    Camera& camera = *camera_;

    FeatureAssignment assignment;
    assignment.name = name;
    assignment.type = known->type;
    // The type comes from the table and not from the look of the text, so 500 for a float feature
    // is written as a float.
    assignment.explicitType = true;
    try {
        double number = 0;
        if (known->type == ValueType::Int) {
            const long v = parseInteger(value, name, INT_MIN, INT_MAX);
            // Written back in decimal, so the camera gets one form however the number was typed.
            assignment.value = std::to_string(v);
            number = static_cast<double>(v);
        } else if (known->type == ValueType::Float) {
            number = parseNumber(value, name);
            if (std::fabs(number) > FLT_MAX) throw UsageError(name + " is a float: " + value + " is too large for it");
            assignment.value = value;
        } else if (value.size() > 255) {
            throw UsageError(name + " takes at most 255 characters");
        } else {
            assignment.value = value;
        }
        // Refused here, before acquisition stops for a write that would fail.
        if (known->type != ValueType::String) {
            const std::string why = checkLimits(featureLimits(camera, name), name, number, value);
            if (!why.empty()) throw UsageError(why);
        }
    } catch (const UsageError& e) {
        return reply["message"] = e.what(), reply;
    } catch (const KitError& e) {
        return reply["message"] = describe(e), reply;
    }

    // The camera refuses to change the frames' shape while it sends them,
    // and frames already on their way would not fit the new shape.
    const bool shapes = shapesFrames(name);
    // A stopped camera stays stopped after the write.
    const bool restart = shapes && running_;
    if (restart) {
        try {
            running_ = false;
            camera.freeze();
        } catch (const std::exception& e) {
            // The message also serves as a flag: the write below is skipped when one is set.
            reply["message"] = "cannot stop acquisition for the write: " + describe(e);
        }
    }
    bool written = false;
    if (!reply.contains("message")) {
        try {
            // The qualifier is needed, as the member function of the same name would hide the free
            // one.
            vm3d::writeFeature(camera, assignment);
            written = true;
        } catch (const std::exception& e) {
            // -1 stands for an error that carries no code of the kit.
            reply["code"] = dynamic_cast<const KitError*>(&e) ? dynamic_cast<const KitError&>(e).code() : -1;
            reply["message"] = e.what();
        }
    }
    std::string trouble;
    if (shapes && written) {
        try {
            // Has to run before grab() below, so that the arrays have the new size when the first
            // new frame is decoded.
            configure();
        } catch (const std::exception& e) {
            trouble = "the camera's new shape cannot be viewed: " + describe(e);
        }
    }
    // Also reached when the write was refused, so a bad value does not leave the camera stopped.
    if (restart) {
        try {
            camera.grab();
            running_ = true;
            lastFrame_ = Clock::now();
        } catch (const std::exception& e) {
            trouble = "cannot start acquisition again: " + describe(e);
        }
        reply["restarted"] = running_;
    }
    if (!trouble.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        stats_.error = trouble;
    }
    refreshSettings();
    updateStats(true);
    if (!written) return reply;
    reply["type"] = "written";
    try {
        reply["value"] = readFeature(camera, {name, known->type});
    } catch (const std::exception&) {
        reply["value"] = assignment.value;  // written, though not readable back
    }
    if (!trouble.empty()) reply["warning"] = trouble;
    if (shapes && calibration_) {
        std::lock_guard<std::mutex> lock(mutex_);
        reply["calibration"] = {{"applied", shape_.calibrated}, {"note", shape_.calibrationNote}};
    }
    return reply;
}

// Copies the wanted frames out of the rings on the worker thread, then writes the files on a
// thread of their own. One save runs at a time.
bool Acquisition::save(int frames, int peak, Done done) {
    return post([this, frames, peak, done = std::move(done)] {
        auto refuse = [&](const std::string& why) {
            done(json{{"type", "error"}, {"command", "save"}, {"message", why}});
        };
        if (saving_) return refuse("the previous save is still being written");
        FrameShape s;
        uint64_t first = 0, last = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            s = shape_;
            last = seq_.load();
            first = ringFirst_;
        }
        // The rings are empty when last lies below first, as after configure(). The test also
        // keeps the unsigned subtraction below from wrapping.
        if (s.peaks == 0 || last < first) return refuse("no frames with peak data to save yet");
        if (peak >= s.peaks) return refuse("the frames carry no second peak");
        const uint64_t held = last - first + 1;
        // The newest frames are taken, no more than are held: 200 asked for with 500 held gives
        // the last 200. A request of 0 or less gives one frame.
        const uint64_t count = std::min<uint64_t>(held, static_cast<uint64_t>(std::max(1, frames)));
        auto scan = std::make_shared<ScanData>(s.length, s.hasLinescan);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const size_t n = static_cast<size_t>(s.length);
            // The range worked out under the earlier lock still holds, because frames are added by
            // this same thread and none can arrive while the command runs.
            for (uint64_t f = last - count + 1; f <= last; ++f) {
                const size_t at = static_cast<size_t>(f % static_cast<uint64_t>(s.ringFrames)) * n;
                scan->addFrame(ringProfile_[peak].data() + at, ringWidth_[peak].data() + at,
                               ringQuality_[peak].data() + at,
                               s.hasLinescan ? ringLinescan_[peak].data() + at : nullptr);
            }
        }
        std::shared_ptr<Image> grey;
        // The lost_ test comes first because camera_ may be empty while the camera is lost.
        if (s.hasGrey && !lost_) {
            try {
                grey = std::make_shared<Image>(frameImage(camera_->greyFrame(true).get()));
            } catch (const std::exception&) {
                // Stopped: the camera keeps no frame then, and the files go without it.
            }
        }
        // The previous save is done, but its thread still has to be joined: assigning to a
        // joinable std::thread ends the program.
        if (saver_.joinable()) saver_.join();
        saving_ = true;
        // Writing takes longer than a frame; it runs beside acquisition.
        saver_ = std::thread([this, scan, grey, done] {
            json reply;
            try {
                const std::string folder = newSaveFolder(options_.saveFolder);
                writeScanFiles(folder, *scan, grey.get());
                json files = json::array({"range.png", "preview.png", "cloud.ply", "scan.csv"});
                if (grey) files.push_back("grey.png");
                reply = {{"type", "saved"}, {"folder", folder}, {"frames", scan->frames}, {"grey", grey != nullptr},
                         {"files", files}};
            } catch (const std::exception& e) {
                reply = {{"type", "error"}, {"command", "save"}, {"message", describe(e)}};
            }
            // Cleared before the reply goes out, so a save requested in answer to it is not
            // refused. The callback runs on the saver's thread here, not on the worker.
            saving_ = false;
            done(std::move(reply));
        });
    });
}

// Opens the file and registers the recording; decodeOne() then adds frames until the target is
// reached or finishRecording() is called.
bool Acquisition::record(long long frames, Done done) {
    return post([this, frames, done = std::move(done)] {
        auto refuse = [&](const std::string& why) {
            done(json{{"type", "error"}, {"command", "record"}, {"message", why}});
        };
        if (recorder_) return refuse("a recording is being made already");
        if (lost_) return refuse("the camera is lost");
        try {
            const std::string path = newSaveName(options_.saveFolder, ".pgm");
            // The rate for the file's comment is the playback rate for a recording, else the
            // camera's own setting, else the measured one. If none is above 0, no rate is noted.
            double rate = 0;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                rate = stats_.frameRate;
            }
            if (isFile_) rate = playRate();
            else {
                try {
                    rate = camera_->getFloat("AcquisitionFrameRate");
                } catch (const KitError&) {
                    // The measured rate stands in.
                }
            }
            recorder_ = std::make_unique<Recorder>(path, rate > 0 ? frameRateComment(rate) : std::string());
        } catch (const std::exception& e) {
            return refuse(describe(e));
        }
        // The callback is kept because it is called twice: now, to say that recording has begun,
        // and from finishRecording() with the result.
        recordDone_ = done;
        recordTaken_ = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stats_.recording = true;
            stats_.recorded = 0;
            stats_.recordTarget = frames;
        }
        done(json{{"type", "recording"}, {"path", recorder_->path()}, {"frames", frames}});
    });
}

// On success the answer goes to the callback that record() kept; the one given here is called only
// when there is nothing to stop.
bool Acquisition::stopRecording(Done done) {
    return post([this, done = std::move(done)] {
        if (!recorder_) {
            done(json{{"type", "error"}, {"command", "record-stop"}, {"message", "no recording is being made"}});
            return;
        }
        finishRecording(false);
    });
}

// Ends the recording with the frames it has, as reaching its count does.
void Acquisition::finishRecording(bool stopping) {
    // Taken out of the member first, so recorder_ is empty however the rest goes. The local object
    // is destroyed on return, which removes a file that was not completed.
    std::unique_ptr<Recorder> recorder = std::move(recorder_);
    Done done = std::move(recordDone_);
    // A moved-from std::function may still hold something, so it is emptied explicitly.
    recordDone_ = nullptr;
    json reply;
    try {
        recorder->finish();
        reply = {{"type", "recorded"}, {"path", recorder->path()}, {"frames", recorder->written()},
                 {"skipped", recorder->skipped()}};
    } catch (const std::exception& e) {
        reply = {{"type", "error"}, {"command", "record"}, {"message", describe(e)}};
    }
    if (stopping) reply["interrupted"] = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stats_.recording = false;
    }
    // Called after the lock has been released, so the callback may ask for a snapshot.
    if (done) done(std::move(reply));
}

}  // namespace vm3d::view
