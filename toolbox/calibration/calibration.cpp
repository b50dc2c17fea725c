/*
 * Parses the sawtooth target and heights from text, and keeps a vm3dcal calibration handle behind
 * a move-only class. Bad input ends in a ToolError, a failed library call in a KitError built from
 * its status and an error record local to the calling method, so methods share no error state.
 * load and fit create the handle; saving, reporting, setting a window and mapping hand it to the
 * library, so they belong after one of those two. checkProfileLength works from the report alone
 * and can refuse a profile before mapping starts.
 */
#include "calibration/calibration.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/errors.hpp"
#include "calibration/window.hpp"
#include "camera/camera.hpp"

namespace vm3d {
namespace {

// Goes along with a library call as r.check(call(..., r.ptr())): arguments are evaluated before
// check is entered, so the library has filled the record by the time check reads it.
struct Record {
    vm3dcal_error err{};
    vm3dcal_error* ptr() { return &err; }
    void check(int status) const {
        if (status == VM3DCAL_OK) return;
        // One byte longer than the field, so a message that fills the field without a terminator
        // still becomes a valid string.
        char message[sizeof err.message + 1];
        std::memcpy(message, err.message, sizeof err.message);
        message[sizeof err.message] = '\0';
        throw KitError(status, message);
    }
};

// A number as typed, or NaN when the whole text is not one.
double numberOrNaN(const std::string& text) {
    const char* begin = text.c_str();
    while (*begin == ' ') ++begin;
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(begin, &end);
    // Nothing consumed or anything left over means no number: "", "8mm" and "8 " with its trailing
    // space all give NaN. A value too large for a double comes back infinite, which is why callers
    // test isfinite.
    if (end == begin || *end != '\0') return std::nan("");
    return value;
}

double positiveLength(const std::string& text, const char* what) {
    const double value = numberOrNaN(text);
    // NaN compares false with everything, so the test against 0 alone would let it through.
    if (!std::isfinite(value) || value <= 0.0)
        throw ToolError(std::string("the target's ") + what + " must be a finite number of millimetres above 0, not '" +
                        text + "'");
    return value;
}

}  // namespace

SawtoothTarget parseTarget(const std::string& text) {
    const std::string prefix = "sawtooth:";
    const size_t comma = text.find(',');
    // The prefix holds no comma, so once it matches, the first comma lies behind it and the length
    // computed for P below cannot wrap. A second comma is refused, so decimal commas as in
    // sawtooth:8,5,4 do not pass.
    if (text.compare(0, prefix.size(), prefix) != 0 || comma == std::string::npos ||
        text.find(',', comma + 1) != std::string::npos)
        throw ToolError("the target is 'sawtooth:P,D' (pitch and depth in mm, e.g. sawtooth:8,4), not '" + text + "'");
    SawtoothTarget target;
    // In sawtooth:8,4 the prefix takes 9 characters and the comma is at index 10: P is the one
    // character at 9, D everything from 11.
    target.pitch = positiveLength(text.substr(prefix.size(), comma - prefix.size()), "pitch P");
    target.depth = positiveLength(text.substr(comma + 1), "depth D");
    return target;
}

double parseHeight(const std::string& text, const std::string& what) {
    const double value = numberOrNaN(text);
    if (!std::isfinite(value) || value < 0.0)
        throw ToolError(what + " must be a finite number of millimetres, 0 or more, not '" + text + "'");
    return value;
}

vm3dcal_window cameraWindow(Camera& camera) {
    if (!camera.isFile()) return profileWindow(camera.handle(), camera.spec(), nullptr);
    // An RX71 recording: the grey-image columns are the sensor's.
    vm3dcal_window w;
    // Fields not set below read as 0 instead of leftover stack contents.
    std::memset(&w, 0, sizeof w);
    std::snprintf(w.camera_model, sizeof w.camera_model, "%s", modelName(camera.model()));
    w.width = w.sensor_width = camera.spec().width;
    return w;
}

Calibration::~Calibration() {
    // The handle is null in a default-built or moved-from object, which owns nothing. A failed
    // release goes unreported, as the status is dropped.
    if (handle_) vm3dcal_calibration_release(handle_, nullptr);
}

Calibration& Calibration::operator=(Calibration&& other) noexcept {
    // Without this test a self-move would release the handle and then lose it. Otherwise the old
    // handle must be released before it is overwritten, and the source set to null so that only
    // one object releases the new one.
    if (this != &other) {
        if (handle_) vm3dcal_calibration_release(handle_, nullptr);
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

Calibration Calibration::load(const std::string& path) {
    Record r;
    vm3dcal_calibration handle = nullptr;
    const int status = vm3dcal_calibration_load(path.c_str(), &handle, r.ptr());
    // Record::check would throw the library's text as it stands; here the path may have to go in
    // front of it first.
    if (status != VM3DCAL_OK) {
        char message[sizeof r.err.message + 1];
        std::memcpy(message, r.err.message, sizeof r.err.message);
        message[sizeof r.err.message] = '\0';
        // The library's message may not say which file it read.
        const std::string text = message;
        throw KitError(status, text.find(path) == std::string::npos ? path + ": " + text : text);
    }
    return Calibration(handle);
}

Calibration Calibration::fit(const SawtoothTarget& target, const std::vector<double>& heights,
                             const std::vector<std::vector<float>>& profiles, const vm3dcal_window* window) {
    // Refusing an empty list also makes profiles[0] below valid.
    if (heights.size() != profiles.size() || profiles.empty())
        throw ToolError("a calibration needs one profile per height");
    std::vector<const float*> pointers;
    for (const auto& p : profiles) {
        // The library is given one length for all poses, so each array must really have it. The
        // pointers borrow from profiles, which keeps ownership.
        if (p.size() != profiles[0].size()) throw ToolError("the poses' profiles differ in length");
        pointers.push_back(p.data());
    }
    Record r;
    vm3dcal_calibration handle = nullptr;
    r.check(vm3dcal_calibration_fit(target.pitch, target.depth, static_cast<int>(heights.size()), heights.data(),
                                    pointers.data(), static_cast<int>(profiles[0].size()), window, &handle,
                                    r.ptr()));
    return Calibration(handle);
}

void Calibration::save(const std::string& path) const {
    Record r;
    r.check(vm3dcal_calibration_save(handle_, path.c_str(), r.ptr()));
}

vm3dcal_report Calibration::report() const { return calibrationReport(handle_); }

std::vector<vm3dcal_feature> Calibration::features() const {
    Record r;
    int count = 0;
    // Asked twice: first without a buffer to learn the count, then with one of that size. With no
    // features the second call is left out and the result is empty.
    r.check(vm3dcal_calibration_get_features(handle_, nullptr, 0, &count, r.ptr()));
    std::vector<vm3dcal_feature> features(static_cast<size_t>(count));
    if (count > 0)
        r.check(vm3dcal_calibration_get_features(handle_, features.data(), count, &count, r.ptr()));
    features.resize(static_cast<size_t>(count));
    return features;
}

void Calibration::setWindow(const vm3dcal_window& window) { applyWindow(handle_, window); }

void Calibration::applyCameraWindow(Camera& camera) { applyToCamera(handle_, camera.handle(), camera.spec()); }

int Calibration::profilePoints() const {
    const vm3dcal_report r = report();
    // Only the first four characters count, so any model name beginning with RX71 gives 0, which
    // turns off the exact length test in checkProfileLength and leaves the one on the covered
    // points.
    return std::strncmp(r.window.camera_model, "RX71", 4) == 0 ? 0 : r.window.width;
}

void Calibration::checkProfileLength(int points, const std::string& source) const {
    const int wanted = profilePoints();
    const vm3dcal_report r = report();
    if (wanted > 0 && points != wanted)
        throw ToolError(source + " has profiles of " + std::to_string(points) + " points, but the calibration is for " +
                        std::to_string(wanted) + " (Window.W of the camera it was made for)");
    // Points are numbered from 0, so a profile needs point_last + 1 of them: with point_last 1279,
    // 1279 points are refused and 1280 pass.
    if (points <= r.point_last)
        throw ToolError(source + " has profiles of " + std::to_string(points) +
                        " points, but the calibration covers points up to " + std::to_string(r.point_last));
}

void Calibration::mapProfile(int firstPoint, size_t n, const float* positions, float* x, float* z) const {
    Record r;
    r.check(vm3dcal_calibration_map_profile(handle_, firstPoint, n, positions, x, z, r.ptr()));
}

// Unlike mapProfile, takes a point number for each position, so one call can mix columns in any
// order, as metricExtent does with the first and last covered points.
void Calibration::map(size_t n, const float* points, const float* positions, float* x, float* z) const {
    Record r;
    r.check(vm3dcal_calibration_map(handle_, n, points, positions, x, z, r.ptr()));
}

std::string describeReport(const vm3dcal_report& r) {
    char text[1024];
    // Four lines, each with its own newline, so the caller adds none. snprintf cuts the text short
    // if huge values outgrow the buffer.
    std::snprintf(text, sizeof text,
                  "residuals:   %.4f mm RMS, %.4f mm largest (in the laser plane)\n"
                  "             %.4f px RMS, %.4f px largest (on the sensor)\n"
                  "covered:     Z %.3f to %.3f mm, X %.3f to %.3f mm, profile points %d to %d\n"
                  "target:      sawtooth, pitch %g mm, depth %g mm; %d poses, %d features\n",
                  r.rms_mm, r.max_mm, r.rms_px, r.max_px, r.z_min, r.z_max, r.x_min, r.x_max, r.point_first,
                  r.point_last, r.pitch, r.depth, r.poses, r.features);
    return text;
}

}  // namespace vm3d
