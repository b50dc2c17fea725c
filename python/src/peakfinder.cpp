// vm3dkit._PeakFinder: the peak-data decoder on frames from numpy or cameras.
#include "common.hpp"
#include "tev3d_vlmpeakfinder.h"

namespace vm3dkit_py {

namespace {

// A frame argument: a vm3dkit.Frame (one more reference for the call) or a
// 2-D array copied into a new frame.
FrameRef frameArgument(const py::handle& object) {
    // The type test comes first because a vm3dkit.Frame is used in place, while anything else goes
    // to frameFromNumpy, which has to accept or refuse it.
    if (py::isinstance<FrameObject>(object)) {
        tev3d_frame frame = object.cast<const FrameObject&>().handle();
        // The share must come before the FrameRef is built. The FrameRef gives up one reference
        // when the call ends, and without this extra one it would give up the reference that
        // belongs to the Python Frame.
        tev3d_frame_share(frame, nullptr);
        return FrameRef(frame);
    }
    return frameFromNumpy(object);
}

// Both ends are allowed. A value outside them becomes a Python ValueError before the library sees
// it: resolution 3 with the range 0 to 2 gives "resolution must lie between 0 and 2, not 3".
void checkRange(const char* name, int value, int low, int high) {
    if (value < low || value > high)
        throw py::value_error(std::string(name) + " must lie between " + std::to_string(low) + " and " +
                              std::to_string(high) + ", not " + std::to_string(value));
}

// Owns one library handle, which is null until configure() succeeds and does not change after
// that. The other methods reach it through handle(), so an object without a configuration raises
// an error instead of passing null to the library.
class PeakFinderObject {
public:
    // Made empty and configured by configure(), so that the Python object of
    // a refused configuration is still whole: pybind11 would run the methods
    // of one whose constructor threw on uninitialised memory.
    PeakFinderObject() = default;

    void configure(int model, int mode, int resolution, int roiWidth, int roiHeight, int dataFormat3d,
                   int statusLine) {
        // Replacing the handle would leak the first one, and could pull it from under a decode
        // that is running without the GIL in another thread.
        if (finder_) throw py::type_error("the peak finder is configured once, by vm3dkit.PeakFinder(...)");
        checkRange("model", model, VM3DCAM_RX71, VM3DCAM_RX73);
        checkRange("mode", mode, 0, 2);
        checkRange("resolution", resolution, 0, 2);
        checkRange("roi_width", roiWidth, 1, 65535);
        checkRange("roi_height", roiHeight, 1, 65535);
        // The values are matched to the record by position, and its order differs from the
        // parameter list: statusLine comes fourth, ahead of the two ROI sizes. These are all ints,
        // so a swapped pair would compile without complaint.
        const tev3d_vlm_camera_config config{model, mode, resolution, statusLine, roiWidth, roiHeight, dataFormat3d};
        AcqRecord r;
        tev3d_vlm_peak_finder made = nullptr;
        r.check(tev3d_vlm_peak_finder_new_with_parameters(&config, &made, r.ptr()));
        // Stored only once check() has passed. A refused configuration therefore leaves the member
        // null, and configure() may be called again on the same object.
        finder_ = made;
    }
    ~PeakFinderObject() {
        // The handle is still null here if configure() was never called or was refused.
        if (finder_) tev3d_vlm_peak_finder_release(finder_);
    }
    // A copy would hold the same handle, and both destructors would release it.
    PeakFinderObject(const PeakFinderObject&) = delete;
    PeakFinderObject& operator=(const PeakFinderObject&) = delete;

    tev3d_vlm_peak_finder handle() const {
        if (!finder_) throw KitFailure{-1, 0, "the peak finder was not made: its configuration was refused"};
        return finder_;
    }

    int profileLength() const {
        int length = 0;
        AcqRecord r;
        r.check(tev3d_vlm_peak_finder_get_profile_length(handle(), &length, r.ptr()));
        return length;
    }

    py::dict config() const {
        tev3d_vlm_camera_config c{};
        AcqRecord r;
        // Read back from the library, not from remembered arguments. The dict keys are the keyword
        // names of _configure, so the result can be passed to it as keyword arguments.
        r.check(tev3d_vlm_peak_finder_get_config(handle(), &c, r.ptr()));
        py::dict d;
        d["model"] = c.camera_model;
        d["mode"] = c.mode;
        d["resolution"] = c.data_resolution;
        d["status_line"] = c.status_line;
        d["roi_width"] = c.roi_width;
        d["roi_height"] = c.roi_height;
        d["data_format_3d"] = c.data_format_3d;
        return d;
    }

