#include "view/acquisition.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "base/numbers.hpp"
#include "features/table.hpp"
#include "scan/writer.hpp"
#include "view/save.hpp"

namespace vm3d::view {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

bool shapesFrames(const std::string& name) {
    static const char* const names[] = {"Window.X", "Window.Y", "Window.W", "Window.H", "Window.Max",
                                        "DataResolution", "EnStatusLine", "PeakDetector.Mode",
                                        "PeakDetector.NrOfPeaks", "PeakDetector.DataFormat3D"};
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

bool isWritable(const std::string& name) {
    // The model and the sensor are what they are; Window.Max follows Window.X.
    return name != "CameraName" && name != "SensorWidth" && name != "SensorHeight" && name != "Window.Max";
}

namespace {

std::string describe(const std::exception& e) {
    if (const auto* kit = dynamic_cast<const KitError*>(&e))
        return "error " + std::to_string(kit->code()) + ": " + kit->what();
    return e.what();
}

int resolutionBits(int model, int value) {
    static const int bits[] = {8, 10, 12};
    if (value < 0 || value > 2) return 8;
    return model == VM3DCAM_RX71 ? bits[2 - value] : bits[value];
}

int intOr(Camera& camera, const char* name, int fallback) {
    try {
        return camera.getInt(name);
    } catch (const KitError&) {
        return fallback;
    }
}

}  // namespace

Acquisition::Acquisition(Camera& camera, Options options) : camera_(camera), options_(std::move(options)) {
    configure();
}

Acquisition::~Acquisition() { stop(); }

void Acquisition::start() {
    camera_.grab();
    running_ = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stats_.running = true;
    }
    markTime_ = Clock::now();
    thread_ = std::thread([this] { loop(); });
}

void Acquisition::stop() {
    {
        std::lock_guard<std::mutex> lock(commandMutex_);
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

void Acquisition::configure() {
    FrameShape s;
    s.epoch = shape_.epoch + 1;
    s.model = camera_.model();
    s.length = std::max(0, camera_.profileLength());
    s.mode = camera_.isFile() ? 1 : camera_.getInt("PeakDetector.Mode");
    const int peaks = s.model == VM3DCAM_RX73 && s.mode != 0 ? intOr(camera_, "PeakDetector.NrOfPeaks", 1) : 1;
    s.peaks = s.mode == 0 || s.length == 0 ? 0 : std::min(2, std::max(1, peaks));
    s.hasGrey = s.mode == 0 || s.mode == 1;
    s.hasLinescan = s.model == VM3DCAM_RX73 && s.peaks > 0;
    if (camera_.isFile()) {
        s.positionRange = camera_.spec().width;
    } else if (s.model == VM3DCAM_RX71) {
        s.positionRange = intOr(camera_, "Window.W", 0);
    } else {
        const int lines = intOr(camera_, "Window.H", 0);
        const int peakLines = s.mode != 1 ? 0 : s.model == VM3DCAM_RX72 ? 4 : 5 * peaks;
        s.positionRange = std::max(0, lines - peakLines);
    }
    s.greyBits = camera_.isFile() ? 8 : resolutionBits(s.model, intOr(camera_, "DataResolution", 0));
    const size_t perFrame = static_cast<size_t>(s.length) * (static_cast<size_t>(s.peaks) * 14 + 2);
    s.ringFrames = static_cast<int>(std::min<size_t>(
        static_cast<size_t>(options_.maxRingFrames), std::max<size_t>(16, options_.ringBytes / std::max<size_t>(1, perFrame))));

    const size_t values = static_cast<size_t>(s.length);
    const size_t ringValues = values * static_cast<size_t>(s.ringFrames);
    for (int p = 0; p < 2; ++p) {
        scratchProfile_[p].assign(values, 0.0f);
        scratchWidth_[p].assign(values, 0.0f);
        scratchQuality_[p].assign(values, 0.0f);
        scratchLinescan_[p].assign(values, 0);
    }
    scratchRange_.assign(values, 0);
    std::lock_guard<std::mutex> lock(mutex_);
    shape_ = s;
    for (int p = 0; p < 2; ++p) {
        const size_t n = p < s.peaks ? ringValues : 0;
        ringProfile_[p].assign(n, 0.0f);
        ringWidth_[p].assign(n, 0.0f);
        ringQuality_[p].assign(n, 0.0f);
        ringLinescan_[p].assign(s.hasLinescan ? n : 0, 0);
    }
    ringRange_.assign(s.peaks > 0 ? ringValues : 0, 0);
    ringFirst_ = seq_.load() + 1;
    grey_.clear();
    greyWidth_ = greyHeight_ = 0;
}

void Acquisition::loop() {
    for (;;) {
        std::function<void()> command;
        {
            std::unique_lock<std::mutex> lock(commandMutex_);
            if (!running_)
                commandReady_.wait_for(lock, std::chrono::milliseconds(50),
                                       [this] { return stopping_ || !commands_.empty(); });
            if (stopping_) break;
            if (!commands_.empty()) {
                command = std::move(commands_.front());
                commands_.pop_front();
            }
        }
        if (command) {
            command();
            continue;
        }
        if (!running_) continue;
        try {
            if (camera_.wait(options_.waitMs)) {
                decodeOne();
                consecutiveFailures_ = 0;
            }
        } catch (const std::exception& e) {
            failed(describe(e));
        }
        updateStats(false);
    }
    if (running_) {
        try {
            camera_.freeze();
        } catch (const std::exception&) {
            // Stopping anyway; the camera is released next.
        }
        running_ = false;
    }
}

void Acquisition::decodeOne() {
    FrameShape s;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        s = shape_;
    }
    const int n = s.length;
    const auto start = Clock::now();
    if (s.peaks > 0) {
        for (int p = 0; p < s.peaks; ++p) {
            camera_.profile(scratchProfile_[p].data(), n, p > 0, p);
            camera_.width(scratchWidth_[p].data(), n, true, p);
            camera_.quality(scratchQuality_[p].data(), n, true, p);
            if (s.hasLinescan) camera_.linescan(scratchLinescan_[p].data(), n, true, p);
        }
    } else {
        FrameRef taken = camera_.rawFrame(false);  // the grey image is all this mode sends
    }
    const auto decoded = Clock::now() - start;
    if (s.peaks > 0)
        for (int i = 0; i < n; ++i) {
            const float p = scratchProfile_[0][static_cast<size_t>(i)];
            const bool valid = p > 0.0f && scratchQuality_[0][static_cast<size_t>(i)] > 0.0f;
            scratchRange_[static_cast<size_t>(i)] =
                valid ? static_cast<uint16_t>(std::min(65535.0, std::round(p * 64.0))) : 0;
        }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const uint64_t seq = seq_.load() + 1;
        if (s.peaks > 0) {
            const size_t at = static_cast<size_t>(seq % static_cast<uint64_t>(s.ringFrames)) * static_cast<size_t>(n);
            for (int p = 0; p < s.peaks; ++p) {
                std::copy(scratchProfile_[p].begin(), scratchProfile_[p].end(), ringProfile_[p].begin() + static_cast<long>(at));
                std::copy(scratchWidth_[p].begin(), scratchWidth_[p].end(), ringWidth_[p].begin() + static_cast<long>(at));
                std::copy(scratchQuality_[p].begin(), scratchQuality_[p].end(), ringQuality_[p].begin() + static_cast<long>(at));
                if (s.hasLinescan)
                    std::copy(scratchLinescan_[p].begin(), scratchLinescan_[p].end(),
                              ringLinescan_[p].begin() + static_cast<long>(at));
            }
            std::copy(scratchRange_.begin(), scratchRange_.end(), ringRange_.begin() + static_cast<long>(at));
        }
        if (seq - ringFirst_ >= static_cast<uint64_t>(s.ringFrames)) ringFirst_ = seq - static_cast<uint64_t>(s.ringFrames) + 1;
        ++stats_.frames;
        stats_.error.clear();
        seq_.store(seq, std::memory_order_release);
    }
    ++markFrames_;
    markDecode_ += decoded;
    if (s.hasGrey && Clock::now() - lastGrey_ >= options_.greyInterval) copyGrey();
}

void Acquisition::copyGrey() {
    lastGrey_ = Clock::now();
    int bits, mode;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bits = shape_.greyBits;
        mode = shape_.mode;
    }
    // In 2D-only mode the kit cuts no sub-frame: the whole frame is the image.
    const Image image = frameImage((mode == 0 ? camera_.rawFrame(true) : camera_.greyFrame(true)).get());
    const int shift = image.depth == 16 ? std::max(0, bits - 8) : 0;
    std::vector<uint8_t> pixels(image.samples.size());
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<uint8_t>(std::min(255, image.samples[i] >> shift));
    std::lock_guard<std::mutex> lock(mutex_);
    grey_.swap(pixels);
    greyWidth_ = image.width;
    greyHeight_ = image.height;
    greySeq_ = seq_.load();
}

