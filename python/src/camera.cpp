// vm3dkit._Camera: a camera of the kit behind its own lock.
//
// Every call drops the GIL first and then takes the camera's lock, in that
// order: a thread that holds the lock never waits for the GIL, so two
// threads on one camera cannot deadlock, and their calls into the library,
// which does not provide for overlapping calls on one camera, never overlap.
// What must agree (a profile length and the decoding it sizes) is read and
// used within one hold of the lock.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cfloat>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "calibration.hpp"
#include "calibration/window.hpp"
#include "camera/names.hpp"
#include "common.hpp"
#include "features/table.hpp"
#include "camera/one_peak_hint.hpp"

namespace vm3dkit_py {

namespace {

using Clock = std::chrono::steady_clock;

// Waits are cut into slices of this length so that Ctrl-C and close() get
// their turn within a fraction of a second.
constexpr int kWaitSliceMs = 20;

// The process the cameras belong to. A process made by fork() inherits
// copies of the cameras whose locks another thread may have held at the
// fork, and whose connection (a GigE camera's control channel) is the
// parent's: it may only close them, which forgets them without a word to the
// camera or the library.
std::atomic<pid_t> currentProcess{0};

// Opens running on threads of their own (see openWatchingSignals). The
// process waits for them at exit, so that none is cut off inside the
// libraries while those are torn down; each ends within the kit's bounded
// open time.
std::atomic<int> openThreads{0};

struct OpenThreadsAtExit {
    ~OpenThreadsAtExit() {
        while (openThreads.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
};

void afterForkInChild() {
    currentProcess.store(getpid());
    openThreads.store(0);  // they stayed in the parent
}

// One open on a thread of its own, watched by the caller.
struct PendingOpen {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool left = false;  // the caller stopped waiting: the opener releases the camera
    vm3dcam_camera handle = nullptr;
    CamRecord record;
};

void runOpen(const vm3d::CameraSpec& spec, PendingOpen& open) noexcept {
    vm3dcam_camera handle = nullptr;
    CamRecord r;
    try {
        if (vm3d::openCamera(spec, &handle, r.ptr()) != 0 || r.err.failed) handle = nullptr;
    } catch (...) {
        handle = nullptr;
        r.err.failed = 1;
        r.err.error.code = -1;
        std::snprintf(r.err.error.message, sizeof r.err.error.message, "Unknown error");
    }
    bool left;
    {
        std::lock_guard<std::mutex> guard(open.mutex);
        left = open.left;
        open.done = true;
        open.handle = handle;
        open.record = r;
    }
    open.finished.notify_all();
    if (left && handle) vm3dcam_camera_release(handle, nullptr);
}

// Opens on a thread of its own and waits in slices, checking for signals
// between them: an open of a GigE camera that does not answer takes seconds,
// and Ctrl-C must end the call at once (KeyboardInterrupt). The open then
// goes on until it ends by itself and its camera is released.
vm3dcam_camera openWatchingSignals(const vm3d::CameraSpec& spec) {
    static OpenThreadsAtExit waitAtExit;
    auto open = std::make_shared<PendingOpen>();
    openThreads.fetch_add(1);
    try {
        std::thread([spec, open] {
            runOpen(spec, *open);
            openThreads.fetch_sub(1);
        }).detach();
    } catch (const std::system_error&) {
        openThreads.fetch_sub(1);
        withoutGil([&] { runOpen(spec, *open); });  // no thread to be had: open here
    }
    for (;;) {
        const bool done = withoutGil([&] {
            std::unique_lock<std::mutex> lock(open->mutex);
            return open->finished.wait_for(lock, std::chrono::milliseconds(kWaitSliceMs),
                                           [&] { return open->done; });
        });
        if (done) break;
        if (PyErr_CheckSignals() != 0) {
            vm3dcam_camera opened = nullptr;
            {
                std::lock_guard<std::mutex> guard(open->mutex);
                if (open->done)
                    opened = open->handle;
                else
                    open->left = true;
            }
            if (opened) withoutGil([opened] { vm3dcam_camera_release(opened, nullptr); });
            throw py::error_already_set();
        }
    }
    if (open->record.err.failed || !open->handle) {
        if (open->handle) vm3dcam_camera_release(open->handle, nullptr);
        fail(open->record.err);
    }
    return open->handle;
}

enum class FeatureType { Unknown, Int, Float, String };

class CameraObject {
public:
    // Made closed and opened by open(): a Python object whose open failed is
    // still a whole camera (a closed one), which its repr in a traceback and
    // every later call find intact.
    CameraObject() : owner_(currentProcess.load()) {}

    void open(const std::string& name) {
        checkOwned();
        if (opened_) throw py::type_error("the camera is opened once, by vm3dkit.Camera(name)");
        opened_ = true;
        name_ = name;
        spec_ = vm3d::parseCameraSpec(name);
        isFile_ = spec_.kind == vm3d::CameraSpec::Kind::File;
        vm3dcam_camera handle = openWatchingSignals(spec_);
        withoutGil([&] {
            std::lock_guard<std::mutex> guard(lock_);
            handle_ = handle;
            closed_ = false;
        });
    }

    ~CameraObject() {
        // No other thread can be inside a call: each holds a reference to us.
        // A GigE camera's release talks to the camera: not with the GIL held.
        if (handle_ && ownedHere()) withoutGil([this] { vm3dcam_camera_release(handle_, nullptr); });
    }

    CameraObject(const CameraObject&) = delete;
    CameraObject& operator=(const CameraObject&) = delete;

    // Runs f(handle) without the GIL and under the lock.
    template <typename F>
    auto locked(F&& f) {
        checkOwned();
        return withoutGil([&] {
            std::lock_guard<std::mutex> guard(lock_);
            if (!handle_) throw closedFailure();
            return f(handle_);
        });
    }

    void close() {
        if (!ownedHere()) {
            // Another thread of the parent may have held the lock at the fork.
            handle_ = nullptr;
            closed_ = true;
            return;
        }
        withoutGil([this] {
            vm3dcam_camera handle = nullptr;
            {
                std::lock_guard<std::mutex> guard(lock_);
                handle = handle_;
                handle_ = nullptr;
                closed_ = true;
                grabbing_ = false;
            }
            if (handle) vm3dcam_camera_release(handle, nullptr);
        });
    }

    // Neither waits for the lock, which a wait in another thread holds for a
    // slice at a time: the GIL is held here.
    bool closed() const { return closed_; }
    bool grabbing() const { return grabbing_; }

    const std::string& name() const { return name_; }
    bool isFile() const { return isFile_; }

    int model() {
        return locked([](vm3dcam_camera h) { return modelOf(h); });
    }

    int profileLength() {
        return locked([](vm3dcam_camera h) { return lengthOf(h); });
    }

    py::object lostFrames() {
        const int lost = locked([](vm3dcam_camera h) {
            CamRecord r;
            const int n = vm3dcam_camera_lost_count(h, r.ptr());
            r.check();
            return n;
        });
        if (lost < 0) return py::none();  // this interface counts none
        return py::int_(lost);
    }

    void grab() {
        locked([this](vm3dcam_camera h) { grabHeld(h); });
    }

    void freeze() {
        locked([this](vm3dcam_camera h) { freezeHeld(h); });
    }

    // Waits for the next frame in slices; between slices the GIL is taken
    // back for signal handlers (KeyboardInterrupt ends the wait). A camera
    // that is not grabbing would only wait out the time-out: that fails at
    // once, also when another thread freezes the camera meanwhile.
    void wait(int timeoutMs) {
        if (timeoutMs < 0) throw py::value_error("timeout_ms must not be negative");
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            const int slice = static_cast<int>(std::max<long long>(0, std::min<long long>(left, kWaitSliceMs)));
            const bool arrived = locked([this, slice](vm3dcam_camera h) {
                if (!grabbing_)
                    throw KitFailure{VM3DCAM_ERR_CAMERA, 0, "the camera is not grabbing: call grab() before wait()"};
                CamRecord r;
                vm3dcam_camera_wait(h, slice, r.ptr());
                if (r.err.failed && r.err.error.code == VM3DCAM_ERR_TIMEOUT) return false;
                r.check();
                return true;
            });
            if (arrived) return;
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            if (Clock::now() >= deadline)
                throw KitFailure{VM3DCAM_ERR_TIMEOUT, 0, "no frame within " + std::to_string(timeoutMs) + " ms"};
        }
    }

    template <typename T, typename Call>
    py::object array(const char* what, int peak, bool current, const py::object& out, Call call) {
        if (!out.is_none()) {
            // Validated before the library is asked: a refused array stays untouched.
            py::ssize_t size = 0;
            T* data = outputArray<T>(out, what, &size);
            const int length = decodeIfLength(call, data, size, current, peak);
            if (length != size)
                throw py::value_error(std::string(what) + ": out has " + std::to_string(size) +
                                      " elements, the profile " + std::to_string(length));
            return out;
        }
        // The array needs the GIL, the decoding the lock: it is decoded only
        // when the length it was made for still holds within that hold, else
        // made again for the new length.
        int length = profileLength();
        for (;;) {
            py::array_t<T> result = zeroedArray<T>(std::max(length, 0));
            const int now = decodeIfLength(call, result.mutable_data(), length, current, peak);
            if (now == length) return std::move(result);
            length = now;
        }
    }

    // The window its profiles come from now (None for a recording, which
    // has no window features), read again.
    py::object window() {
        if (isFile_) return py::none();
        const vm3dcal_window w = locked([this](vm3dcam_camera h) {
            windowKnown_ = false;
            return windowHeld(h, nullptr);
        });
        return windowTuple(w);
    }

    // The profile in mm: (x, z), both NaN where there is no point. The
    // profile, its length and the window it is mapped with are read within
    // one hold of the lock.
    py::tuple profileMm(CalibrationObject& calibration, int peak, bool current) {
        const vm3dcal_calibration c = calibration.handle();
        int length = profileLength();
        for (;;) {
            py::array_t<float> x(std::max(length, 0)), z(std::max(length, 0));
            float* xs = x.mutable_data();
            float* zs = z.mutable_data();
            const int now = locked([&](vm3dcam_camera h) {
                const int n = lengthOf(h);
                if (n != length) return n;
                decode(vm3dcam_camera_get_profile, h, zs, n, current, peak);
                calibration.mapProfile(windowHeld(h, c), static_cast<size_t>(n), zs, xs, zs);
                return n;
            });
            if (now == length) return py::make_tuple(x, z);
            length = now;
        }
    }

    py::object frame(bool current, bool raw) {
        tev3d_frame f = locked([current, raw](vm3dcam_camera h) {
            CamRecord r;
            tev3d_frame out = nullptr;
            if (raw)
                vm3dcam_camera_get_raw_frame(h, current, &out, r.ptr());
            else
                vm3dcam_camera_get_frame(h, current, &out, r.ptr());
            r.check();
            return out;
        });
        return py::cast(new FrameObject(f), py::return_value_policy::take_ownership);
    }

    // The drivers' refusal of a read as the wrong type: Feature "NAME" is
    // a float, not an int.
    static bool saysAnotherType(const std::string& message, const std::string& name) {
        const std::string head = "Feature \"" + name + "\" is ";
        const size_t at = message.find(head);
        return at != std::string::npos && message.find(", not ", at + head.size()) != std::string::npos;
    }

    // Features. The type of each feature is learnt once from the camera,
    // which reads a feature only as its own type.
    py::object getFeature(const std::string& name) {
        FeatureType known = typeOf(name);
        if (known != FeatureType::Unknown) return readAs(name, known);
        for (FeatureType attempt : {FeatureType::Int, FeatureType::Float, FeatureType::String}) {
            try {
                py::object value = readAs(name, attempt);
                learn(name, attempt);
                return value;
            } catch (const KitFailure& failure) {
                // Only a feature of another type sends the read on to the
                // next: a camera that does not answer says so at once.
                if (attempt == FeatureType::String || failure.code == VM3DCAM_ERR_NOT_A_CAMERA ||
                    !saysAnotherType(failure.message, name))
                    throw;
            }
        }
        return py::none();
    }

    // The features of the kit's table that the camera reads, with the type
    // each reads as: (name, "int" | "float" | "str") pairs in table order.
    // One read each, with the type learnt or the table's; a recording has none.
    py::list featureTypes() {
        py::list result;
        for (const vm3d::KnownFeature& feature : vm3d::knownFeatures()) {
            FeatureType type = typeOf(feature.name);
            if (type == FeatureType::Unknown) type = typeFromTable(feature.type);
            try {
                readAs(feature.name, type);
            } catch (const KitFailure& failure) {
                if (failure.code == VM3DCAM_ERR_NOT_A_CAMERA) throw;
                continue;
            }
            learn(feature.name, type);
            result.append(py::make_tuple(feature.name, typeName(type)));
        }
        return result;
    }

    // value is an int, float or str (the package turns numpy scalars into
    // these). An int is written to a float feature as the float it equals.
    void setFeature(const std::string& name, const py::handle& value) {
        FeatureType given;
        if (py::isinstance<py::bool_>(value))
            throw py::type_error("feature " + name + ": a bool is not a feature value; use int");
        if (py::isinstance<py::int_>(value))
            given = FeatureType::Int;
        else if (py::isinstance<py::float_>(value))
            given = FeatureType::Float;
        else if (py::isinstance<py::str>(value))
            given = FeatureType::String;
        else
            throw py::type_error("feature " + name + ": the value must be int, float or str, not " +
                                 std::string(py::str(py::type::handle_of(value).attr("__name__"))));
        FeatureType known = typeOf(name);
        if (known == FeatureType::Unknown) {
            try {
                getFeature(name);
            } catch (const KitFailure& failure) {
                if (failure.code == VM3DCAM_ERR_NOT_A_CAMERA) throw;
                // A feature that cannot be read is written as given.
            }
            known = typeOf(name);
        }
        if (known == FeatureType::Float && given == FeatureType::Int) given = FeatureType::Float;
        if (known != FeatureType::Unknown && known != given)
            throw py::type_error("feature " + name + " is " + typeArticle(known) + " feature, not " +
                                 typeArticle(given));
        switch (given) {
            case FeatureType::Int: {
                int overflow = 0;
                const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
                if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
                if (overflow != 0 || v < INT_MIN || v > INT_MAX)
                    throw py::value_error("feature " + name + ": " + std::string(py::str(value)) +
                                          " does not fit 32 bits");
                const int i = static_cast<int>(v);
                locked([&](vm3dcam_camera h) {
                    CamRecord r;
                    vm3dcam_camera_set_property_i(h, name.c_str(), i, r.ptr());
                    windowKnown_ = false;
                    r.check();
                });
                break;
            }
            case FeatureType::Float: {
                const double d = PyFloat_AsDouble(value.ptr());
                if (d == -1.0 && PyErr_Occurred()) {
                    PyErr_Clear();  // an int beyond any float
                    throw py::value_error("feature " + name + ": " + std::string(py::str(value)) +
                                          " does not fit a float");
                }
                if (std::isfinite(d) && std::fabs(d) > FLT_MAX)
                    throw py::value_error("feature " + name + ": " + std::string(py::str(value)) +
                                          " does not fit a 32-bit float");
                const float f = static_cast<float>(d);
                locked([&](vm3dcam_camera h) {
                    CamRecord r;
                    vm3dcam_camera_set_property_f(h, name.c_str(), f, r.ptr());
                    windowKnown_ = false;
                    r.check();
                });
                break;
            }
            default: {
                const std::string s = value.cast<std::string>();
                if (s.find('\0') != std::string::npos)
                    throw py::value_error("feature " + name + ": the text contains a NUL character");
                locked([&](vm3dcam_camera h) {
                    CamRecord r;
                    vm3dcam_camera_set_property_s(h, name.c_str(), s.c_str(), r.ptr());
                    windowKnown_ = false;
                    r.check();
                });
            }
        }
    }

    void saveConfig(const std::string& path) {
        locked([&](vm3dcam_camera h) {
            CamRecord r;
            vm3dcam_camera_save_config_file(h, path.c_str(), r.ptr());
            r.check();
        });
    }

    py::tuple scan(int frames, int peak, int timeoutMs);

private:
    static int modelOf(vm3dcam_camera h) {
        CamRecord r;
        int type = -1;
        vm3dcam_camera_get_type(h, &type, r.ptr());
        r.check();
        return type;
    }

    static int lengthOf(vm3dcam_camera h) {
        CamRecord r;
        const int n = vm3dcam_camera_get_profile_length(h, r.ptr());
        r.check();
        return n;
    }

    // Grab and freeze with the lock held. A camera frozen by a failed freeze
    // counts as not grabbing: the caller asked it to stop.
    void grabHeld(vm3dcam_camera h) {
        CamRecord r;
        vm3dcam_camera_grab(h, r.ptr());
        r.check();
        grabbing_ = true;
    }
    void freezeHeld(vm3dcam_camera h) {
        grabbing_ = false;
        CamRecord r;
        vm3dcam_camera_freeze(h, r.ptr());
        r.check();
    }

    // One hold: reads the profile length and decodes into data only when it
    // is `size`. Returns the length read.
    template <typename T, typename Call>
    int decodeIfLength(Call call, T* data, py::ssize_t size, bool current, int peak) {
        return locked([&](vm3dcam_camera h) {
            const int n = lengthOf(h);
            if (n == size) decode(call, h, data, n, current, peak);
            return n;
        });
    }

    template <typename Call, typename T>
    static void decode(Call call, vm3dcam_camera h, T* data, int length, bool current, int peak) {
        CamRecord r;
        call(h, data, length, current ? 1 : 0, peak, r.ptr());
        if (!r.err.failed) return;
        KitFailure failure = failureOf(r.err);
        failure.message = vm3d::withOnePeakHint(failure.message, h, peak);
        throw failure;
    }

    // The window as a calibration names it, with the lock held: read from
    // the features once and again after a write through this object (none
    // other reaches a camera this process controls). A recording's is the
    // calibration's own, once it fits.
    vm3dcal_window windowHeld(vm3dcam_camera h, vm3dcal_calibration calibration) {
        if (isFile_) return vm3d::profileWindow(h, spec_, calibration);
        if (!windowKnown_) {
            window_ = vm3d::profileWindow(h, spec_, nullptr);
            windowKnown_ = true;
        }
        return window_;
    }

    bool ownedHere() const { return owner_ == currentProcess.load(std::memory_order_relaxed); }

    static KitFailure closedFailure() { return KitFailure{VM3DCAM_ERR_NOT_A_CAMERA, 0, "the camera is closed"}; }

    // Checked before any lock of the camera is touched.
    void checkOwned() const {
        if (ownedHere()) return;
        if (closed_) throw closedFailure();
        throw KitFailure{VM3DCAM_ERR_NOT_A_CAMERA, 0,
                         "the camera was opened by process " + std::to_string(owner_) +
                             " before fork(); this process can only close it and open it again"};
    }

    static FeatureType typeFromTable(vm3d::ValueType type) {
        switch (type) {
            case vm3d::ValueType::Int: return FeatureType::Int;
            case vm3d::ValueType::Float: return FeatureType::Float;
            default: return FeatureType::String;
        }
    }

    static const char* typeName(FeatureType t) {
        switch (t) {
            case FeatureType::Int: return "int";
            case FeatureType::Float: return "float";
            default: return "str";
        }
    }

    static std::string typeArticle(FeatureType t) {
        return t == FeatureType::Int ? "an int" : std::string("a ") + typeName(t);
    }

    FeatureType typeOf(const std::string& name) {
        checkOwned();
        std::lock_guard<std::mutex> guard(typesLock_);
        auto it = types_.find(name);
        return it == types_.end() ? FeatureType::Unknown : it->second;
    }

    void learn(const std::string& name, FeatureType type) {
        std::lock_guard<std::mutex> guard(typesLock_);
        types_[name] = type;
    }

    py::object readAs(const std::string& name, FeatureType type) {
        switch (type) {
            case FeatureType::Int:
                return py::int_(locked([&](vm3dcam_camera h) {
                    CamRecord r;
                    int v = 0;
                    vm3dcam_camera_get_property_i(h, name.c_str(), &v, r.ptr());
                    r.check();
                    return v;
                }));
            case FeatureType::Float:
                return py::float_(locked([&](vm3dcam_camera h) {
                    CamRecord r;
                    float v = 0;
                    vm3dcam_camera_get_property_f(h, name.c_str(), &v, r.ptr());
                    r.check();
                    return static_cast<double>(v);
                }));
            default: {
                std::string text = locked([&](vm3dcam_camera h) {
                    CamRecord r;
                    std::vector<char> buffer(1024, '\0');
                    vm3dcam_camera_get_property_s(h, name.c_str(), buffer.data(),
                                                  static_cast<int>(buffer.size()), r.ptr());
                    r.check();
                    buffer.back() = '\0';  // whatever the camera wrote, the text ends here
                    return std::string(buffer.data());
                });
                // A camera's text need not be UTF-8.
                PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
                if (!decoded) throw py::error_already_set();
                return py::reinterpret_steal<py::object>(decoded);
            }
        }
    }

    std::mutex lock_;  // held for each call into the library, never with the GIL
    vm3dcam_camera handle_ = nullptr;  // under lock_
    std::atomic<bool> closed_{true};
    std::atomic<bool> grabbing_{false};  // written under lock_
    std::string name_;
    vm3d::CameraSpec spec_;
    vm3dcal_window window_{};   // under lock_
    bool windowKnown_ = false;  // under lock_
    pid_t owner_;
    bool opened_ = false;
    bool isFile_ = false;
    std::mutex typesLock_;  // held only around the map
    std::map<std::string, FeatureType> types_;
};

// The loop of `vm3d scan`: profile of the new frame, then width, quality and
// line scan of the same frame, one row each per frame. The set-up is read
// and the grab started in one hold, so that the frames have the shape the
// arrays are made for: the camera refuses writes of the features that shape
// its frames while it grabs. A camera that was grabbing already stays so.
py::tuple CameraObject::scan(int frames, int peak, int timeoutMs) {
    if (frames < 1) throw py::value_error("frames must be at least 1");
    if (timeoutMs < 0) throw py::value_error("timeout_ms must not be negative");
    if (peak != 0 && peak != 1) throw py::value_error("peak must be 0 or 1, not " + std::to_string(peak));
    struct Setup {
        int model, length, mode;
        bool started;
    };
    const bool file = isFile_;
    const Setup setup = locked([&](vm3dcam_camera h) {
        Setup s{};
        s.model = modelOf(h);
        s.length = lengthOf(h);
        // A recording is always read as RX71 data in mode 1.
        s.mode = 1;
        if (!file) {
            CamRecord m;
            vm3dcam_camera_get_property_i(h, "PeakDetector.Mode", &s.mode, m.ptr());
            m.check();
        }
        int peaks = 1;
        if (peak == 1 && s.model == VM3DCAM_RX73) {
            CamRecord p;
            vm3dcam_camera_get_property_i(h, "PeakDetector.NrOfPeaks", &peaks, p.ptr());
            p.check();
        }
        if (s.length <= 0)
            throw KitFailure{-1, 0, "the camera reports profiles of " + std::to_string(s.length) +
                                        " points; check its window (Window.W, Window.H)"};
        if (s.mode == 0)
            throw KitFailure{-39, 0,
                             "the camera is in 2D-only mode (PeakDetector.Mode=0) and sends no peak data; "
                             "set PeakDetector.Mode to 1 or 2 to scan"};
        if (peak == 1 && s.model != VM3DCAM_RX73) throw py::value_error("peak 1 needs an RX73");
        if (peak == 1 && peaks < 2) throw py::value_error("peak 1 needs PeakDetector.NrOfPeaks=2");
        s.started = !grabbing_;
        if (s.started) grabHeld(h);
        return s;
    });

    py::object grey = py::none(), lost = py::none();
    const bool hasLinescan = setup.model == VM3DCAM_RX73;
    const int length = setup.length;
    const std::vector<py::ssize_t> shape{frames, length};
    py::array_t<float> profile, width, quality;
    py::array_t<uint16_t> linescan;
    try {
        profile = py::array_t<float>(shape);
        width = py::array_t<float>(shape);
        quality = py::array_t<float>(shape);
        linescan = py::array_t<uint16_t>(hasLinescan ? shape : std::vector<py::ssize_t>{0, length});
        float* p = profile.mutable_data();
        float* w = width.mutable_data();
        float* q = quality.mutable_data();
        uint16_t* l = linescan.mutable_data();
        const size_t points = static_cast<size_t>(frames) * static_cast<size_t>(length);
        std::memset(p, 0, points * sizeof(float));
        std::memset(w, 0, points * sizeof(float));
        std::memset(q, 0, points * sizeof(float));
        if (hasLinescan) std::memset(l, 0, points * sizeof(uint16_t));
        for (int i = 0; i < frames; ++i) {
            wait(timeoutMs);
            const size_t row = static_cast<size_t>(i) * static_cast<size_t>(length);
            locked([&](vm3dcam_camera h) {
                const int now = lengthOf(h);
                if (now != length)
                    throw KitFailure{-1, 0, "the profile length changed from " + std::to_string(length) + " to " +
                                                std::to_string(now) + " during the scan"};
                decode(vm3dcam_camera_get_profile, h, p + row, length, false, peak);
                decode(vm3dcam_camera_get_width, h, w + row, length, true, peak);
                decode(vm3dcam_camera_get_quality, h, q + row, length, true, peak);
                if (hasLinescan)
                    decode(vm3dcam_camera_get_linescan, h, reinterpret_cast<short*>(l + row), length, true, peak);
            });
        }
        if (setup.mode == 1) {
            py::object f = frame(true, false);
            grey = frameToNumpy(f.cast<FrameObject&>().handle(), false);
        }
        lost = lostFrames();
    } catch (...) {
        if (setup.started) {
            try {
                freeze();
            } catch (...) {
                // The first failure is the one to report.
            }
        }
        throw;
    }
    if (setup.started) freeze();
    return py::make_tuple(profile, width, quality, hasLinescan ? py::object(linescan) : py::none(), grey, lost,
                          setup.model);
}

// The library fills shorts; the values are unsigned pixels.
int getLinescan(vm3dcam_camera h, uint16_t* b, int n, int current, int peak, vm3dcam_error* e) {
    return vm3dcam_camera_get_linescan(h, reinterpret_cast<short*>(b), n, current, peak, e);
}

constexpr char kProfile[] = "profile";
constexpr char kWidth[] = "width";
constexpr char kQuality[] = "quality";
constexpr char kLinescan[] = "linescan";

// profile(peak=0, current=False, out=None) and its siblings, parsed here.
template <typename T, auto Call, const char* Name>
PyObject* fastArray(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"peak", "current", "out"};
    PyObject* values[3] = {nullptr, nullptr, nullptr};
    if (nargs > 3) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most 3 arguments (%zd given)", Name, nargs);
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = args[i];
    const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        int slot = -1;
        for (int i = 0; i < 3; ++i)
            if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) slot = i;
        if (slot < 0 || values[slot]) {
            PyErr_Format(PyExc_TypeError, slot < 0 ? "%s() got an unexpected keyword argument '%U'"
                                                   : "%s() got multiple values for argument '%U'",
                         Name, key);
            return nullptr;
        }
        values[slot] = args[nargs + k];
    }
    long peak = 0;
    if (values[0] && !intArgument(values[0], "peak", 0, 1, &peak)) return nullptr;
    int current = 0;
    if (values[1] && (current = PyObject_IsTrue(values[1])) < 0) return nullptr;
    return pythonCall([&] {
        py::object out = values[2] ? py::reinterpret_borrow<py::object>(values[2]) : py::none();
        CameraObject& camera = py::handle(self).cast<CameraObject&>();
        return camera.array<T>(Name, static_cast<int>(peak), current != 0, out, Call).release().ptr();
    });
}

}  // namespace

