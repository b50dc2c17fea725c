// vm3dkit.Frame: one reference to a frame of the kit, readable as numpy.
#include <vector>

#include "common.hpp"

namespace vm3dkit_py {

namespace {

// Lets Python read plane 0 of a frame as a numpy array and build a frame from such an array.
// Native methods run inside pythonCall and take the handle from their FrameObject, which throws
// once closed. Reading goes through frameToNumpy: plane() collects size, pixel width and offset
// tables, evenStride() decides whether numpy strides can describe them, and the result is a view
// or a packed copy. The way back runs through frameFromNumpy, whose FrameRef passes its reference
// on to a new FrameObject. The frame's reference count is the state they share, since each view
// holds a reference of its own.
struct PlaneInfo {
    int width = 0;
    int height = 0;
    bool wide = false;  // 16-bit pixels
    char* base = nullptr;
    tev3d_frame_vpa_entry* table = nullptr;
};

// Throws KitFailure unless plane 0 can be read. Every call gets a fresh AcqRecord, preset to code
// -1, so a call that leaves its record unwritten counts as failed instead of inheriting the
// success of the call before.
PlaneInfo plane(tev3d_frame frame) {
    PlaneInfo info;
    AcqRecord r1;
    info.width = tev3d_frame_get_width(frame, r1.ptr());
    r1.check(info.width);
    AcqRecord r2;
    info.height = tev3d_frame_get_height(frame, r2.ptr());
    r2.check(info.height);
    AcqRecord r3;
    const int type = tev3d_frame_get_data_type(frame, 0, r3.ptr());
    r3.check(type);
    if (type & TEV3D_DATA_TYPE_INVALID) throw KitFailure{-1, 0, "the frame's plane 0 holds no valid data"};
    info.wide = (type & 0xff) == TEV3D_DATA_TYPE_16BIT;
    AcqRecord r4;
    r4.check(tev3d_frame_get_vpa(frame, 0, &info.base, &info.table, r4.ptr()));
    // A frame without pixels may come without base or table, so callers must test for zero width
    // or height before they touch table[0].
    if (info.width < 0 || info.height < 0 || ((info.width > 0 && info.height > 0) && (!info.base || !info.table)))
        throw KitFailure{-1, 0, "the frame has no pixels to read"};
    return info;
}

// The one stride of a run of offsets, or false when they are not evenly spaced.
bool evenStride(const tev3d_frame_vpa_entry* table, int count, bool x, py::ssize_t& stride) {
    auto at = [&](int i) -> py::ssize_t { return x ? table[i].x_offset : table[i].y_offset; };
    // With fewer than two entries there is no step to measure: the stride becomes 0 and the result
    // true, and the caller must put in a usable stride. Offsets 0, 2, 4 give stride 2; 0, 2, 6
    // fail at i = 2.
    stride = count > 1 ? at(1) - at(0) : 0;
    for (int i = 2; i < count; ++i)
        if (at(i) - at(i - 1) != stride) return false;
    return true;
}

}  // namespace

// Needs the GIL, as it creates Python objects. Pixel (x, y) lies at base + table[x].x_offset +
// table[y].y_offset, so one table serves columns and lines alike.
py::array frameToNumpy(tev3d_frame frame, bool view) {
    const PlaneInfo info = plane(frame);
    const py::ssize_t itemsize = info.wide ? 2 : 1;
    py::dtype dtype = info.wide ? py::dtype::of<uint16_t>() : py::dtype::of<uint8_t>();
    const std::vector<py::ssize_t> shape{info.height, info.width};
    if (info.width == 0 || info.height == 0) return py::array(dtype, shape);

    py::ssize_t sx = itemsize, sy = itemsize * info.width;
    const bool constant = evenStride(info.table, info.width, true, sx) &&
                          evenStride(info.table, info.height, false, sy);
    // A single column or line left its stride at 0 above; the packed value replaces it. A 16-bit
    // frame 1 wide and 4 high gets sx = 2 here.
    if (info.width == 1) sx = itemsize;
    if (info.height == 1) sy = itemsize * info.width;
    const char* first = info.base + info.table[0].x_offset + info.table[0].y_offset;
    if (view && constant) {
        // The view owns a reference of its own, so it outlives the Frame
        // object, its close() and the camera.
        tev3d_frame_share(frame, nullptr);
        // Giving the array a base object makes numpy point at the frame's pixels instead of
        // copying them. The capsule releases the shared reference when the last array that uses it
        // goes.
        py::capsule owner(frame, [](void* f) { tev3d_frame_release(static_cast<tev3d_frame>(f), nullptr); });
        py::array array(dtype, shape, std::vector<py::ssize_t>{sy, sx}, first, owner);
        // An array over foreign memory starts out writable here; with the flag cleared, Python
        // code cannot change the frame's pixels through it and outputArray refuses it as an out=
        // argument.
        py::detail::array_proxy(array.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
        return array;
    }
    // The new array is packed in C order, so out just advances by itemsize: a 3 x 2 frame of
    // 16-bit pixels fills 12 bytes without a gap.
    py::array copy(dtype, shape);
    auto* out = static_cast<char*>(copy.mutable_data());
    for (int y = 0; y < info.height; ++y) {
        const char* line = info.base + info.table[y].y_offset;
        for (int x = 0; x < info.width; ++x) {
            std::memcpy(out, line + info.table[x].x_offset, static_cast<size_t>(itemsize));
            out += itemsize;
        }
    }
    return copy;
}

FrameRef frameFromNumpy(const py::handle& object) {
    if (!py::isinstance<py::array>(object))
        throw py::type_error("a frame is a vm3dkit.Frame or a 2-D numpy array of uint8 or uint16");
    py::array array = py::reinterpret_borrow<py::array>(object);
    // hasDtype refuses big-endian uint16, so the bytes can be copied below without swapping.
    const bool wide = hasDtype<uint16_t>(array.ptr());
    if (!wide && !hasDtype<uint8_t>(array.ptr()))
        throw py::type_error("a frame array must have dtype uint8 or uint16, not " +
                             std::string(py::str(array.attr("dtype"))));
    if (array.ndim() != 2) throw py::value_error("a frame array must be 2-D (lines, columns)");
    const py::ssize_t height = array.shape(0), width = array.shape(1);
    // Checked before the casts to int below, which therefore cannot overflow, and before table[0]
    // is read.
    if (width < 1 || height < 1 || width > 65535 || height > 65535)
        throw py::value_error("a frame array must have 1 to 65535 lines and columns");
    tev3d_frame frame = nullptr;
    AcqRecord r;
    r.check(tev3d_frame_new_with_datatype(static_cast<int>(width), static_cast<int>(height), 1,
                                          wide ? TEV3D_DATA_TYPE_16BIT : TEV3D_DATA_TYPE_8BIT, &frame,
                                          r.ptr()));
    // Owns the frame from here on, so a failure of the next call releases it.
    FrameRef ref(frame);
    char* base = nullptr;
    tev3d_frame_vpa_entry* table = nullptr;
    AcqRecord v;
    v.check(tev3d_frame_get_vpa(frame, 0, &base, &table, v.ptr()));
    const py::ssize_t itemsize = wide ? 2 : 1;
    const auto* data = static_cast<const char*>(array.data());
    // Strides are in bytes and may be negative or wider than a pixel: for a[::-1] data points at
    // the last stored line and sy steps backwards.
    const py::ssize_t sy = array.strides(0), sx = array.strides(1);
    for (py::ssize_t y = 0; y < height; ++y) {
        char* line = base + table[y].y_offset;
        const char* in = data + y * sy;
        // A new frame lies line by line (pixel x at x * itemsize).
        if (sx == itemsize) {
            std::memcpy(line + table[0].x_offset, in, static_cast<size_t>(width * itemsize));
            continue;
        }
        // Reached when the array's columns are not adjacent, as in a[:, ::2] of uint8, where sx is
        // 2 and itemsize 1.
        for (py::ssize_t x = 0; x < width; ++x)
            std::memcpy(line + table[x].x_offset, in + x * sx, static_cast<size_t>(itemsize));
    }
    return ref;
}

namespace {

// The cast throws when self is no Frame, so call this only inside pythonCall.
FrameObject& frameOf(PyObject* self) { return py::handle(self).cast<FrameObject&>(); }

// The native methods of Frame.
PyObject* toNumpy(PyObject* self, PyObject*) {
    return pythonCall([&] { return frameToNumpy(frameOf(self).handle(), true).release().ptr(); });
}

// np.asarray(frame), np.array(frame, dtype): the view of to_numpy(), or a
// copy when one is asked for or the dtype differs.
PyObject* asArray(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"dtype", "copy", nullptr};
    PyObject* dtype = Py_None;
    PyObject* copy = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:__array__", const_cast<char**>(names), &dtype, &copy))
        return nullptr;
    // None counts as 0. A truth test that raises gives -1 with the Python error already set, hence
    // the plain null return.
    const int wantCopy = copy == Py_None ? 0 : PyObject_IsTrue(copy);
    if (wantCopy < 0) return nullptr;
    return pythonCall([&] {
        py::object array = frameToNumpy(frameOf(self).handle(), true);
        // astype with copy false hands back the same array when the dtype already matches, so the
        // read-only view survives; any other dtype gives a new array.
        if (dtype != Py_None)
            array = array.attr("astype")(py::handle(dtype), py::arg("copy") = wantCopy != 0);
        else if (wantCopy)
            array = array.attr("copy")();
        return array.release().ptr();
    });
}

PyObject* closeFrame(PyObject* self, PyObject*) {
    return pythonCall([&] {
        // Closing twice is harmless, since close() clears the handle. Arrays from to_numpy() stay
        // readable through their own reference.
        frameOf(self).close();
        return py::none().release().ptr();
    });
}

// Frames come from cameras, peak finders and from_numpy(), never from Frame().
PyObject* refuseInit(PyObject*, PyObject*, PyObject*) {
    // Objects made through py::cast, as in fromNumpy, wrap an existing FrameObject without running
    // __init__, so this stops only calls from Python.
    PyErr_SetString(PyExc_TypeError,
                    "vm3dkit.Frame() makes no frame: frames come from a camera, a PeakFinder or Frame.from_numpy()");
    return nullptr;
}

PyObject* enterFrame(PyObject* self, PyObject*) {
    // The caller receives a new reference, so self needs one more count.
    Py_INCREF(self);
    return self;
}

PyObject* exitFrame(PyObject* self, PyObject* const*, Py_ssize_t nargs) {
    // METH_FASTCALL passes the arguments without self and leaves counting them to the method. The
    // None returned after closing is false, so an exception from the with block goes on.
    if (nargs != 3) {
        PyErr_Format(PyExc_TypeError, "__exit__() takes 3 arguments (%zd given)", nargs);
        return nullptr;
    }
    return closeFrame(self, nullptr);
}

PyObject* fromNumpy(PyObject*, PyObject* array) {
    return pythonCall([&] {
        // The reference moves from the FrameRef to the FrameObject without a new share;
        // take_ownership then lets the Python object delete the FrameObject, which releases the
        // frame.
        return py::cast(new FrameObject(frameFromNumpy(array).release()), py::return_value_policy::take_ownership)
            .release()
            .ptr();
    });
}

}  // namespace

void bindFrame(py::module_& m) {
    py::class_<FrameObject> cls(m, "Frame", R"doc(
One frame of the kit: a raw camera frame, a grey image or a frame made from
numpy. It holds one reference to the frame, dropped when the object goes or
at close() (also as a context manager). A frame stays valid after its camera
is closed. np.asarray(frame) is the view of to_numpy().)doc");
    // The properties go through pybind11's dispatch instead of pythonCall; on a closed frame
    // handle() throws before the kit is called.
    cls.def_property_readonly(
           "width", [](const FrameObject& f) {
               AcqRecord r;
               const int w = tev3d_frame_get_width(f.handle(), r.ptr());
               r.check(w);
               return w;
           },
           "Columns of the frame.")
        .def_property_readonly(
            "height", [](const FrameObject& f) {
                AcqRecord r;
                const int h = tev3d_frame_get_height(f.handle(), r.ptr());
                r.check(h);
                return h;
            },
            "Lines of the frame.")
        .def_property_readonly(
            "bits", [](const FrameObject& f) {
                AcqRecord r;
                const int type = tev3d_frame_get_data_type(f.handle(), 0, r.ptr());
                r.check(type);
                return (type & 0xff) == TEV3D_DATA_TYPE_16BIT ? 16 : 8;
            },
            "Bits per pixel of plane 0 as stored: 8 or 16.")
        .def_property_readonly("closed", [](const FrameObject& f) { return f.closed(); }, "True after close().")
        .def("__repr__", [](const FrameObject& f) {
            // Tested first because handle() would throw, and a closed frame should still print.
            if (f.closed()) return std::string("<vm3dkit.Frame closed>");
            AcqRecord a, b;
            const int w = tev3d_frame_get_width(f.handle(), a.ptr());
            const int h = tev3d_frame_get_height(f.handle(), b.ptr());
            return "<vm3dkit.Frame " + std::to_string(w) + "x" + std::to_string(h) + ">";
        });
    // Static because Python's method objects keep pointers to these entries instead of copying
    // them. The text before the "--" line of a doc string is the signature that help() and inspect
    // show, and the null entry ends the table.
    static PyMethodDef methods[] = {
        {"__init__", nativeMethod(refuseInit), METH_VARARGS | METH_KEYWORDS, "__init__($self, /)\n--\n\n"},
        {"from_numpy", nativeMethod(fromNumpy), METH_O | METH_STATIC,
         "from_numpy(array, /)\n--\n\nA new frame holding a copy of a 2-D (lines, columns) uint8 or uint16 array."},
        {"to_numpy", nativeMethod(toNumpy), METH_NOARGS, R"doc(to_numpy($self, /)
--

Plane 0 as a read-only (height, width) uint8 or uint16 array.

A view of the frame's pixels that keeps them alive on its own (also past
close()); a copy only when the frame's offset table has no constant strides.)doc"},
        {"__array__", nativeMethod(asArray), METH_VARARGS | METH_KEYWORDS,
         "__array__($self, /, dtype=None, copy=None)\n--\n\nThe array of to_numpy(), converted to dtype or copied "
         "when asked."},
        {"close", nativeMethod(closeFrame), METH_NOARGS,
         "close($self, /)\n--\n\nDrops the frame reference now; later reads raise vm3dkit.Error."},
        {"__enter__", nativeMethod(enterFrame), METH_NOARGS, "__enter__($self, /)\n--\n\n"},
        {"__exit__", nativeMethod(exitFrame), METH_FASTCALL, "__exit__($self, exc_type, exc, tb, /)\n--\n\nCloses the frame."},
        {nullptr, nullptr, 0, nullptr},
    };
    addMethods(cls, methods);
}

}  // namespace vm3dkit_py
