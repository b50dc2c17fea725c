// Feeds arbitrary bytes to the calibration file reader: a file is outside
// input a user keeps for years. Every text must either be refused with a
// well-formed record of a format error, or give a calibration that reports
// finite figures, maps to finite millimetres or NaN (never beyond its
// heights), saves, and loads back as the same calibration.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "vm3dcal.h"

namespace {

[[noreturn]] void fail(const char* what, const char* detail = "") {
    std::fprintf(stderr, "fuzz_calibration: %s %s\n", what, detail);
    std::abort();
}

// A folder of the process's own, removed when the process ends normally.
struct Folder {
    std::string dir, file;
    Folder() {
        char pattern[] = "/tmp/vm3d-fuzz-cal-XXXXXX";
        if (mkdtemp(pattern) == nullptr) fail("cannot create a temporary folder");
        dir = pattern;
        file = dir + "/saved.json";
    }
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
};

const Folder& folder() {
    static const Folder f;
    return f;
}

void checkRecord(const vm3dcal_error& err) {
    if (memchr(err.message, '\0', sizeof err.message) == nullptr) fail("message not terminated");
}

// Points across the covered range and a little beyond it.
std::vector<float> mapped(vm3dcal_calibration c, const vm3dcal_report& r, std::vector<float>& points,
                          std::vector<float>& positions) {
    points.clear();
    positions.clear();
    const double first = r.point_first - 2.0, last = r.point_last + 2.0;
    for (int i = 0; i <= 8; ++i)
        for (int j = 0; j <= 8; ++j) {
            points.push_back(static_cast<float>(first + (last - first) * i / 8.0));
            positions.push_back(static_cast<float>(1.0 + 1022.0 * j / 8.0));
        }
    std::vector<float> xz(2 * points.size());
    vm3dcal_error err;
    if (vm3dcal_calibration_map(c, points.size(), points.data(), positions.data(), xz.data(),
                                xz.data() + points.size(), &err) != VM3DCAL_OK)
        fail("map failed", err.message);
    return xz;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vm3dcal_calibration c = nullptr;
    vm3dcal_error err;
    const int rc = vm3dcal_calibration_parse(reinterpret_cast<const char*>(data), size, &c, &err);
    checkRecord(err);
    if (rc != VM3DCAL_OK) {
        if (rc != VM3DCAL_ERR_FORMAT && rc != VM3DCAL_ERR_NO_MEMORY) fail("unexpected code", err.message);
        if (err.code != rc || err.message[0] == '\0') fail("record does not match the result");
        if (c != nullptr) fail("a refused text gave a handle");
        return 0;
    }
    vm3dcal_report r;
    if (vm3dcal_calibration_get_report(c, &r, &err) != VM3DCAL_OK) fail("report failed", err.message);
    const double figures[] = {r.rms_mm, r.max_mm, r.rms_px, r.max_px, r.z_min, r.z_max, r.x_min, r.x_max, r.pitch, r.depth};
    for (double f : figures)
        if (!std::isfinite(f)) fail("a figure of the report is not finite");
    if (!(r.z_min < r.z_max) || r.point_first > r.point_last) fail("report ranges out of order");

    std::vector<float> points, positions;
    const std::vector<float> xz = mapped(c, r, points, positions);
    const size_t n = points.size();
    const double margin = 0.011 * (r.z_max - r.z_min);
    for (size_t i = 0; i < n; ++i) {
        const float x = xz[i], z = xz[n + i];
        if (std::isnan(x) != std::isnan(z)) fail("X and Z disagree about NaN");
        if (std::isnan(z)) continue;
        if (!std::isfinite(x) || !std::isfinite(z)) fail("an infinite millimetre");
        if (z < r.z_min - margin || z > r.z_max + margin) fail("Z beyond the covered heights");
        if (points[i] < r.point_first || points[i] > r.point_last) fail("a point outside the covered ones mapped");
    }

    // What is saved loads back as the same calibration.
    const std::string& file = folder().file;
    if (vm3dcal_calibration_save(c, file.c_str(), &err) != VM3DCAL_OK) fail("save failed", err.message);
    vm3dcal_calibration again = nullptr;
    if (vm3dcal_calibration_load(file.c_str(), &again, &err) != VM3DCAL_OK) fail("saved file refused", err.message);
    vm3dcal_report r2;
    vm3dcal_calibration_get_report(again, &r2, nullptr);
    if (std::memcmp(&r, &r2, sizeof r) != 0) fail("report changed by saving");
    std::vector<float> points2, positions2;
    const std::vector<float> xz2 = mapped(again, r2, points2, positions2);
    if (std::memcmp(xz.data(), xz2.data(), xz.size() * sizeof xz[0]) != 0) fail("map changed by saving");
    vm3dcal_calibration_release(again, nullptr);
    vm3dcal_calibration_release(c, nullptr);
    return 0;
}
