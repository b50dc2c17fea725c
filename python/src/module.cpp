// vm3dkit._vm3dkit: the extension behind the vm3dkit package.
#include "base/errors.hpp"
#include "common.hpp"
#include "vmZerlin.h"

namespace vm3dkit_py {

namespace {

// Borrowed for the life of the process: these outlive every call that can
// raise, and dropping them at interpreter exit would race the teardown.
PyObject* errorClass = nullptr;
PyObject* timeoutClass = nullptr;

void raiseKit(int code, int portCode, const std::string& message) {
    PyObject* cls = code == VM3DCAM_ERR_TIMEOUT ? timeoutClass : errorClass;
    py::object error = py::reinterpret_borrow<py::object>(cls)(code, message, portCode);
    PyErr_SetObject(cls, error.ptr());
}

void translate(std::exception_ptr p) {
    try {
        std::rethrow_exception(p);
    } catch (const KitFailure& f) {
        raiseKit(f.code, f.portCode, f.message);
    } catch (const vm3d::UsageError& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const vm3d::KitError& e) {
        raiseKit(e.code(), 0, e.what());
    } catch (const vm3d::ToolError& e) {
        PyErr_SetString(PyExc_OSError, e.what());
    }
}

}  // namespace

void setPythonError() noexcept {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const py::builtin_exception& e) {
        e.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        try {
            translate(std::current_exception());
        } catch (const std::exception& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
        } catch (...) {
            PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
        }
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

}  // namespace vm3dkit_py

PYBIND11_MODULE(_vm3dkit, m) {
    namespace py = pybind11;
    using namespace vm3dkit_py;
    m.doc() = "Extension module of vm3dkit; use the vm3dkit package.";

    // pybind11 2.10 looks numpy up on its first array call, behind a static
    // whose first use from several threads at once can deadlock; doing it
    // here, under the import lock, makes every later call a plain read.
    py::module_::import("numpy");
    py::array_t<float> warmFloat(1);
    py::array_t<uint16_t> warmShort(1);
    py::array_t<uint8_t> warmByte(1);
    (void)py::isinstance<py::array>(warmFloat);

    py::module_ errors = py::module_::import("vm3dkit._errors");
    errorClass = py::object(errors.attr("Error")).release().ptr();
    timeoutClass = py::object(errors.attr("Timeout")).release().ptr();
    py::register_local_exception_translator(&translate);

    bindFrame(m);
    bindCamera(m);
    bindPeakFinder(m);
    bindZerlin(m);
    bindScanFiles(m);
    m.def("_zerlin_version", [] { return vmZerlin_GetVersion(); });
    m.def("_camera_library_version", [] { return vm3dcam_get_dll_version(); });
}