void bindCamera(py::module_& m) {
    currentProcess.store(getpid());
    if (pthread_atfork(nullptr, nullptr, afterForkInChild) != 0) throw std::runtime_error("pthread_atfork failed");

    using C = CameraObject;
    py::class_<C> cls(m, "_Camera");
    // The public methods with arguments are the package's (vm3dkit.Camera),
    // which checks them; these take what it hands on.
    // Every binding takes the object by reference, so that an instance whose
    // __init__ never ran is refused by pybind11 instead of being used.
    cls.def(py::init<>())
        .def("_open", [](C& c, const std::string& name) { c.open(name); }, py::arg("name"))
        .def_property_readonly("name", [](const C& c) { return c.name(); }, "The name the camera was opened with.")
        .def_property_readonly("closed", [](const C& c) { return c.closed(); }, "True after close().")
        .def_property_readonly("grabbing", [](const C& c) { return c.grabbing(); },
                               "True between grab() and freeze().")
        .def_property_readonly("_model", [](C& c) { return c.model(); })
        .def_property_readonly("profile_length", [](C& c) { return c.profileLength(); }, "Points per profile.")
        .def_property_readonly("lost_frames", [](C& c) { return c.lostFrames(); },
                               "Frames the camera lost; None where the interface counts none (recordings).")
        .def("_close", [](C& c) { c.close(); })
        .def("_grab", [](C& c) { c.grab(); })
        .def("_freeze", [](C& c) { c.freeze(); })
        .def("_wait", [](C& c, int timeoutMs) { c.wait(timeoutMs); }, py::arg("timeout_ms"))
        .def("_frame", [](C& c, bool current, bool raw) { return c.frame(current, raw); }, py::arg("current"),
             py::arg("raw"))
        .def("_get_feature", [](C& c, const std::string& name) { return c.getFeature(name); }, py::arg("name"))
        .def("_set_feature", [](C& c, const std::string& name, py::handle value) { c.setFeature(name, value); },
             py::arg("name"), py::arg("value"))
        .def("_feature_types", [](C& c) { return c.featureTypes(); })
        .def_property_readonly("_window", [](C& c) { return c.window(); })
        .def("_profile_mm",
             [](C& c, CalibrationObject& calibration, int peak, bool current) {
                 return c.profileMm(calibration, peak, current);
             },
             py::arg("calibration"), py::arg("peak"), py::arg("current"))
        .def("_save_config", [](C& c, const std::string& path) { c.saveConfig(path); }, py::arg("path"))
        .def("_scan", [](C& c, int frames, int peak, int timeoutMs) { return c.scan(frames, peak, timeoutMs); },
             py::arg("frames"), py::arg("peak"), py::arg("timeout_ms"));

    // The array calls are the ones called per frame: pybind11 2.10 would
    // spend about a microsecond on their keyword arguments alone.
    static PyMethodDef fast[] = {
        {"profile", nativeMethod(fastArray<float, vm3dcam_camera_get_profile, kProfile>), METH_FASTCALL | METH_KEYWORDS,
         R"doc(profile($self, /, peak=0, current=False, out=None)
--

Peak positions in pixels (0 where there is no peak) as float32.

current False takes the camera's newest frame first (after wait());
current True decodes the frame taken last again. peak selects the RX73
peak (0 or 1). Returns a new zeroed array of the profile length, or fills
and returns out: 1-D, of the profile length, C-contiguous, writable and of
exactly the dtype, else it is refused (TypeError, ValueError) and left
untouched.)doc"},
        {"width", nativeMethod(fastArray<float, vm3dcam_camera_get_width, kWidth>), METH_FASTCALL | METH_KEYWORDS,
         "width($self, /, peak=0, current=False, out=None)\n--\n\nPeak widths as float32; arguments as for profile()."},
        {"quality", nativeMethod(fastArray<float, vm3dcam_camera_get_quality, kQuality>), METH_FASTCALL | METH_KEYWORDS,
         "quality($self, /, peak=0, current=False, out=None)\n--\n\nPeak qualities as float32; arguments as for profile()."},
        {"linescan", nativeMethod(fastArray<uint16_t, getLinescan, kLinescan>), METH_FASTCALL | METH_KEYWORDS,
         "linescan($self, /, peak=0, current=False, out=None)\n--\n\nLine-scan (grey) values of the peaks as uint16 (RX73 "
         "only); arguments as for profile()."},
        {nullptr, nullptr, 0, nullptr},
    };
    addMethods(cls, fast);
}

}  // namespace vm3dkit_py
