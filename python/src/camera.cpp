// vm3dkit._Camera: a camera of the kit behind its own lock.
//
// Every call drops the GIL first and then takes the camera's lock, in that
// order: a thread that holds the lock never waits for the GIL, so two
// threads on one camera cannot deadlock, and their calls into the library,
// which does not provide for overlapping calls on one camera, never overlap.
#include <atomic>
#include <chrono>
#include <climits>
#include <map>
#include <mutex>
#include <vector>

#include "camera/names.hpp"
#include "common.hpp"

namespace vm3dkit_py {

namespace {

using Clock = std::chrono::steady_clock;

// Waits are cut into slices of this length so that Ctrl-C and close() get
// their turn within a fraction of a second.
constexpr int kWaitSliceMs = 20;

enum class FeatureType { Unknown, Int, Float, String };

class CameraObject {
public:
    explicit CameraObject(const std::string& name) : name_(name) {
        const vm3d::CameraSpec spec = vm3d::parseCameraSpec(name);
        CamRecord r;
        {
            py::gil_scoped_release nogil;
            vm3d::openCamera(spec, &handle_, r.ptr());
        }
        if (r.err.failed) {
            handle_ = nullptr;
            fail(r.err);
        }
        isFile_ = spec.kind == vm3d::CameraSpec::Kind::File;
    }

    ~CameraObject() {
        // No other thread can be inside a call: each holds a reference to us.
        if (handle_) vm3dcam_camera_release(handle_, nullptr);
    }

    CameraObject(const CameraObject&) = delete;
    CameraObject& operator=(const CameraObject&) = delete;

    // Runs f(handle) without the GIL and under the lock.
    template <typename F>
    auto locked(F&& f) {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> guard(lock_);
        if (!handle_) throw KitFailure{VM3DCAM_ERR_NOT_A_CAMERA, 0, "the camera is closed"};
        return f(handle_);
    }

    void close() {
        vm3dcam_camera handle = nullptr;
        {
            py::gil_scoped_release nogil;
            std::lock_guard<std::mutex> guard(lock_);
            handle = handle_;
            handle_ = nullptr;
            closed_ = true;
        }
        if (handle) vm3dcam_camera_release(handle, nullptr);
    }

    // Never waits for the lock, which a wait in another thread holds for a
    // slice at a time: the GIL is held here.
    bool closed() const { return closed_; }

    const std::string& name() const { return name_; }
    bool isFile() const { return isFile_; }

    int model() {
        return locked([](vm3dcam_camera h) {
            CamRecord r;
            int type = -1;
            vm3dcam_camera_get_type(h, &type, r.ptr());
            r.check();
            return type;
        });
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
        locked([](vm3dcam_camera h) {
            CamRecord r;
            vm3dcam_camera_grab(h, r.ptr());
            r.check();
        });
    }

    void freeze() {
        locked([](vm3dcam_camera h) {
            CamRecord r;
            vm3dcam_camera_freeze(h, r.ptr());
            r.check();
        });
    }

