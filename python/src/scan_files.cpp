// Scan.save(): the files of `vm3d scan`, written by the same writers.
#include <memory>

#include "base/files.hpp"
#include "common.hpp"
#include "image/image.hpp"
#include "scan/writer.hpp"

namespace vm3dkit_py {

namespace {

// Borrowed views only, with nothing freed here. Each array holds frames rows of points values
// without gaps, and save() keeps the owners alive until writing has ended.
struct ScanArrays {
    int frames = 0, points = 0;
    const float *profile = nullptr, *width = nullptr, *quality = nullptr;
    const uint16_t* linescan = nullptr;  // null without a line scan
    const vm3d::Image* grey = nullptr;   // null without a grey image
};

// The one place here that knows the scan writer. It checks every file it
// will write before writing any (a link would have its target overwritten,
// a FIFO would block), and its files replace the earlier ones together.
void writeScanFiles(const std::string& folder, const ScanArrays& a, const vm3d::Scales& scales) {
    vm3d::makeFolder(folder);
    vm3d::ScanOptions options;
    options.scales = scales;
    vm3d::ScanWriter writer(folder, a.points, a.linescan != nullptr, options);
    // One buffer reused for every frame. It starts as zeros, and without a line scan those zeros
    // are what addFrame receives; the flag given to the writer above says whether the line scan
    // counts.
    std::vector<int16_t> line(static_cast<size_t>(a.points));
    for (int f = 0; f < a.frames; ++f) {
        // Both factors are widened before the multiplication. 2,000,000 frames of 2,048 points
        // start their last rows near 4,096,000,000, beyond what an int can hold.
        const size_t row = static_cast<size_t>(f) * static_cast<size_t>(a.points);
        if (a.linescan)
            for (int i = 0; i < a.points; ++i)
                line[static_cast<size_t>(i)] = static_cast<int16_t>(a.linescan[row + static_cast<size_t>(i)]);
        writer.addFrame(a.profile + row, a.width + row, a.quality + row, line.data());
    }
    // Called after the last frame, and also without a grey image, in which case it receives null.
    writer.finish(a.grey);
}

// Checks without converting or copying, and returns a pointer into the caller's array, valid only
// while that array lives. A wrong type or dtype is a TypeError, a wrong shape or layout a
// ValueError.
template <typename T>
const T* scanArray(const py::handle& object, const char* name, py::ssize_t frames, py::ssize_t points) {
    if (!py::isinstance<py::array>(object) || !hasDtype<T>(object.ptr()))
        throw py::type_error(std::string("scan ") + name + " must be a numpy array of " + numpyName<T>());
    auto array = py::reinterpret_borrow<py::array>(object);
    // The dimension count is tested first because shape(1) throws on an array with fewer
    // dimensions. Contiguity matters because writeScanFiles steps by points alone and ignores
    // strides.
    if (array.ndim() != 2 || array.shape(0) != frames || array.shape(1) != points ||
        !(array.flags() & py::array::c_style))
        throw py::value_error(std::string("scan ") + name + " must be a C-contiguous (" + std::to_string(frames) +
                              ", " + std::to_string(points) + ") array");
    return static_cast<const T*>(array.data());
}

void save(const std::string& folder, py::array profile, py::array width, py::array quality, py::object linescan,
          py::object grey, double scaleX, double scaleY, double scaleZ) {
    // The profile sets the size that the other arrays must match, so its own dimensions are
    // established before anything else.
    if (profile.ndim() != 2) throw py::value_error("scan profile must be 2-D (frames, points)");
    const py::ssize_t frames = profile.shape(0), points = profile.shape(1);
    // The upper limits keep the casts to int below from changing a value.
    if (frames < 1 || points < 1 || frames > INT_MAX || points > INT_MAX)
        throw py::value_error("a scan to save needs at least one frame and one point");
    ScanArrays a;
    a.frames = static_cast<int>(frames);
    a.points = static_cast<int>(points);
    a.profile = scanArray<float>(profile, "profile", frames, points);
    a.width = scanArray<float>(width, "width", frames, points);
    a.quality = scanArray<float>(quality, "quality", frames, points);
    if (!linescan.is_none()) a.linescan = scanArray<uint16_t>(linescan, "linescan", frames, points);
    // Declared outside the block because a.grey only borrows it: the image has to live until
    // writeScanFiles returns.
    std::unique_ptr<vm3d::Image> image;
    if (!grey.is_none()) {
        if (!py::isinstance<py::array>(grey) || py::reinterpret_borrow<py::array>(grey).ndim() != 2)
            throw py::type_error("scan grey must be a 2-D numpy array of uint8 or uint16");
        auto g = py::reinterpret_borrow<py::array>(grey);
        const bool wide = hasDtype<uint16_t>(g.ptr());
        if (!wide && !hasDtype<uint8_t>(g.ptr()))
            throw py::type_error("scan grey must be a 2-D numpy array of uint8 or uint16");
        // The array is indexed (row, column) but the image takes width first, hence shape(1)
        // before shape(0).
        image = std::make_unique<vm3d::Image>(static_cast<int>(g.shape(1)), static_cast<int>(g.shape(0)), 1,
                                              wide ? 16 : 8);
        const auto* base = static_cast<const char*>(g.data());
        for (py::ssize_t y = 0; y < g.shape(0); ++y)
            for (py::ssize_t x = 0; x < g.shape(1); ++x) {
                // Strides count bytes, so slices and transposed views work without a copy. In a
                // uint8 view taking every second column of a 640-wide image the strides are 640
                // and 2, which puts row 1, column 3 at byte 646. The 16-bit value is copied with
                // memcpy because such a view need not be aligned.
                const char* pixel = base + y * g.strides(0) + x * g.strides(1);
                uint16_t v;
                if (wide)
                    std::memcpy(&v, pixel, sizeof v);
                else
                    v = static_cast<unsigned char>(*pixel);
                image->at(static_cast<int>(x), static_cast<int>(y)) = v;
            }
        a.grey = image.get();
    }
    vm3d::Scales scales;
    scales.x = scaleX;
    scales.y = scaleY;
    scales.z = scaleZ;
    // No Python object is touched from here on. The parameters of save() still hold their
    // references, which keeps the raw pointers in a valid while other Python threads run.
    withoutGil([&] { writeScanFiles(folder, a, scales); });
}

}  // namespace

void bindScanFiles(py::module_& m) {
    // No argument has a default. The caller passes None for linescan or grey to leave that part
    // out.
    m.def("_save_scan", &save, py::arg("folder"), py::arg("profile"), py::arg("width"), py::arg("quality"),
          py::arg("linescan"), py::arg("grey"), py::arg("scale_x"), py::arg("scale_y"), py::arg("scale_z"));
}

}  // namespace vm3dkit_py