void Acquisition::updateStats(bool force) {
    const auto now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - markTime_).count();
    if (!force && elapsed < 0.5) return;
    long long lost = -1;
    try {
        lost = camera_.lostFrames();
    } catch (const std::exception&) {
        // Keep the last count; the failure shows through wait soon enough.
        std::lock_guard<std::mutex> lock(mutex_);
        lost = stats_.cameraLost;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    stats_.frameRate = elapsed > 0 ? static_cast<double>(markFrames_) / elapsed : 0.0;
    stats_.decodeMicros =
        markFrames_ ? std::chrono::duration<double, std::micro>(markDecode_).count() / static_cast<double>(markFrames_) : 0.0;
    stats_.cameraLost = lost;
    stats_.running = running_;
    markTime_ = now;
    markFrames_ = 0;
    markDecode_ = {};
}

void Acquisition::failed(const std::string& what) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stats_.error = what;
    }
    // A grabber that fails at once every time must not spin the thread.
    if (++consecutiveFailures_ > 3) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void Acquisition::snapshot(uint64_t since, uint64_t greySince, int maxRows, Snapshot& out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const FrameShape& s = shape_;
    out.shape = s;
    out.stats = stats_;
    const uint64_t seq = seq_.load();
    out.seq = seq;
    const size_t n = static_cast<size_t>(s.length);
    const bool have = s.peaks > 0 && seq >= ringFirst_;
    for (int p = 0; p < 2; ++p) {
        out.profile[p].clear();
        out.quality[p].clear();
        if (!have || p >= s.peaks) continue;
        const size_t at = static_cast<size_t>(seq % static_cast<uint64_t>(s.ringFrames)) * n;
        out.profile[p].assign(ringProfile_[p].begin() + static_cast<long>(at), ringProfile_[p].begin() + static_cast<long>(at + n));
        out.quality[p].assign(ringQuality_[p].begin() + static_cast<long>(at), ringQuality_[p].begin() + static_cast<long>(at + n));
    }
    out.rows = 0;
    out.range.clear();
    if (have) {
        // Long profiles get fewer rows, so that no update passes 4 MB of them.
        maxRows = std::max(1, std::min(maxRows, static_cast<int>((4u << 20) / (2 * n))));
        uint64_t first = std::max(since + 1, ringFirst_);
        if (seq >= first && seq - first + 1 > static_cast<uint64_t>(maxRows)) first = seq - static_cast<uint64_t>(maxRows) + 1;
        out.firstRow = first;
        for (uint64_t f = first; f <= seq; ++f) {
            const size_t at = static_cast<size_t>(f % static_cast<uint64_t>(s.ringFrames)) * n;
            out.range.insert(out.range.end(), ringRange_.begin() + static_cast<long>(at),
                             ringRange_.begin() + static_cast<long>(at + n));
            ++out.rows;
        }
    }
    out.grey.clear();
    out.greySeq = greySeq_;
    out.greyWidth = greyWidth_;
    out.greyHeight = greyHeight_;
    if (greySeq_ > greySince && !grey_.empty()) out.grey = grey_;
}