    // Waits for the next frame in slices; between slices the GIL is taken
    // back for signal handlers (KeyboardInterrupt ends the wait).
    void wait(int timeoutMs) {
        if (timeoutMs < 0) throw py::value_error("timeout_ms must not be negative");
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            const int slice = static_cast<int>(std::max<long long>(0, std::min<long long>(left, kWaitSliceMs)));
            const bool arrived = locked([slice](vm3dcam_camera h) {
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
        checkPeak(peak);
        if (!out.is_none()) {
            // Validated before the library is asked: a refused array stays untouched.
            py::ssize_t size = 0;
            T* data = outputArray<T>(out, what, &size);
            const int length = locked([&](vm3dcam_camera h) {
                const int n = lengthOf(h);
                if (n == size) callChecked(call, h, data, n, current, peak);
                return n;
            });
            if (length != size)
                throw py::value_error(std::string(what) + ": out has " + std::to_string(size) +
                                      " elements, the profile " + std::to_string(length));
            return out;
        }
        const int length = profileLength();
        py::array_t<T> result = zeroedArray<T>(std::max(length, 0));
        T* data = result.mutable_data();
        locked([&](vm3dcam_camera h) { callChecked(call, h, data, length, current, peak); });
        return std::move(result);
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

    // Features. The type of each feature is learnt once from the camera,
    // which reads a feature only as its own type.
    py::object getFeature(const std::string& name) {
        FeatureType known = typeOf(name);
        if (known != FeatureType::Unknown) return readAs(name, known);
        for (FeatureType attempt : {FeatureType::Int, FeatureType::Float, FeatureType::String}) {
            try {
                py::object value = readAs(name, attempt);
                std::lock_guard<std::mutex> guard(typesLock_);
                types_[name] = attempt;
                return value;
            } catch (const KitFailure& failure) {
                if (attempt == FeatureType::String || failure.code == VM3DCAM_ERR_NOT_A_CAMERA) throw;
            }
        }
        return py::none();
    }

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
        if (known != FeatureType::Unknown && known != given)
            throw py::type_error("feature " + name + " is " + typeName(known) + ", not " + typeName(given));
        switch (given) {
            case FeatureType::Int: {
                const long long v = value.cast<long long>();
                if (v < INT_MIN || v > INT_MAX)
                    throw py::value_error("feature " + name + ": " + std::to_string(v) + " does not fit 32 bits");
                const int i = static_cast<int>(v);
                locked([&](vm3dcam_camera h) {
                    CamRecord r;
                    vm3dcam_camera_set_property_i(h, name.c_str(), i, r.ptr());
                    r.check();
                });
                break;
            }
            case FeatureType::Float: {
                const float f = static_cast<float>(value.cast<double>());
                locked([&](vm3dcam_camera h) {
                    CamRecord r;
                    vm3dcam_camera_set_property_f(h, name.c_str(), f, r.ptr());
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
    static int lengthOf(vm3dcam_camera h) {
        CamRecord r;
        const int n = vm3dcam_camera_get_profile_length(h, r.ptr());
        r.check();
        return n;
    }

    static void checkPeak(int peak) {
        if (peak != 0 && peak != 1) throw py::value_error("peak must be 0 or 1, not " + std::to_string(peak));
    }

    template <typename Call, typename T>
    static void callChecked(Call call, vm3dcam_camera h, T* data, int length, bool current, int peak) {
        CamRecord r;
        call(h, data, length, current ? 1 : 0, peak, r.ptr());
        r.check();
    }

    static const char* typeName(FeatureType t) {
        switch (t) {
            case FeatureType::Int: return "an int feature";
            case FeatureType::Float: return "a float feature";
            case FeatureType::String: return "a str feature";
            default: return "unknown";
        }
    }

    FeatureType typeOf(const std::string& name) {
        std::lock_guard<std::mutex> guard(typesLock_);
        auto it = types_.find(name);
        return it == types_.end() ? FeatureType::Unknown : it->second;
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
                return py::str(text);
            }
        }
    }

    std::mutex lock_;  // held for each call into the library, never with the GIL
    vm3dcam_camera handle_ = nullptr;  // under lock_
    std::atomic<bool> closed_{false};
    std::string name_;
    bool isFile_ = false;
    std::mutex typesLock_;  // held only around the map
    std::map<std::string, FeatureType> types_;
};

// The loop of `vm3d scan`: profile of the new frame, then width, quality and
// line scan of the same frame, one row each per frame.
py::tuple CameraObject::scan(int frames, int peak, int timeoutMs) {
    if (frames < 1) throw py::value_error("frames must be at least 1");
    if (timeoutMs < 0) throw py::value_error("timeout_ms must not be negative");
    checkPeak(peak);
    struct Setup {
        int model, length, mode, peaks;
    };
    const bool file = isFile_;
    const Setup setup = locked([&](vm3dcam_camera h) {
        Setup s{};
        CamRecord r;
        vm3dcam_camera_get_type(h, &s.model, r.ptr());
        r.check();
        s.length = lengthOf(h);
        // A recording is always read as RX71 data in mode 1.
        s.mode = 1;
        if (!file) {
            CamRecord m;
            vm3dcam_camera_get_property_i(h, "PeakDetector.Mode", &s.mode, m.ptr());
            m.check();
        }
        s.peaks = 1;
        if (peak == 1 && s.model == VM3DCAM_RX73) {
            CamRecord p;
            vm3dcam_camera_get_property_i(h, "PeakDetector.NrOfPeaks", &s.peaks, p.ptr());
            p.check();
        }
        return s;
    });
    if (setup.length <= 0)
        throw KitFailure{-1, 0, "the camera reports profiles of " + std::to_string(setup.length) +
                                    " points; check its window (Window.W, Window.H)"};
    if (setup.mode == 0)
        throw KitFailure{-39, 0, "the camera is in 2D-only mode (PeakDetector.Mode=0) and sends no peak data; "
                                 "set PeakDetector.Mode to 1 or 2 to scan"};
    if (peak == 1 && setup.model != VM3DCAM_RX73) throw py::value_error("peak 1 needs an RX73");
    if (peak == 1 && setup.peaks < 2) throw py::value_error("peak 1 needs PeakDetector.NrOfPeaks=2");

    const bool hasLinescan = setup.model == VM3DCAM_RX73;
    const std::vector<py::ssize_t> shape{frames, setup.length};
    py::array_t<float> profile(shape), width(shape), quality(shape);
    py::array_t<uint16_t> linescan(hasLinescan ? shape : std::vector<py::ssize_t>{0, setup.length});
    float* p = profile.mutable_data();
    float* w = width.mutable_data();
    float* q = quality.mutable_data();
    uint16_t* l = linescan.mutable_data();
    const size_t points = static_cast<size_t>(frames) * static_cast<size_t>(setup.length);
    std::memset(p, 0, points * sizeof(float));
    std::memset(w, 0, points * sizeof(float));
    std::memset(q, 0, points * sizeof(float));
    if (hasLinescan) std::memset(l, 0, points * sizeof(uint16_t));

    const int length = setup.length;
    grab();
    py::object grey = py::none(), lost = py::none();
    try {
        for (int i = 0; i < frames; ++i) {
            wait(timeoutMs);
            const size_t row = static_cast<size_t>(i) * static_cast<size_t>(length);
            locked([&](vm3dcam_camera h) {
                callChecked(vm3dcam_camera_get_profile, h, p + row, length, false, peak);
                callChecked(vm3dcam_camera_get_width, h, w + row, length, true, peak);
                callChecked(vm3dcam_camera_get_quality, h, q + row, length, true, peak);
                if (hasLinescan)
                    callChecked(vm3dcam_camera_get_linescan, h, reinterpret_cast<short*>(l + row), length,
                                true, peak);
            });
        }
        if (setup.mode == 1) {
            py::object f = frame(true, false);
            grey = frameToNumpy(f.cast<FrameObject&>().handle(), false);
        }
        lost = lostFrames();
    } catch (...) {
        try {
            freeze();
        } catch (...) {
            // The first failure is the one to report.
        }
        throw;
    }
    freeze();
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
PyObject* fastArray(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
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
    int peak = 0;
    if (values[0]) {
        if (PyBool_Check(values[0]) || !PyLong_Check(values[0])) {
            PyErr_Format(PyExc_TypeError, "%s(): peak must be an int", Name);
            return nullptr;
        }
        const long v = PyLong_AsLong(values[0]);
        if (v == -1 && PyErr_Occurred()) return nullptr;
        if (v != 0 && v != 1) {
            PyErr_Format(PyExc_ValueError, "peak must be 0 or 1, not %ld", v);
            return nullptr;
        }
        peak = static_cast<int>(v);
    }
    int current = 0;
    if (values[1] && (current = PyObject_IsTrue(values[1])) < 0) return nullptr;
    try {
        py::object out = values[2] ? py::reinterpret_borrow<py::object>(values[2]) : py::none();
        CameraObject& camera = py::handle(self).cast<CameraObject&>();
        return camera.array<T>(Name, peak, current != 0, out, Call).release().ptr();
    } catch (...) {
        setPythonError();
        return nullptr;
    }
}

template <typename F>
PyCFunction fastCall(F* f) {
    // The usual cast of a METH_FASTCALL | METH_KEYWORDS function.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

}  // namespace

void bindCamera(py::module_& m) {
    using C = CameraObject;
    py::class_<C> cls(m, "_Camera");
    cls
        .def(py::init<const std::string&>(), py::arg("name"))
        .def_property_readonly("name", &C::name, "The name the camera was opened with.")
        .def_property_readonly("closed", &C::closed, "True after close().")
        .def_property_readonly("_model", &C::model)
        .def_property_readonly("profile_length", &C::profileLength, "Points per profile.")
        .def_property_readonly("lost_frames", &C::lostFrames,
                               "Frames the camera lost; None where the interface counts none (recordings).")
        .def("close", &C::close, "Releases the camera; waits for a call in another thread to end first.")
        .def("grab", &C::grab, "Starts acquisition.")
        .def("freeze", &C::freeze, "Stops acquisition; the camera then has no current frame.")
        .def("wait", &C::wait, py::arg("timeout_ms") = 5000, R"doc(Waits for the next frame.

Raises vm3dkit.Timeout (code -16) when none comes within timeout_ms. The GIL
is released meanwhile and Ctrl-C ends the wait (KeyboardInterrupt).)doc")
        .def("frame", [](C& c, bool current) { return c.frame(current, false); }, py::arg("current") = false,
             "The grey image of the newest frame (current True: of the frame taken last) as a vm3dkit.Frame.")
        .def("raw_frame", [](C& c, bool current) { return c.frame(current, true); }, py::arg("current") = false,
             "The newest raw frame (current True: the frame taken last) as a vm3dkit.Frame.")
        .def("_get_feature", &C::getFeature, py::arg("name"))
        .def("_set_feature", &C::setFeature, py::arg("name"), py::arg("value"))
        .def("_save_config", &C::saveConfig, py::arg("path"))
        .def("_scan", &C::scan, py::arg("frames"), py::arg("peak"), py::arg("timeout_ms"));

    // The array calls are the ones called per frame: pybind11 2.10 would
    // spend about a microsecond on their keyword arguments alone.
    static PyMethodDef fast[] = {
        {"profile", fastCall(fastArray<float, vm3dcam_camera_get_profile, kProfile>), METH_FASTCALL | METH_KEYWORDS,
         R"doc(profile($self, /, peak=0, current=False, out=None)
--

Peak positions in pixels (0 where there is no peak) as float32.

current False takes the camera's newest frame first (after wait());
current True decodes the frame taken last again. peak selects the RX73
peak (0 or 1). Returns a new zeroed array of the profile length, or fills
and returns out: 1-D, of the profile length, C-contiguous, writable and of
exactly the dtype, else it is refused (TypeError, ValueError) and left
untouched.)doc"},
        {"width", fastCall(fastArray<float, vm3dcam_camera_get_width, kWidth>), METH_FASTCALL | METH_KEYWORDS,
         "width($self, /, peak=0, current=False, out=None)\n--\n\nPeak widths as float32; arguments as for profile()."},
        {"quality", fastCall(fastArray<float, vm3dcam_camera_get_quality, kQuality>), METH_FASTCALL | METH_KEYWORDS,
         "quality($self, /, peak=0, current=False, out=None)\n--\n\nPeak qualities as float32; arguments as for profile()."},
        {"linescan", fastCall(fastArray<uint16_t, getLinescan, kLinescan>), METH_FASTCALL | METH_KEYWORDS,
         "linescan($self, /, peak=0, current=False, out=None)\n--\n\nLine-scan (grey) values of the peaks as uint16 (RX73 "
         "only); arguments as for profile()."},
    };
    for (PyMethodDef& def : fast) {
        py::object descriptor = py::reinterpret_steal<py::object>(
            PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &def));
        if (!descriptor) throw py::error_already_set();
        cls.attr(def.ml_name) = descriptor;
    }
}

}  // namespace vm3dkit_py
