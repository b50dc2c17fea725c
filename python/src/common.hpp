// Shared pieces of the extension: failures of the kit as C++ exceptions that
// the module turns into vm3dkit.Error, numpy argument checks, and the frame
// holder that the test helper module reaches too.
#ifndef VM3DKIT_PY_COMMON_HPP
#define VM3DKIT_PY_COMMON_HPP

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>

#include "tev3d_acquire.h"
#include "vm3dcam.h"

namespace vm3dkit_py {

namespace py = pybind11;

// A failure reported by the kit; becomes vm3dkit.Error (vm3dkit.Timeout for
// code -16). Thrown without the GIL too: it holds no Python object.
struct KitFailure {
    int code;
    int portCode;
    std::string message;
};

inline std::string recordText(const char* message, size_t size) {
    return std::string(message, strnlen(message, size));
}

inline KitFailure failureOf(const vm3dcam_error& err) {
    return KitFailure{err.error.code, err.port_code, recordText(err.error.message, sizeof err.error.message)};
}
[[noreturn]] inline void fail(const vm3dcam_error& err) { throw failureOf(err); }
[[noreturn]] inline void fail(const tev3d_error& err, int result = -1) {
    throw KitFailure{err.code < 0 ? err.code : result, 0, recordText(err.message, sizeof err.message)};
}

// Takes the GIL back after a stretch without it. A daemon thread that asks
// for the GIL while the interpreter exits is ended by Python with an unwind
// of its stack (pthread_exit); passing through our frames, that unwind would
// abort the process in a noexcept destructor or drop Python objects without
// the GIL. The thread stops here instead and the process ends around it.
void restoreGil(PyThreadState* state);

// Runs f() without the GIL and returns its result or rethrows its exception
// once the GIL is back. Unlike py::gil_scoped_release, the GIL is never taken
// back in a destructor, so the unwind described above cannot start there.
template <typename F>
auto withoutGil(F&& f) -> decltype(f()) {
    using Result = decltype(f());
    if constexpr (std::is_void_v<Result>) {
        withoutGil([&] {
            f();
            return true;
        });
    } else {
        PyThreadState* state = PyEval_SaveThread();
        std::exception_ptr failure;
        std::optional<Result> result;
        try {
            result.emplace(f());
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        restoreGil(state);
        if (failure) std::rethrow_exception(failure);
        return std::move(*result);
    }
}

// A record preset for one call: the library writes `failed` on every path
// and the rest on failure, so there is no need to clear all 520 bytes.
struct CamRecord {
    vm3dcam_error err;
    CamRecord() {
        err.failed = 1;
        err.port_code = 0;
        err.error.code = -1;
        err.error.message[0] = '\0';
    }
    vm3dcam_error* ptr() { return &err; }
    void check() const {
        if (err.failed) fail(err);
    }
};

struct AcqRecord {
    tev3d_error err;
    AcqRecord() {
        err.code = -1;
        err.message[0] = '\0';
    }
    tev3d_error* ptr() { return &err; }
    // tev3d_ calls report failure by a negative result or code.
    void check(int result) const {
        if (result < 0 || err.code < 0) fail(err, result);
    }
};

// Holds one reference to a frame; close() drops it early. Touched only with
// the GIL held, which is what makes close() against a concurrent use safe.
class FrameObject {
public:
    explicit FrameObject(tev3d_frame frame) : frame_(frame) {}
    ~FrameObject() { close(); }
    FrameObject(const FrameObject&) = delete;
    FrameObject& operator=(const FrameObject&) = delete;

    void close() {
        if (frame_) tev3d_frame_release(frame_, nullptr);
        frame_ = nullptr;
    }
    bool closed() const { return frame_ == nullptr; }
    // The handle, or a failure when the frame was closed.
    tev3d_frame handle() const {
        if (!frame_) throw KitFailure{-3, 0, "the frame is closed"};
        return frame_;
    }

private:
    tev3d_frame frame_;
};

// A frame reference owned by C++ code for the length of a call.
class FrameRef {
public:
    explicit FrameRef(tev3d_frame frame = nullptr) : frame_(frame) {}
    ~FrameRef() {
        if (frame_) tev3d_frame_release(frame_, nullptr);
    }
    FrameRef(FrameRef&& other) noexcept : frame_(other.frame_) { other.frame_ = nullptr; }
    FrameRef(const FrameRef&) = delete;
    FrameRef& operator=(const FrameRef&) = delete;
    FrameRef& operator=(FrameRef&&) = delete;
    tev3d_frame get() const { return frame_; }
    tev3d_frame release() {
        tev3d_frame f = frame_;
        frame_ = nullptr;
        return f;
    }

private:
    tev3d_frame frame_;
};

// numpy checks for out= arguments: the array is used as it is or refused,
// never converted into a temporary the caller would not see filled.
template <typename T>
constexpr int numpyTypeOf();
template <>
constexpr int numpyTypeOf<float>() { return py::detail::npy_api::NPY_FLOAT_; }
template <>
constexpr int numpyTypeOf<uint16_t>() { return py::detail::npy_api::NPY_USHORT_; }
template <>
constexpr int numpyTypeOf<uint8_t>() { return py::detail::npy_api::NPY_UBYTE_; }

template <typename T>
const char* numpyName();
template <>
inline const char* numpyName<float>() { return "float32"; }
template <>
inline const char* numpyName<uint16_t>() { return "uint16"; }
template <>
inline const char* numpyName<uint8_t>() { return "uint8"; }

// True when the array's dtype is exactly T in native byte order.
template <typename T>
bool hasDtype(PyObject* array) {
    const auto* descr = py::detail::array_descriptor_proxy(py::detail::array_proxy(array)->descr);
    return descr->type_num == numpyTypeOf<T>() && descr->byteorder != '>';
}

// A 1-D output array of T: C-contiguous, aligned and writable. Throws
// TypeError or ValueError naming `what` otherwise; *size gets its length.
template <typename T>
T* outputArray(const py::handle& out, const char* what, py::ssize_t* size) {
    if (!py::isinstance<py::array>(out))
        throw py::type_error(std::string(what) + ": out must be a numpy array, not " +
                             std::string(py::str(py::type::handle_of(out).attr("__name__"))));
    if (!hasDtype<T>(out.ptr()))
        throw py::type_error(std::string(what) + ": out must have dtype " + numpyName<T>() + ", not " +
                             std::string(py::str(out.attr("dtype"))));
    const auto* proxy = py::detail::array_proxy(out.ptr());
    using api = py::detail::npy_api;
    const int wanted = api::NPY_ARRAY_C_CONTIGUOUS_ | api::NPY_ARRAY_ALIGNED_;
    if ((proxy->flags & api::NPY_ARRAY_WRITEABLE_) == 0)
        throw py::value_error(std::string(what) + ": out is read-only");
    if (proxy->nd != 1) throw py::value_error(std::string(what) + ": out must be 1-D");
    if ((proxy->flags & wanted) != wanted)
        throw py::value_error(std::string(what) + ": out must be C-contiguous and aligned");
    *size = proxy->dimensions[0];
    return reinterpret_cast<T*>(proxy->data);
}

// The same with a length fixed beforehand.
template <typename T>
T* outputArray(const py::handle& out, const char* what, py::ssize_t length) {
    py::ssize_t size = 0;
    T* data = outputArray<T>(out, what, &size);
    if (size != length)
        throw py::value_error(std::string(what) + ": out has " + std::to_string(size) + " elements, the profile " +
                              std::to_string(length));
    return data;
}

// A new zeroed 1-D array: some outputs keep entries past the decoded count.
template <typename T>
py::array_t<T> zeroedArray(py::ssize_t length) {
    py::array_t<T> array(length);
    if (length > 0) std::memset(array.mutable_data(), 0, static_cast<size_t>(length) * sizeof(T));
    return array;
}

// Sets the Python error for the exception being handled (call it in a
// catch block): for code that bypasses pybind11's own dispatch.
void setPythonError() noexcept;

// Integer arguments of the native methods: ints and numpy integers, never
// bools. False with a TypeError or ValueError set that names the parameter.
bool intArgument(PyObject* value, const char* name, long low, long high, long* out);

// Adds native methods to a class: their argument errors are Python's own
// ("takes no arguments (1 given)"), not pybind11's list of overloads.
void addMethods(const py::handle& cls, PyMethodDef* methods);

// The cast of a native method's function for its PyMethodDef.
template <typename F>
PyCFunction nativeMethod(F* f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

// The body of a native method: its result, or null with the Python error
// set. Lets the unwind that ends a thread at exit pass (see restoreGil).
template <typename F>
PyObject* pythonCall(F&& body) {
    try {
        return body();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        setPythonError();
        return nullptr;
    }
}

// Python-side frame helpers (frame.cpp).
py::array frameToNumpy(tev3d_frame frame, bool view);
// A new frame holding a copy of a 2-D uint8 or uint16 array.
FrameRef frameFromNumpy(const py::handle& array);

void bindFrame(py::module_& m);
void bindCamera(py::module_& m);
void bindPeakFinder(py::module_& m);
void bindZerlin(py::module_& m);
void bindScanFiles(py::module_& m);
void bindCalibration(py::module_& m);

}  // namespace vm3dkit_py

#endif
