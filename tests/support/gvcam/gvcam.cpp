// The test camera: Aravis's fake GigE Vision camera with our description,
// our registers and frames from the simulator.
//
// The fake camera keeps its registers in plain memory and answers every
// control packet itself, so it cannot tell us when a feature changes. Its
// thread reaches that memory through arv_fake_camera_read/write_*, which
// libaravis calls through its procedure linkage table; the definitions
// below, in the test program, come first and add what the camera lacks:
// the frame geometry follows every write at once, and every register of
// ours is set up by the camera's own thread, so that no memory is shared
// between threads without a lock.
//
// Its frame times are ours too. The fake camera waits for the next frame in
// a poll whose time-out it computes from the frame time minus the present
// time, unsigned: when it finds itself past the frame time at that moment
// it sleeps 100 ms instead, one frame in a few hundred at high rates, which
// made its rate erratic. A register read sent to its control port just
// after each frame time wakes such a poll at once.
#include <arpa/inet.h>
#include <arv.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "SimScene.hpp"
#include "driver.h"
#include "gvcam.hpp"
#include "registers.hpp"

namespace gvcam {

namespace sim = acquire::gige::sim;

namespace {

using ReadMemory = gboolean (*)(ArvFakeCamera*, guint32, guint32, void*);
using WriteMemory = gboolean (*)(ArvFakeCamera*, guint32, guint32, const void*);
using ReadRegister = gboolean (*)(ArvFakeCamera*, guint32, guint32*);
using WriteRegister = gboolean (*)(ArvFakeCamera*, guint32, guint32);
using SleepTime = guint64 (*)(ArvFakeCamera*, guint64*);

template <typename F>
F realFunction(const char* name) {
    void* f = dlsym(RTLD_NEXT, name);
    if (!f) {
        std::fprintf(stderr, "gvcam: %s not found in libaravis\n", name);
        std::abort();
    }
    return reinterpret_cast<F>(f);
}

ReadMemory realReadMemory() {
    static const ReadMemory f = realFunction<ReadMemory>("arv_fake_camera_read_memory");
    return f;
}
WriteMemory realWriteMemory() {
    static const WriteMemory f = realFunction<WriteMemory>("arv_fake_camera_write_memory");
    return f;
}
ReadRegister realReadRegister() {
    static const ReadRegister f = realFunction<ReadRegister>("arv_fake_camera_read_register");
    return f;
}
WriteRegister realWriteRegister() {
    static const WriteRegister f = realFunction<WriteRegister>("arv_fake_camera_write_register");
    return f;
}
SleepTime realSleepTime() {
    static const SleepTime f = realFunction<SleepTime>("arv_fake_camera_get_sleep_time_for_next_frame");
    return f;
}

constexpr uint32_t kMono8 = 0x01080001;
constexpr uint32_t kMono10 = 0x01100003;
constexpr uint32_t kMono12 = 0x01100005;
constexpr size_t kRecords = 4096;
// Sensor sides a test camera may be given; 8-bit frames of the largest stay
// within the payload a client accepts.
constexpr int kMaxSensorSide = 16384;

struct ModelSpec {
    sim::Model model;
    const char* name;
    int sensorWidth, sensorHeight, defaultHeight, defaultResolution;
};

// As the simulator: RX72 and RX73 default to 256 grey lines above their
// peak data.
const ModelSpec kModels[] = {
    {sim::Model::RX71, "RX71", 1024, 512, 512, 2},
    {sim::Model::RX72, "RX72", 1024, 1024, 260, 0},
    {sim::Model::RX73, "RX73", 2048, 1024, 261, 0},
};

const ModelSpec& specOf(Model model) { return kModels[static_cast<int>(model)]; }

// Eight bytes at a time: frames are looked up several times each, also
// under the sanitizers.
struct Digest {
    uint64_t h = 1469598103934665603ull;
    void add(const uint8_t* data, size_t size) {
        size_t i = 0;
        for (; i + 8 <= size; i += 8) {
            uint64_t word;
            std::memcpy(&word, data + i, sizeof word);
            h = (h ^ word) * 1099511628211ull;
            h ^= h >> 29;
        }
        for (; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
    }
};

uint64_t digestOf(const uint8_t* data, size_t size) {
    Digest d;
    d.add(data, size);
    return d.h;
}

bool littleEndianHost() {
    const uint16_t probe = 1;
    uint8_t first;
    std::memcpy(&first, &probe, 1);
    return first == 1;
}

struct Record {
    uint64_t digest;
    sim::Shape shape;
    uint64_t number;
};

bool sameShape(const sim::Shape& a, const sim::Shape& b) {
    return a.model == b.model && a.mode == b.mode && a.width == b.width && a.height == b.height &&
           a.resolution == b.resolution && a.peaks == b.peaks && a.format == b.format &&
           a.exposure == b.exposure && a.sceneLength == b.sceneLength;
}

// What a buffer of the fake camera holds already: the fixed frame of one
// version, so many bytes of it.
struct Filled {
    uint64_t version;
    size_t size;
};

GQuark filledQuark() {
    static const GQuark quark = g_quark_from_static_string("gvcam-fixed-frame");
    return quark;
}

// Sends the camera a register read at the times asked, each after the one
// before; the answers are read and dropped.
class Waker {
public:
    using Clock = std::chrono::steady_clock;