    // Decoding runs without the GIL: the peak finder serves several threads
    // at once, and the frame reference is the call's own.
    template <typename T, typename Call>
    py::object decode(const char* what, const py::handle& frameArg, int peak, const py::object& out, Call call) {
        // Tested before any array is allocated or any frame copied, so a wrong index costs
        // nothing.
        if (peak != 0 && peak != 1) throw py::value_error("peak must be 0 or 1, not " + std::to_string(peak));
        tev3d_vlm_peak_finder finder = handle();
        // The length is asked from the library on each call and serves as both the size of a fresh
        // array and the size required of the caller's.
        const int length = profileLength();
        py::object result = out;
        T* data;
        if (out.is_none()) {
            py::array_t<T> fresh = zeroedArray<T>(length);
            // The pointer stays valid after the move below, because moving hands over the
            // reference to the array and leaves its buffer where it is.
            data = fresh.mutable_data();
            result = std::move(fresh);
        } else {
            // With an array from the caller, result is that same object, so the method returns
            // what was passed as out.
            data = outputArray<T>(out, what, length);
        }
        // Made while the GIL is still held, since it inspects Python objects and may copy a numpy
        // array.
        FrameRef frame = frameArgument(frameArg);
        AcqRecord r;
        // The lambda touches only plain pointers and numbers, as code without the GIL must. The
        // argument 0 is the plane.
        const int rc = withoutGil([&] { return call(finder, frame.get(), 0, data, length, peak, r.ptr()); });
        // Checked after the GIL is back: a failure unwinds through result and frame, and dropping
        // a Python reference needs the GIL.
        r.check(rc);
        return result;
    }

    py::object grey(const py::handle& frameArg) {
        tev3d_vlm_peak_finder finder = handle();
        FrameRef frame = frameArgument(frameArg);
        tev3d_frame sub = nullptr;
        AcqRecord r;
        const int rc =
            withoutGil([&] { return tev3d_vlm_peak_finder_get_subframe(finder, frame.get(), 0, &sub, r.ptr()); });
        r.check(rc);
        // The new FrameObject takes the subframe handle, and take_ownership makes Python delete
        // that object when its last reference goes. This line is reached only after a successful
        // call, so sub has been set by then.
        return py::cast(new FrameObject(sub), py::return_value_policy::take_ownership);
    }

private:
    tev3d_vlm_peak_finder finder_ = nullptr;
};

}  // namespace

void bindPeakFinder(py::module_& m) {
    using P = PeakFinderObject;
    py::class_<P>(m, "_PeakFinder")
        .def(py::init<>())
        .def(
            "_configure",
            [](P& p, int model, int mode, int resolution, int roiWidth, int roiHeight, int dataFormat3d,
               int statusLine) { p.configure(model, mode, resolution, roiWidth, roiHeight, dataFormat3d, statusLine); },
            py::arg("model"), py::arg("mode"), py::arg("resolution"), py::arg("roi_width"), py::arg("roi_height"),
            py::arg("data_format_3d"), py::arg("status_line"))
        .def_property_readonly("profile_length", [](const P& p) { return p.profileLength(); }, "Points per profile.")
        .def_property_readonly("config", [](const P& p) { return p.config(); }, "The configuration record as a dict.")
        .def(
            "_profile",
            [](P& p, py::handle frame, int peak, py::object out) {
                return p.decode<float>("profile", frame, peak, out, tev3d_vlm_peak_finder_get_profile);
            },
            py::arg("frame"), py::arg("peak") = 0, py::arg("out") = py::none())
        .def(
            "_width",
            [](P& p, py::handle frame, int peak, py::object out) {
                return p.decode<float>("width", frame, peak, out, tev3d_vlm_peak_finder_get_width);
            },
            py::arg("frame"), py::arg("peak") = 0, py::arg("out") = py::none())
        .def(
            "_quality",
            [](P& p, py::handle frame, int peak, py::object out) {
                return p.decode<float>("quality", frame, peak, out, tev3d_vlm_peak_finder_get_quality);
            },
            py::arg("frame"), py::arg("peak") = 0, py::arg("out") = py::none())
        .def(
            "_linescan",
            [](P& p, py::handle frame, int peak, py::object out) {
                // The library function takes a short buffer while the numpy array is uint16, so
                // this adapter casts the pointer. The bits are untouched: a sample written as the
                // short -25536 reads as 40000 in the array.
                auto call = [](tev3d_vlm_peak_finder f, tev3d_frame fr, int plane, uint16_t* b, int n, int pk,
                               tev3d_error* e) {
                    return tev3d_vlm_peak_finder_get_linescan(f, fr, plane, reinterpret_cast<short*>(b), n, pk, e);
                };
                return p.decode<uint16_t>("linescan", frame, peak, out, call);
            },
            py::arg("frame"), py::arg("peak") = 0, py::arg("out") = py::none())
        .def("_grey", [](P& p, py::handle frame) { return p.grey(frame); }, py::arg("frame"));
}

}  // namespace vm3dkit_py
