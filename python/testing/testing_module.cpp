// _vm3dkit_testing: what the tests need and the package must not offer.
// The raw handle of a vm3dkit.Frame, for asking the simulator (through
// ctypes on the installed libacquire) what it encoded into that frame, and
// the test-only Zerlin encoder, for coded images to decode.
#include <vector>

#include "common.hpp"
#include "zerlin_encoder.hpp"

PYBIND11_MODULE(_vm3dkit_testing, m) {
    namespace py = pybind11;
    py::module_::import("vm3dkit._vm3dkit");  // registers the Frame type
    m.def("frame_handle", [](const vm3dkit_py::FrameObject& frame) {
        return reinterpret_cast<uintptr_t>(frame.handle());
    });
    // (coded, decoded): the coded lines back to back, and the pixels a
    // correct decoder restores from them.
    m.def("zerlin_encode", [](py::array_t<uint8_t, py::array::c_style> image, bool color) {
        if (image.ndim() != 2) throw py::value_error("image must be 2-D");
        const int height = static_cast<int>(image.shape(0)), width = static_cast<int>(image.shape(1));
        std::vector<uint8_t> decoded;
        std::vector<uint8_t> coded = zerlin_encode_image(image.data(), width, height, color, &decoded);
        const py::ssize_t codedWidth = zerlin_coded_width(width, color);
        py::array_t<uint8_t> c(std::vector<py::ssize_t>{height, codedWidth});
        std::memcpy(c.mutable_data(), coded.data(), coded.size());
        py::array_t<uint8_t> d(std::vector<py::ssize_t>{height, width});
        std::memcpy(d.mutable_data(), decoded.data(), decoded.size());
        return py::make_tuple(c, d);
    });
}