    ~Waker() { stop(); }

    bool start(const std::string& address) {
        _socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in camera{};
        camera.sin_family = AF_INET;
        camera.sin_port = htons(3956);
        if (_socket < 0 || ::inet_pton(AF_INET, address.c_str(), &camera.sin_addr) != 1 ||
            ::connect(_socket, reinterpret_cast<sockaddr*>(&camera), sizeof camera) != 0)
            return false;
        _thread = std::thread([this] { run(); });
        return true;
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _stopping = true;
        }
        _changed.notify_all();
        if (_thread.joinable()) _thread.join();
        if (_socket >= 0) ::close(_socket);
        _socket = -1;
    }

    void wakeAt(Clock::time_point at) {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _at = at;
            _pending = true;
        }
        _changed.notify_one();
    }

private:
    void run() {
        uint16_t id = 0;
        std::unique_lock<std::mutex> lock(_mutex);
        for (;;) {
            _changed.wait(lock, [this] { return _pending || _stopping; });
            if (_stopping) return;
            if (Clock::now() < _at) {
                _changed.wait_until(lock, _at);
                continue;
            }
            _pending = false;
            lock.unlock();
            if (++id == 0) id = 1;
            // READREG of the bootstrap's version register, answer asked.
            const unsigned char request[12] = {0x42, 0x01, 0x00, 0x80, 0x00, 0x04,
                                               static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id),
                                               0, 0, 0, 0};
            if (::send(_socket, request, sizeof request, 0) < 0) {
                // A camera gone already; the next frame time tries again.
            }
            char answer[64];
            while (::recv(_socket, answer, sizeof answer, MSG_DONTWAIT) > 0) {
            }
            lock.lock();
        }
    }

    int _socket = -1;
    std::thread _thread;
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _pending = false;
    bool _stopping = false;
    Clock::time_point _at;
};

// How late after a frame time the camera is woken: enough for it to see
// the time passed.
constexpr std::chrono::microseconds kWakeDelay{20};

}  // namespace

struct Camera::State {
    Options options;
    ArvGvFakeCamera* gv = nullptr;
    ArvFakeCamera* fake = nullptr;
    std::string xmlPath;

    // The camera's thread only.
    bool initialised = false;
    uint64_t next = 0;
    std::vector<uint8_t> fixed;
    sim::Shape fixedShape;
    uint64_t fixedVersion = 0;
    int64_t due = 0;  // the next frame time, real-time microseconds

    Waker waker;

