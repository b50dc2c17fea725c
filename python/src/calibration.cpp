// vm3dkit._Calibration: load, save, fit, report, features and mapping.
#include "calibration.hpp"

#include <pthread.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <vector>

#include "calibration/window.hpp"

namespace vm3dkit_py {

namespace {

// Below this many points a mapping takes less time than handing the GIL
// over would.
constexpr size_t kReleaseGilFrom = 16384;

// Returns a pointer into the array's own memory, with no copy and no new reference, so the array
// must outlive every use of it. A wrong type or dtype raises TypeError, a wrong shape or layout
// ValueError; nothing is converted silently.
const float* floatArray(const py::handle& array, const char* what, py::ssize_t* size) {
    if (!py::isinstance<py::array>(array) || !hasDtype<float>(array.ptr()))
        throw py::type_error(std::string(what) + " must be a float32 numpy array");
    const auto* proxy = py::detail::array_proxy(array.ptr());
    using api = py::detail::npy_api;
    const int wanted = api::NPY_ARRAY_C_CONTIGUOUS_ | api::NPY_ARRAY_ALIGNED_;
    // Both flags must be set, since callers read the data as a plain run of floats. A stepped
    // slice such as a[::2] of a longer array is refused here.
    if (proxy->nd != 1 || (proxy->flags & wanted) != wanted)
        throw py::value_error(std::string(what) + " must be 1-D and C-contiguous");
    *size = proxy->dimensions[0];
    return reinterpret_cast<const float*>(proxy->data);
}

// Stops at the first NUL or at the end of the field, so a field filled to its last byte without a
// terminator is not read past its end.
std::string text(const char* chars, size_t size) { return std::string(chars, strnlen(chars, size)); }

}  // namespace

vm3dcal_window windowOf(const py::handle& window) {
    const py::tuple t = py::reinterpret_borrow<py::tuple>(window);
    if (t.size() != 5) throw py::type_error("a window is (x, y, width, sensor_width, model)");
    vm3dcal_window w;
    // The zeroes also terminate camera_model, because the memcpy below copies the characters
    // without a NUL.
    std::memset(&w, 0, sizeof w);
    w.x = t[0].cast<int32_t>();
    w.y = t[1].cast<int32_t>();
    w.width = t[2].cast<int32_t>();
    w.sensor_width = t[3].cast<int32_t>();
    const std::string model = t[4].cast<std::string>();
    // Uses >= to keep one byte for the terminator: 31 characters fit, 32 do not.
    if (model.size() >= sizeof w.camera_model)
        throw py::value_error("the window's model name is longer than 31 characters");
    std::memcpy(w.camera_model, model.data(), model.size());
    return w;
}

// Gives the fields in the order windowOf() reads them, so the tuple from a report can be passed
// back in as a window.
py::tuple windowTuple(const vm3dcal_window& w) {
    return py::make_tuple(w.x, w.y, w.width, w.sensor_width, text(w.camera_model, sizeof w.camera_model));
}

namespace {

// Every calibration alive, for fork(). Never destroyed: a calibration may
// outlive static destruction at exit.
std::mutex& liveMutex() {
    static auto* m = new std::mutex;
    return *m;
}
// Read or change the set only while holding liveMutex(); the fork handlers walk it.
std::set<CalibrationObject*>& live() {
    static auto* s = new std::set<CalibrationObject*>;
    return *s;
}

}  // namespace

CalibrationObject::CalibrationObject() {
    std::lock_guard<std::mutex> guard(liveMutex());
    live().insert(this);
}

CalibrationObject::~CalibrationObject() {
    {
        // Leaves the set before the handle is released, so a fork handler can't reach a
        // half-destroyed object. The inner block drops the mutex before the release call.
        std::lock_guard<std::mutex> guard(liveMutex());
        live().erase(this);
    }
    if (handle_) vm3dcal_calibration_release(handle_, nullptr);
}

// A map in progress ends soon, and none starts meanwhile: the thread that
// forks holds the GIL, and maps under the lock never wait for it.
void CalibrationObject::lockAllBeforeFork() {
    // Taken first and held across the fork, so no calibration can join or leave the set between
    // locking here and unlocking in the parent or renewing in the child. Both after-fork handlers
    // count on seeing the same set.
    liveMutex().lock();
    for (CalibrationObject* c : live()) c->lock_.lock();
}

void CalibrationObject::unlockAllInParent() {
    for (CalibrationObject* c : live()) c->lock_.unlock();
    liveMutex().unlock();
}

// Threads that held or awaited these locks in the parent do not exist in the child, so each lock
// is built anew in place instead of being unlocked.
void CalibrationObject::renewAllInChild() {
    // Held by this thread alone, so nothing it guards is half changed.
    for (CalibrationObject* c : live()) new (&c->lock_) std::shared_mutex();
    liveMutex().unlock();
}

// Guards the methods that need a finished calibration: an object that is constructed but not yet
// loaded or fitted throws here instead of passing an empty handle on.
vm3dcal_calibration CalibrationObject::handle() const {
    if (!handle_) throw KitFailure{VM3DCAL_ERR_NOT_A_CALIBRATION, 0, "the calibration was never made"};
    return handle_;
}

// Takes ownership of made on every path: it is either stored or released before the throw. load()
// and fit() do their work first and come here last, so a second load on the same object costs the
// full read and then raises TypeError, leaving the first calibration in place.
void CalibrationObject::take(vm3dcal_calibration made) {
    if (handle_) {
        vm3dcal_calibration_release(made, nullptr);
        throw py::type_error("a calibration is made once, by Calibration.load() or vm3dkit.calibrate()");
    }
    vm3dcal_report report;
    vm3dcal_error err;
    if (vm3dcal_calibration_get_report(made, &report, &err) != VM3DCAL_OK) {
        vm3dcal_calibration_release(made, nullptr);
        fail(err);
    }
    handle_ = made;
    // Both start as the window in the report. calibrated_ stays as the default for map(), while
    // applied_ follows whichever window withWindow() last set.
    calibrated_ = applied_ = report.window;
}

void CalibrationObject::load(const std::string& path) {
    vm3dcal_calibration made = nullptr;
    withoutGil([&] {
        vm3dcal_error err;
        if (vm3dcal_calibration_load(path.c_str(), &made, &err) != VM3DCAL_OK) fail(err);
    });
    take(made);
}

void CalibrationObject::fit(double pitch, double depth, const std::vector<double>& heights, const py::list& positions,
                            const py::object& window) {
    if (positions.size() != heights.size()) throw py::value_error("one array of positions per height");
    std::vector<const float*> arrays;
    // -1 means no array seen yet, which keeps it apart from a first array of length 0. With
    // lengths 100, 100 and 90 the third one throws.
    py::ssize_t points = -1;
    for (const py::handle& array : positions) {
        py::ssize_t size = 0;
        arrays.push_back(floatArray(array, "positions", &size));
        if (points >= 0 && size != points) throw py::value_error("every pose needs as many positions as the first");
        points = size;
    }
    // The count is narrowed to int for the fit call below, so larger values must stop here.
    if (points > INT32_MAX) throw py::value_error("too many positions per pose");
    vm3dcal_window w{};
    const bool hasWindow = !window.is_none();
    if (hasWindow) w = windowOf(window);
    vm3dcal_calibration made = nullptr;
    // The arrays stay alive in `positions`, which the caller holds.
    withoutGil([&] {
        vm3dcal_error err;
        // With no poses points is still -1 and is passed as 0. A null window tells the library
        // that none was given, which differs from passing the zeroed w.
        if (vm3dcal_calibration_fit(pitch, depth, static_cast<int>(heights.size()), heights.data(), arrays.data(),
                                    static_cast<int>(std::max<py::ssize_t>(points, 0)), hasWindow ? &w : nullptr,
                                    &made, &err) != VM3DCAL_OK)
            fail(err);
    });
    take(made);
}

void CalibrationObject::save(const std::string& path) {
    // Fetched before the GIL is released, so an unmade calibration fails before any file work
    // begins.
    vm3dcal_calibration h = handle();
    withoutGil([&] {
        vm3dcal_error err;
        if (vm3dcal_calibration_save(h, path.c_str(), &err) != VM3DCAL_OK) fail(err);
    });
}

py::dict CalibrationObject::report() {
    vm3dcal_report r;
    vm3dcal_error err;
    if (vm3dcal_calibration_get_report(handle(), &r, &err) != VM3DCAL_OK) fail(err);
    py::dict d;
    d["rms_mm"] = r.rms_mm;
    d["max_mm"] = r.max_mm;
    d["rms_px"] = r.rms_px;
    d["max_px"] = r.max_px;
    d["z_range"] = py::make_tuple(r.z_min, r.z_max);
    d["x_range"] = py::make_tuple(r.x_min, r.x_max);
    d["points"] = py::make_tuple(r.point_first, r.point_last);
    d["poses"] = r.poses;
    d["features"] = r.features;
    d["pitch"] = r.pitch;
    d["depth"] = r.depth;
    d["window"] = windowTuple(r.window);
    d["model"] = text(r.model, sizeof r.model);
    d["time"] = text(r.time, sizeof r.time);
    return d;
}

// Asks twice: a null buffer with capacity 0 yields the count, then the second call fills a vector
// of that size. With no features the second call is skipped and the result is empty bytes. The
// bytes are the raw structs, so whoever unpacks them depends on the layout of vm3dcal_feature.
py::bytes CalibrationObject::features() {
    vm3dcal_calibration h = handle();
    int count = 0;
    vm3dcal_error err;
    if (vm3dcal_calibration_get_features(h, nullptr, 0, &count, &err) != VM3DCAL_OK) fail(err);
    std::vector<vm3dcal_feature> found(static_cast<size_t>(count));
    if (count > 0 && vm3dcal_calibration_get_features(h, found.data(), count, &count, &err) != VM3DCAL_OK) fail(err);
    return py::bytes(reinterpret_cast<const char*>(found.data()), found.size() * sizeof(vm3dcal_feature));
}

// Runs f while the handle is set to the given window. Calls for the current window share the lock
// and run side by side; a different window needs the lock alone. f must not call withWindow() on
// the same object, as the lock is not recursive.
template <typename F>
void CalibrationObject::withWindow(const vm3dcal_window& window, F&& f) {
    {
        std::shared_lock<std::shared_mutex> shared(lock_);
        if (vm3d::sameWindow(applied_, window)) return f();
    }
    std::unique_lock<std::shared_mutex> exclusive(lock_);
    // Checked again because a shared_mutex can't be upgraded, and between the two locks another
    // thread may have switched. If two threads both want B while A is applied, the first one
    // switches and the second finds B already there.
    if (!vm3d::sameWindow(applied_, window)) {
        vm3d::applyWindow(handle_, window);
        // Recorded only after applyWindow() returns, so if it throws, applied_ does not claim the
        // new window.
        applied_ = window;
    }
    // Still under the exclusive lock: letting go first would allow another thread to change the
    // window before f runs.
    f();
}

// Works on plain buffers and leaves the GIL as it finds it. positions, x and z must each hold n
// floats.
void CalibrationObject::mapProfile(const vm3dcal_window& window, size_t n, const float* positions, float* x,
                                   float* z) {
    vm3dcal_calibration h = handle();
    withWindow(window, [&] {
        vm3dcal_error err;
        if (vm3dcal_calibration_map_profile(h, 0, n, positions, x, z, &err) != VM3DCAL_OK) fail(err);
    });
}

py::tuple CalibrationObject::map(const py::handle& columns, const py::handle& positions, const py::object& window) {
    vm3dcal_calibration h = handle();
    py::ssize_t n = 0, m = 0;
    const float* c = floatArray(columns, "columns", &n);
    const float* p = floatArray(positions, "positions", &m);
    if (n != m) throw py::value_error("as many columns as positions");
    // None means the window of the calibration itself, not the one last applied, so the result
    // does not depend on earlier calls.
    const vm3dcal_window w = window.is_none() ? calibrated_ : windowOf(window);
    py::array_t<float> x(n), z(n);
    // The raw pointers are taken while the GIL is held, so the mapping itself touches no Python
    // object.
    float* xs = x.mutable_data();
    float* zs = z.mutable_data();
    // Kept apart from the choice below: 16384 points run without the GIL, 16383 with it. The
    // window lock is taken inside run, so it is let go before withoutGil() takes the GIL back,
    // even when fail() throws.
    const auto run = [&] {
        withWindow(w, [&] {
            vm3dcal_error err;
            if (vm3dcal_calibration_map(h, static_cast<size_t>(n), c, p, xs, zs, &err) != VM3DCAL_OK) fail(err);
        });
    };
    // The inputs stay alive in the caller's hands while the GIL is away.
    if (static_cast<size_t>(n) >= kReleaseGilFrom)
        withoutGil(run);
    else
        run();
    return py::make_tuple(x, z);
}

// Must run once per process. pthread_atfork adds handlers without checking for duplicates, so a
// second registration would make the forking thread lock liveMutex() twice and hang.
void bindCalibration(py::module_& m) {
    if (pthread_atfork(CalibrationObject::lockAllBeforeFork, CalibrationObject::unlockAllInParent,
                       CalibrationObject::renewAllInChild) != 0)
        throw std::runtime_error("pthread_atfork failed");
    using C = CalibrationObject;
    // Python creates an empty object and then fills it once through _load or _fit; until then the
    // remaining methods raise through handle().
    py::class_<C>(m, "_Calibration")
        .def(py::init<>())
        .def("_load", [](C& c, const std::string& path) { c.load(path); }, py::arg("path"))
        .def("_fit",
             [](C& c, double pitch, double depth, const py::list& heights, const py::list& positions,
                const py::object& window) {
                 // The heights become plain doubles here, while the GIL is held, because fit()
                 // reads them after letting it go.
                 std::vector<double> values;
                 for (const py::handle& h : heights) values.push_back(h.cast<double>());
                 c.fit(pitch, depth, values, positions, window);
             },
             py::arg("pitch"), py::arg("depth"), py::arg("heights"), py::arg("positions"), py::arg("window"))
        .def("_save", [](C& c, const std::string& path) { c.save(path); }, py::arg("path"))
        .def("_report", [](C& c) { return c.report(); })
        .def("_features", [](C& c) { return c.features(); })
        .def("_map", [](C& c, const py::handle& columns, const py::handle& positions,
                        const py::object& window) { return c.map(columns, positions, window); },
             py::arg("columns"), py::arg("positions"), py::arg("window"));
}

}  // namespace vm3dkit_py
