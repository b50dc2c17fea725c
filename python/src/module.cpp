// vm3dkit._vm3dkit: the extension behind the vm3dkit package.
#include <unistd.h>

#include "base/errors.hpp"
#include "common.hpp"
#include "vmZerlin.h"

namespace vm3dkit_py {

namespace {

// Borrowed for the life of the process: these outlive every call that can
// raise, and dropping them at interpreter exit would race the teardown.
PyObject* errorClass = nullptr;
PyObject* timeoutClass = nullptr;

// Never throws. Building the exception runs Python code, and with it any
// pending signal handler: whatever that raises (KeyboardInterrupt) is the
// error that stays set, as it would be for a call written in Python. A
// message that is not UTF-8 (a camera's text) keeps its readable part.
void raiseKit(int code, int portCode, const std::string& message) noexcept {
    PyObject* cls = code == VM3DCAM_ERR_TIMEOUT ? timeoutClass : errorClass;
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (!text) return;
    PyObject* error = PyObject_CallFunction(cls, "iNi", code, text, portCode);
    if (!error) return;
    PyErr_SetObject(cls, error);
    Py_DECREF(error);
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

void restoreGil(PyThreadState* state) {
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        for (;;) pause();
    }
}

bool intArgument(PyObject* value, const char* name, long low, long high, long* out) {
    if (PyBool_Check(value) || !PyIndex_Check(value) ||
        std::strcmp(Py_TYPE(value)->tp_name, "numpy.bool_") == 0) {
        PyErr_Format(PyExc_TypeError, "%s must be an int, not %s", name, Py_TYPE(value)->tp_name);
        return false;
    }
    int overflow = 0;
    PyObject* index = PyNumber_Index(value);
    if (!index) return false;
    const long v = PyLong_AsLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (v == -1 && PyErr_Occurred()) return false;
    if (overflow != 0 || v < low || v > high) {
        PyObject* text = PyObject_Str(value);
        if (!text) return false;
        if (low == 0 && high == 1)
            PyErr_Format(PyExc_ValueError, "%s must be 0 or 1, not %U", name, text);
        else
            PyErr_Format(PyExc_ValueError, "%s must lie between %ld and %ld, not %U", name, low, high, text);
        Py_DECREF(text);
        return false;
    }
    *out = v;
    return true;
}

void addMethods(const py::handle& cls, PyMethodDef* methods) {
    for (PyMethodDef* def = methods; def->ml_name; ++def) {
        py::object descriptor;
        if (def->ml_flags & METH_STATIC) {
            py::object function = py::reinterpret_steal<py::object>(PyCFunction_New(def, nullptr));
            if (!function) throw py::error_already_set();
            descriptor = py::reinterpret_steal<py::object>(PyStaticMethod_New(function.ptr()));
        } else {
            descriptor = py::reinterpret_steal<py::object>(
                PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def));
        }
        if (!descriptor) throw py::error_already_set();
        cls.attr(def->ml_name) = descriptor;
    }
}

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
    bindCalibration(m);
    m.def("_zerlin_version", [] { return vmZerlin_GetVersion(); });
    m.def("_camera_library_version", [] { return vm3dcam_get_dll_version(); });
}