    std::atomic<uint32_t> forcedFormat{0};
    std::atomic<bool> formatChanged{false};
    std::atomic<uint64_t> sent{0};

    mutable std::mutex recordsMutex;
    std::deque<Record> records;

    uint32_t read(uint32_t address) const {
        guint32 value = 0;
        realReadRegister()(fake, address, &value);
        return value;
    }
    void write(uint32_t address, uint32_t value) { realWriteRegister()(fake, address, value); }

    sim::Shape shape() const {
        sim::Shape s;
        s.model = specOf(options.model).model;
        s.mode = static_cast<int>(read(reg::kMode));
        s.width = static_cast<int>(read(reg::kWindowW));
        s.height = static_cast<int>(read(reg::kWindowH));
        s.resolution = static_cast<int>(read(reg::kResolution));
        s.peaks = options.model == Model::RX73 ? static_cast<int>(read(reg::kPeaks)) : 1;
        s.format = options.model == Model::RX73 ? static_cast<int>(read(reg::kFormat)) : 0;
        const uint32_t bits = read(reg::kExposure);
        std::memcpy(&s.exposure, &bits, sizeof s.exposure);
        s.sceneLength = options.sceneLength;
        return s;
    }

    // Frame size, pixel format and payload from the registers that shape
    // the frames.
    void updateGeometry() {
        const sim::Shape s = shape();
        uint32_t format = s.bits() == 8 ? kMono8 : s.bits() == 10 ? kMono10 : kMono12;
        if (forcedFormat.load() != 0) format = forcedFormat.load();
        const uint32_t w = static_cast<uint32_t>(std::max(0, s.frameWidth()));
        const uint32_t h = static_cast<uint32_t>(std::max(0, s.frameHeight()));
        write(reg::kFakeWidth, w);
        write(reg::kFakeHeight, h);
        write(reg::kFakePixelFormat, format);
        write(reg::kPayload, w * h * ((format >> 16) & 0xFF) / 8);
        formatChanged = false;
    }

    // Registers of ours, written by the camera's thread before it answers
    // its first request.
    void initialise() {
        initialised = true;
        const ModelSpec& spec = specOf(options.model);
        char name[reg::kCameraNameLength] = {};
        const std::string text =
            options.name.empty() ? std::string(spec.name) + " GigE Vision test camera" : options.name;
        std::snprintf(name, sizeof name, "%s", text.c_str());
        realWriteMemory()(fake, reg::kCameraName, sizeof name, name);
        const int sensorWidth = options.sensorWidth > 0 ? options.sensorWidth : spec.sensorWidth;
        const int sensorHeight = options.sensorHeight > 0 ? options.sensorHeight : spec.sensorHeight;
        write(reg::kSensorWidth, static_cast<uint32_t>(sensorWidth));
        write(reg::kSensorHeight, static_cast<uint32_t>(sensorHeight));
        write(reg::kWindowX, 0);
        write(reg::kWindowY, 0);
        write(reg::kWindowW, static_cast<uint32_t>(sensorWidth));
        write(reg::kWindowH, static_cast<uint32_t>(options.wholeSensor ? sensorHeight
                                                                       : std::min(spec.defaultHeight, sensorHeight)));
        write(reg::kResolution, static_cast<uint32_t>(options.wholeSensor ? 0 : spec.defaultResolution));
        write(reg::kStatusLine, 0);
        write(reg::kMode, options.wholeSensor ? 0 : 1);
        write(reg::kPeaks, 1);
        write(reg::kFormat, 0);
        const float exposure = 1000.0f;
        uint32_t bits = 0;
        std::memcpy(&bits, &exposure, sizeof bits);
        write(reg::kExposure, bits);
        write(reg::kFakeFramePeriod, static_cast<uint32_t>(1e6 / options.frameRate));
        write(reg::kFakeAcquisitionMode, 1);
        write(reg::kFakeTriggerMode, 0);
        const uint8_t wide[8] = {0, 0, 0, 0x01, 0x23, 0x45, 0x67, 0x89};
        realWriteMemory()(fake, reg::kWide, sizeof wide, wide);
        updateGeometry();
    }

