// vm3dkit.zerlin.decode: Zerlin-coded images to 8-bit images.
#include <climits>
#include <system_error>
#include <thread>
#include <vector>

#include "common.hpp"
#include "vmZerlin.h"

namespace vm3dkit_py {

namespace {

// threads=None keeps the library's process-wide worker count. An explicit
// count runs the library's worker entries on threads of this call instead,
// so one caller's choice never changes another's decoding.
py::array decode(const py::handle& object, bool color, const py::object& threads) {
    if (!py::isinstance<py::array>(object) || !hasDtype<uint8_t>(object.ptr()))
        throw py::type_error("coded must be a 2-D numpy array of uint8");
    py::array coded = py::reinterpret_borrow<py::array>(object);
    if (coded.ndim() != 2) throw py::value_error("coded must be 2-D (lines, coded width)");
    int workers = -1;
    if (!threads.is_none()) {
        if (py::isinstance<py::bool_>(threads) || !py::isinstance<py::int_>(threads))
            throw py::type_error("threads must be None or an int from 0 to 4");
        const long n = threads.cast<long>();
        if (n < 0 || n > 4) throw py::value_error("threads must lie between 0 and 4, not " + std::to_string(n));
        workers = static_cast<int>(n);
    }
    // Rows must lie contiguously; the line pitch may be anything.
    if (coded.strides(1) != 1 || coded.strides(0) < coded.shape(1))
        coded = py::module_::import("numpy").attr("ascontiguousarray")(coded);

    const py::ssize_t height = coded.shape(0), codedWidth = coded.shape(1);
    if (height == 0) return py::array_t<uint8_t>(std::vector<py::ssize_t>{0, 0});
    if (codedWidth < 1) throw py::value_error("coded lines are empty");
    if (height > INT_MAX || codedWidth > INT_MAX || coded.strides(0) > INT_MAX)
        throw py::value_error("coded image is too large");
    const auto* src = static_cast<const unsigned char*>(coded.data());
    const py::ssize_t pitch = coded.strides(0);
    const int width = 32 * src[0];
    // The decoder trusts every line to hold as many bytes as its first byte
    // announces; check here so that no input makes it read past the array.
    const py::ssize_t needed = (color ? 3 : 2) + (width + 63) / 64 + width / 2;
    if (codedWidth < needed)
        throw py::value_error("lines of " + std::to_string(width) + " coded pixels need " + std::to_string(needed) +
                              " bytes, the coded lines are " + std::to_string(codedWidth));
    for (py::ssize_t y = 1; y < height; ++y)
        if (src[y * pitch] != src[0])
            throw py::value_error("line " + std::to_string(y) + " codes " + std::to_string(32 * src[y * pitch]) +
                                  " pixels, line 0 codes " + std::to_string(width));

    py::array_t<uint8_t> result(std::vector<py::ssize_t>{height, width});
    auto* dst = result.mutable_data();
    auto* in = const_cast<unsigned char*>(src);  // the decoder only reads it
    int rc = 0;
    withoutGil([&] {
        if (workers < 0) {
            rc = color ? vmZerlin_DeModulateImageUnmatchedBufferWidthColor(dst, in, width, static_cast<int>(height),
                                                                           static_cast<int>(codedWidth), width,
                                                                           static_cast<int>(pitch))
                       : vmZerlin_DeModulateImageUnmatchedBufferWidth(dst, in, width, static_cast<int>(height),
                                                                      static_cast<int>(codedWidth), width,
                                                                      static_cast<int>(pitch));
        } else {
            const int n = std::max(workers, 1);
            std::vector<MyData> records(static_cast<size_t>(n));
            for (int k = 0; k < n; ++k)
                records[static_cast<size_t>(k)] =
                    MyData{dst, in, width, static_cast<int32_t>(height), static_cast<int32_t>(codedWidth), width,
                           static_cast<int32_t>(pitch), static_cast<uint8_t>(k), n};
            auto entry = color ? ThreadDeModulateImageColor : ThreadDeModulateImage;
            std::vector<unsigned long> results(static_cast<size_t>(n), 0);
            std::vector<std::thread> pool;
            pool.reserve(static_cast<size_t>(n));
            // The calling thread decodes the last range itself, and any range
            // whose thread cannot be started.
            for (int k = 0; k + 1 < n; ++k) {
                try {
                    pool.emplace_back([&, k] { results[static_cast<size_t>(k)] = entry(&records[static_cast<size_t>(k)]); });
                } catch (const std::system_error&) {
                    results[static_cast<size_t>(k)] = entry(&records[static_cast<size_t>(k)]);
                }
            }
            results[static_cast<size_t>(n - 1)] = entry(&records[static_cast<size_t>(n - 1)]);
            for (auto& t : pool) t.join();
            for (unsigned long r : results)
                if (r != 0) rc = -1;
        }
    });
    if (rc != 0) throw KitFailure{-1, 0, "the decoder refused a coded line"};
    return std::move(result);
}

}  // namespace

void bindZerlin(py::module_& m) {
    m.def("_zerlin_decode", &decode, py::arg("coded"), py::arg("color") = false, py::arg("threads") = py::none());
}

}  // namespace vm3dkit_py