bool Acquisition::post(std::function<void()> command) {
    {
        std::lock_guard<std::mutex> lock(commandMutex_);
        if (stopping_ || commands_.size() >= 32) return false;
        commands_.push_back(std::move(command));
    }
    commandReady_.notify_all();
    return true;
}

bool Acquisition::setRunning(bool run, Done done) {
    return post([this, run, done = std::move(done)] {
        json reply{{"type", "state"}};
        try {
            if (run && !running_) {
                camera_.grab();
                running_ = true;
            } else if (!run && running_) {
                running_ = false;
                camera_.freeze();
            }
        } catch (const std::exception& e) {
            reply = {{"type", "error"}, {"command", run ? "start" : "stop"}, {"message", describe(e)}};
        }
        updateStats(true);
        reply["running"] = running_;
        done(std::move(reply));
    });
}

bool Acquisition::readFeatures(Done done) {
    return post([this, done = std::move(done)] {
        json reply{{"type", "features"}, {"available", !camera_.isFile()}, {"features", json::array()}};
        if (camera_.isFile()) {
            reply["message"] = "a recording has no camera features";
        } else {
            for (const auto& known : knownFeatures()) {
                json f{{"name", known.name},
                       {"type", valueTypeName(known.type)},
                       {"writable", isWritable(known.name)},
                       {"shapesFrames", shapesFrames(known.name)}};
                try {
                    f["value"] = readFeature(camera_, {known.name, known.type});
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
    return post([this, name, value, done = std::move(done)] { done(doWrite(name, value)); });
}

json Acquisition::doWrite(const std::string& name, const std::string& value) {
    json reply{{"type", "refused"}, {"name", name}, {"restarted", false}};
    const KnownFeature* known = nullptr;
    for (const auto& k : knownFeatures())
        if (name == k.name) known = &k;
    if (camera_.isFile()) return reply["message"] = "a recording has no camera features", reply;
    if (!known) return reply["message"] = "no feature \"" + name + "\" in the view's list", reply;
    if (!isWritable(name)) return reply["message"] = "\"" + name + "\" is read-only", reply;

    FeatureAssignment assignment;
    assignment.name = name;
    assignment.type = known->type;
    assignment.explicitType = true;
    try {
        if (known->type == ValueType::Int)
            assignment.value = std::to_string(parseInteger(value, name, INT_MIN, INT_MAX));
        else if (known->type == ValueType::Float)
            assignment.value = (parseNumber(value, name), value);
        else if (value.size() > 255)
            throw UsageError(name + " takes at most 255 characters");
        else
            assignment.value = value;
    } catch (const UsageError& e) {
        return reply["message"] = e.what(), reply;
    }

    // The camera refuses to change the frames' shape while it sends them,
    // and frames already on their way would not fit the new shape.
    const bool shapes = shapesFrames(name);
    const bool restart = shapes && running_;
    if (restart) {
        try {
            running_ = false;
            camera_.freeze();
        } catch (const std::exception& e) {
            reply["message"] = "cannot stop acquisition for the write: " + describe(e);
        }
    }
    bool written = false;
    if (!reply.contains("message")) {
        try {
            vm3d::writeFeature(camera_, assignment);
            written = true;
        } catch (const std::exception& e) {
            reply["code"] = dynamic_cast<const KitError*>(&e) ? dynamic_cast<const KitError&>(e).code() : -1;
            reply["message"] = e.what();
        }
    }
    std::string trouble;
    if (shapes && written) {
        try {
            configure();
        } catch (const std::exception& e) {
            trouble = "the camera's new shape cannot be viewed: " + describe(e);
        }
    }
    if (restart) {
        try {
            camera_.grab();
            running_ = true;
        } catch (const std::exception& e) {
            trouble = "cannot start acquisition again: " + describe(e);
        }
        reply["restarted"] = running_;
    }
    if (!trouble.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        stats_.error = trouble;
    }
    updateStats(true);
    if (!written) return reply;
    reply["type"] = "written";
    try {
        reply["value"] = readFeature(camera_, {name, known->type});
    } catch (const std::exception&) {
        reply["value"] = assignment.value;  // written, though not readable back
    }
    if (!trouble.empty()) reply["warning"] = trouble;
    return reply;
}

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
        if (s.peaks == 0 || last < first) return refuse("no frames with peak data to save yet");
        if (peak >= s.peaks) return refuse("the frames carry no second peak");
        const uint64_t held = last - first + 1;
        const uint64_t count = std::min<uint64_t>(held, static_cast<uint64_t>(std::max(1, frames)));
        auto scan = std::make_shared<ScanData>(s.length, s.hasLinescan);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const size_t n = static_cast<size_t>(s.length);
            for (uint64_t f = last - count + 1; f <= last; ++f) {
                const size_t at = static_cast<size_t>(f % static_cast<uint64_t>(s.ringFrames)) * n;
                scan->addFrame(ringProfile_[peak].data() + at, ringWidth_[peak].data() + at,
                               ringQuality_[peak].data() + at,
                               s.hasLinescan ? ringLinescan_[peak].data() + at : nullptr);
            }
        }
        std::shared_ptr<Image> grey;
        if (s.hasGrey) {
            try {
                grey = std::make_shared<Image>(frameImage(camera_.greyFrame(true).get()));
            } catch (const std::exception&) {
                // Stopped: the camera keeps no frame then, and the files go without it.
            }
        }
        if (saver_.joinable()) saver_.join();
        saving_ = true;
        // Writing takes longer than a frame; it runs beside acquisition.
        saver_ = std::thread([this, scan, grey, done] {
            json reply;
            try {
                const std::string folder = newSaveFolder(options_.saveFolder);
                writeScanFiles(folder, *scan, grey.get());
                reply = {{"type", "saved"}, {"folder", folder}, {"frames", scan->frames}, {"grey", grey != nullptr}};
            } catch (const std::exception& e) {
                reply = {{"type", "error"}, {"command", "save"}, {"message", describe(e)}};
            }
            saving_ = false;
            done(std::move(reply));
        });
    });
}

}  // namespace vm3d::view