    // A frame of the simulator as the camera sends it: 8-bit pixels, or
    // 16-bit ones little-endian.
    static void payloadOf(tev3d_frame frame, std::vector<uint8_t>& out) {
        const int width = tev3d_frame_get_width(frame, nullptr);
        const int height = tev3d_frame_get_height(frame, nullptr);
        const int bytes = tev3d_frame_get_data_type(frame, 0, nullptr) == TEV3D_DATA_TYPE_16BIT ? 2 : 1;
        char* base = nullptr;
        tev3d_frame_vpa_entry* table = nullptr;
        out.clear();
        if (width <= 0 || height <= 0 || tev3d_frame_get_vpa(frame, 0, &base, &table, nullptr) < 0 || !base) return;
        const size_t rowBytes = static_cast<size_t>(width) * static_cast<size_t>(bytes);
        out.resize(rowBytes * static_cast<size_t>(height));
        bool packed = true;
        for (int x = 0; x < width && packed; ++x) packed = table[x].x_offset == x * bytes;
        for (int y = 0; y < height; ++y) {
            uint8_t* row = out.data() + rowBytes * static_cast<size_t>(y);
            const char* line = base + table[y].y_offset;
            if (packed && (bytes == 1 || littleEndianHost())) {
                std::memcpy(row, line, rowBytes);
                continue;
            }
            for (int x = 0; x < width; ++x) {
                const char* p = line + table[x].x_offset;
                if (bytes == 1) {
                    row[x] = static_cast<uint8_t>(*p);
                } else {
                    uint16_t v;
                    std::memcpy(&v, p, sizeof v);
                    row[2 * x] = static_cast<uint8_t>(v & 0xFF);
                    row[2 * x + 1] = static_cast<uint8_t>(v >> 8);
                }
            }
        }
    }

    void render(const sim::Shape& s, uint64_t number, std::vector<uint8_t>& out) const {
        tev3d_frame frame = sim::renderFrame(s, number);
        payloadOf(frame, out);
        tev3d_frame_release(frame, nullptr);
    }

    void fill(ArvBuffer* buffer);

    // While acquiring freely, frames follow our own times.
    bool paced() const { return read(reg::kFakeAcquisition) != 0 && read(reg::kFakeTriggerMode) == 0; }

    // One frame period after the last, or now for a late frame: the rate
    // goes on from there, without a burst to catch up.
    int64_t nextFrameTime(int64_t now) {
        const int64_t period = std::max<int64_t>(1, read(reg::kFakeFramePeriod));
        due = due == 0 ? now + int64_t{options.firstFrameDelayMs} * 1000 : std::max(due + period, now);
        waker.wakeAt(Waker::Clock::now() + std::chrono::microseconds(due - now) + kWakeDelay);
        return due;
    }

    void remember(const std::vector<uint8_t>& bytes, const sim::Shape& s, uint64_t number) {
        std::lock_guard<std::mutex> lock(recordsMutex);
        if (records.size() >= kRecords) records.pop_front();
        records.push_back(Record{digestOf(bytes.data(), bytes.size()), s, number});
    }

    // The fixed frame for the present shape, rendered again when it changed.
    const std::vector<uint8_t>& fixedFrame(const sim::Shape& s) {
        if (fixedVersion == 0 || !sameShape(s, fixedShape)) {
            render(s, 0, fixed);
            fixedShape = s;
            ++fixedVersion;
            remember(fixed, s, 0);
        }
        return fixed;
    }

    // The fake camera sends every frame from one buffer of its own while
    // the payload stays, so a buffer that holds this fixed frame already is
    // left as it is: the camera then costs little more than its sending.
    bool holdsFixedFrame(ArvBuffer* buffer, size_t size) const {
        const auto* filled = static_cast<const Filled*>(g_object_get_qdata(G_OBJECT(buffer), filledQuark()));
        return filled && filled->version == fixedVersion && filled->size == size;
    }

    void markFixedFrame(ArvBuffer* buffer, size_t size) const {
        g_object_set_qdata_full(G_OBJECT(buffer), filledQuark(), new Filled{fixedVersion, size},
                                [](gpointer p) { delete static_cast<Filled*>(p); });
    }

    void fillFrom(ArvBuffer* buffer) {
        // The buffer reports no size while it is being filled; the fake
        // camera only fills one that holds the payload it computes from the
        // same registers as ours.
        size_t unused = 0;
        auto* data = static_cast<uint8_t*>(const_cast<void*>(arv_buffer_get_data(buffer, &unused)));
        const size_t size = read(reg::kPayload);
        const sim::Shape s = shape();
        const uint64_t number = next++;
        std::vector<uint8_t> rendered;
        const std::vector<uint8_t>* bytes = &rendered;
        try {
            if (options.fixedFrame) {
                bytes = &fixedFrame(s);
                if (holdsFixedFrame(buffer, size)) {
                    ++sent;
                    return;
                }
            } else {
                render(s, number, rendered);
            }
        } catch (const acquire::Failure& f) {
            std::fprintf(stderr, "gvcam: cannot render frame %llu: %s\n", static_cast<unsigned long long>(number),
                         f.message.c_str());
            rendered.clear();
        } catch (...) {
            rendered.clear();
        }
        const size_t n = std::min(size, bytes->size());
        if (data) {
            std::memcpy(data, bytes->data(), n);
            if (size > n) std::memset(data + n, 0, size - n);
        }
        if (options.fixedFrame && data && !bytes->empty()) markFixedFrame(buffer, size);
        if (!options.fixedFrame) remember(*bytes, s, number);
        ++sent;
    }

    bool lookup(tev3d_frame frame, Record& found) const {
        tev3d_error err{-1, ""};
        if (tev3d_frame_check_validity(frame, &err) != 0 || err.code < 0) return false;
        const int width = tev3d_frame_get_width(frame, nullptr);
        const int height = tev3d_frame_get_height(frame, nullptr);
        std::vector<uint8_t> bytes;
        payloadOf(frame, bytes);
        if (bytes.empty()) return false;
        const uint64_t digest = digestOf(bytes.data(), bytes.size());
        std::lock_guard<std::mutex> lock(recordsMutex);
        for (auto it = records.rbegin(); it != records.rend(); ++it) {
            if (it->digest == digest && it->shape.frameWidth() == width && it->shape.frameHeight() == height) {
                found = *it;
                return true;
            }
        }
        return false;
    }
};

namespace {

// Cameras served in this process, by the fake camera behind them.
struct Served {
    std::mutex mutex;
    std::map<ArvFakeCamera*, Camera::State*> cameras;
};

Served& served() {
    static Served instance;
    return instance;
}

// The real functions call each other through the same table, and our
// registers are written through them: no hook inside a hook.
thread_local int hookDepth = 0;

struct Hook {
    Hook() { ++hookDepth; }
    ~Hook() { --hookDepth; }
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;
    static bool inside() { return hookDepth > 0; }
};

// Runs in the camera's thread, which is the only one that reaches the
// camera's memory while it serves.
void beforeAccess(ArvFakeCamera* fake) {
    if (Hook::inside()) return;
    Hook hook;
    Served& s = served();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.cameras.find(fake);
    if (it == s.cameras.end()) return;
    Camera::State* state = it->second;
    if (!state->initialised) state->initialise();
    if (state->formatChanged) state->updateGeometry();
}

void afterWrite(ArvFakeCamera* fake, guint32 address, guint32 size) {
    if (Hook::inside() || address >= reg::kShapeEnd || address + size <= reg::kShapeFirst) return;
    Hook hook;
    Served& s = served();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.cameras.find(fake);
    if (it != s.cameras.end()) it->second->updateGeometry();
}

void fillPattern(ArvBuffer* buffer, void* data, guint32, guint32, ArvPixelFormat) {
    static_cast<Camera::State*>(data)->fill(buffer);
}

}  // namespace

// The camera's thread, between its own register reads: ours need no hooks,
// and the camera was registered (under the lock) before its first frame.
void Camera::State::fill(ArvBuffer* buffer) {
    Hook hook;
    {
        std::lock_guard<std::mutex> lock(served().mutex);
        if (!fake) return;
    }
    fillFrom(buffer);
}

namespace {

bool isLoopback(const std::string& address) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    char tail = 0;
    return std::sscanf(address.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a == 127 && b < 256 &&
           c < 256 && d < 256;
}

}  // namespace

Camera::Camera(const Options& options) : _state(std::make_unique<State>()) {
    if (!isLoopback(options.address))
        throw std::runtime_error("The test camera serves loopback addresses (127.x.y.z) only, not \"" +
                                 options.address + "\"");
    if (!(options.frameRate >= 0.1 && options.frameRate <= 10000) || options.lossRatio < 0 ||
        options.lossRatio > 1 || options.sensorWidth < 0 || options.sensorWidth > kMaxSensorSide ||
        options.sensorHeight < 0 || options.sensorHeight > kMaxSensorSide)
        throw std::runtime_error("Test camera options out of range");
    _state->options = options;
    char path[] = "/tmp/gvcam-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) throw std::runtime_error("Cannot write the test camera's GenICam description");
    const std::string xml = genicamXml(options.model);
    const bool written = ::write(fd, xml.data(), xml.size()) == static_cast<ssize_t>(xml.size());
    ::close(fd);
    _state->xmlPath = path;
    if (!written) {
        ::unlink(path);
        throw std::runtime_error("Cannot write the test camera's GenICam description");
    }
    if (options.lossRatio > 0) g_random_set_seed(options.seed);
    // Our registers are set up by the camera's own thread at its first
    // access once it is registered here.
    ArvGvFakeCamera* gv =
        arv_gv_fake_camera_new_full(options.address.c_str(), "GV-TEST", _state->xmlPath.c_str());
    if (gv) {
        Served& s = served();
        std::lock_guard<std::mutex> lock(s.mutex);
        _state->gv = gv;
        _state->fake = arv_gv_fake_camera_get_fake_camera(gv);
        s.cameras[_state->fake] = _state.get();
    }
    if (!gv || !arv_gv_fake_camera_is_running(gv)) {
        vanish();
        ::unlink(_state->xmlPath.c_str());
        throw std::runtime_error("Cannot serve a test camera on " + options.address +
                                 " (is the address on lo, and is 3956 free there?)");
    }
    if (options.lossRatio > 0) g_object_set(gv, "gvsp-lost-ratio", options.lossRatio, nullptr);
    arv_fake_camera_set_fill_pattern(_state->fake, fillPattern, _state.get());
    if (!_state->waker.start(options.address)) {
        vanish();
        ::unlink(_state->xmlPath.c_str());
        throw std::runtime_error("Cannot reach the test camera's control port on " + options.address);
    }
}

Camera::~Camera() {
    vanish();
    ::unlink(_state->xmlPath.c_str());
}

const std::string& Camera::address() const { return _state->options.address; }

void Camera::vanish() {
    ArvGvFakeCamera* gv = nullptr;
    {
        Served& s = served();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (_state->fake) s.cameras.erase(_state->fake);
        gv = _state->gv;
    }
    // Stops and joins the camera's thread and closes its sockets; only then
    // is the camera gone for the frames it was filling.
    if (gv) g_object_unref(gv);
    _state->waker.stop();
    std::lock_guard<std::mutex> lock(served().mutex);
    _state->gv = nullptr;
    _state->fake = nullptr;
}

void Camera::forcePixelFormat(uint32_t format) {
    _state->forcedFormat = format;
    _state->formatChanged = true;
}

ModelDefaults defaultsOf(Model model) {
    const ModelSpec& s = specOf(model);
    return {s.name, s.sensorWidth, s.sensorHeight, s.defaultHeight, s.defaultResolution};
}

uint64_t Camera::framesSent() const { return _state->sent.load(); }

int64_t Camera::frameNumber(tev3d_frame frame) const {
    Record r{};
    if (!_state->lookup(frame, r)) return -1;
    return static_cast<int64_t>(r.number);
}

int Camera::truth(tev3d_frame frame, int peak, float* position, float* width, float* quality, short* linescan,
                  int length) const {
    Record r{};
    if (!_state->lookup(frame, r)) return -1;
    if (r.shape.mode == 0) return 0;
    if (peak < 0 || peak >= r.shape.peaksInFrame()) return -1;
    const std::vector<sim::PeakSample> samples = sim::peakSamples(r.shape, r.number, peak);
    const int n = std::min(length, static_cast<int>(samples.size()));
    for (int i = 0; i < n; ++i) {
        const sim::PeakSample& s = samples[static_cast<size_t>(i)];
        if (position) position[i] = static_cast<float>(s.position) * 0.015625f;
        if (width)
            width[i] = r.shape.model == sim::Model::RX71 ? static_cast<float>(s.width) * 0.25f
                                                         : static_cast<float>(s.width);
        if (quality) quality[i] = static_cast<float>(s.quality);
        if (linescan) linescan[i] = static_cast<short>(s.linescan);
    }
    return static_cast<int>(samples.size());
}

}  // namespace gvcam

// The fake camera's memory functions, ahead of libaravis's own (see above).
extern "C" {

gboolean arv_fake_camera_read_memory(ArvFakeCamera* camera, guint32 address, guint32 size, void* buffer) {
    gvcam::beforeAccess(camera);
    gvcam::Hook hook;
    return gvcam::realReadMemory()(camera, address, size, buffer);
}

gboolean arv_fake_camera_read_register(ArvFakeCamera* camera, guint32 address, guint32* value) {
    gvcam::beforeAccess(camera);
    gvcam::Hook hook;
    return gvcam::realReadRegister()(camera, address, value);
}

gboolean arv_fake_camera_write_memory(ArvFakeCamera* camera, guint32 address, guint32 size, const void* buffer) {
    gvcam::beforeAccess(camera);
    gboolean ok;
    {
        gvcam::Hook hook;
        ok = gvcam::realWriteMemory()(camera, address, size, buffer);
    }
    if (ok) gvcam::afterWrite(camera, address, size);
    return ok;
}

guint64 arv_fake_camera_get_sleep_time_for_next_frame(ArvFakeCamera* camera, guint64* next_timestamp_us) {
    if (!gvcam::Hook::inside()) {
        gvcam::Hook hook;
        std::lock_guard<std::mutex> lock(gvcam::served().mutex);
        auto it = gvcam::served().cameras.find(camera);
        if (it != gvcam::served().cameras.end() && it->second->paced()) {
            const int64_t now = g_get_real_time();
            const int64_t due = it->second->nextFrameTime(now);
            if (next_timestamp_us) *next_timestamp_us = static_cast<guint64>(due);
            return static_cast<guint64>(due - now);
        }
    }
    return gvcam::realSleepTime()(camera, next_timestamp_us);
}

gboolean arv_fake_camera_write_register(ArvFakeCamera* camera, guint32 address, guint32 value) {
    gvcam::beforeAccess(camera);
    gboolean ok;
    {
        gvcam::Hook hook;
        ok = gvcam::realWriteRegister()(camera, address, value);
    }
    if (ok) gvcam::afterWrite(camera, address, 4);
    return ok;
}

}  // extern "C"
