/*
 * Ties a finished calibration to the camera window it is used with, and converts windows and
 * results to and from the C records. A window comes in through Window::from, which copies without
 * judging, and check then rejects impossible values. applyWindow compares a window with the
 * calibrated one, stores the column shift and has prepare rebuild kernel_ from the model, the
 * coverage and that shift. Refusals go through fail, which throws an Error with a code and a
 * message.
 */
#include "Calibration.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Error.hpp"

namespace vm3dcal {

// Text beyond 511 characters is cut, as vsnprintf keeps the last byte of the buffer for the
// terminator.
std::string format(const char* text, ...) {
    char buffer[512];
    va_list args;
    va_start(args, text);
    std::vsnprintf(buffer, sizeof buffer, text, args);
    va_end(args);
    return buffer;
}

// Does not return: callers rely on the throw and carry on below the call as if the condition held.
// The formatting is repeated here because a variable argument list can't be handed on to another
// "..." function.
void fail(int code, const char* text, ...) {
    char buffer[512];
    va_list args;
    va_start(args, text);
    std::vsnprintf(buffer, sizeof buffer, text, args);
    va_end(args);
    throw Error(code, buffer);
}

Window Window::from(const vm3dcal_window& record) {
    Window w;
    w.x = record.x;
    w.y = record.y;
    w.width = record.width;
    w.sensorWidth = record.sensor_width;
    // The field may lack a terminator, so the read is bounded by its size. A name that fills the
    // field then comes out one character longer than check allows and is refused there.
    w.camera.assign(record.camera_model, strnlen(record.camera_model, sizeof record.camera_model));
    return w;
}

void Window::check() const {
    const bool inRange = x >= 0 && x <= kMaxPoints && y >= 0 && y <= kMaxPoints && width >= 1 &&
                         width <= kMaxPoints && sensorWidth <= 2 * kMaxPoints;
    // The sum is only formed once the ranges hold. With SensorWidth 2048 and width 1948, x = 100
    // passes (2048) and x = 101 fails (2049).
    if (!inRange || static_cast<long long>(x) + width > sensorWidth)
        fail(VM3DCAL_ERR_ARGUMENT,
             "Not a window of a camera: Window.X %d, Window.Y %d, Window.W %d, SensorWidth %d", x, y, width,
             sensorWidth);
    if (camera.size() > sizeof(vm3dcal_window::camera_model) - 1)
        fail(VM3DCAL_ERR_ARGUMENT, "The camera model name is longer than %zu characters (or not terminated)",
             sizeof(vm3dcal_window::camera_model) - 1);
    // Read as unsigned, bytes from 0x80 up compare as large values and not as negative ones. Space
    // (0x20) and tilde (0x7e) are the outermost characters accepted.
    for (unsigned char c : camera)
        if (c < 0x20 || c >= 0x7f)
            fail(VM3DCAL_ERR_ARGUMENT, "The camera model name holds a character other than printable ASCII");
}

vm3dcal_window Window::record() const {
    vm3dcal_window r;
    // Zeroing first also terminates the name, since strncpy below leaves the last byte alone.
    std::memset(&r, 0, sizeof r);
    r.x = x;
    r.y = y;
    r.width = width;
    r.sensor_width = sensorWidth;
    std::strncpy(r.camera_model, camera.c_str(), sizeof r.camera_model - 1);
    return r;
}

bool Calibration::oneToOne() const {
    return vm3dcal::oneToOne(model, coverage.pointFirst, coverage.pointLast, coverage.vMin, coverage.vMax);
}

void Calibration::prepare() {
    // The height range is widened on both sides in proportion to its span: heights 10 to 30 with a
    // margin of 0.1 would give 8 to 32.
    const double span = coverage.zMax - coverage.zMin;
    kernel_ = makeKernel(model, coverage.pointFirst, coverage.pointLast, coverage.zMin - kHeightMargin * span,
                         coverage.zMax + kHeightMargin * span);
    // The shifts go in after makeKernel, whose result replaces the whole kernel.
    kernel_.pointShift = static_cast<float>(pointShift_);
    kernel_.positionShift = static_cast<float>(positionShift_);
}

// Every check comes before the first assignment, so a refused window leaves the shifts and the
// kernel as they were.
void Calibration::applyWindow(const Window& applied) {
    if (applied.camera != window.camera)
        fail(VM3DCAL_ERR_WINDOW, "The calibration was made for a camera of model \"%s\", not \"%s\"",
             window.camera.c_str(), applied.camera.c_str());
    if (applied.sensorWidth != window.sensorWidth)
        fail(VM3DCAL_ERR_WINDOW, "The calibration was made for a sensor %d columns wide (SensorWidth), not %d",
             window.sensorWidth, applied.sensorWidth);
    if (applied.y != window.y)
        fail(VM3DCAL_ERR_WINDOW,
             "The calibration was made for Window.Y %d, not %d: positions are not comparable across "
             "another Window.Y",
             window.y, applied.y);
    // For calibrated columns 100 .. 1099, a window 200 wide may start at 100 to 900; at 901 it
    // would end on column 1100.
    if (applied.width < 1 || applied.x < 0 || applied.x > window.x + window.width - applied.width ||
        applied.x < window.x)
        fail(VM3DCAL_ERR_WINDOW,
             "The window's columns %d .. %d (Window.X %d, Window.W %d) are not inside the calibrated "
             "columns %d .. %d",
             applied.x, applied.x + applied.width - 1, applied.x, applied.width, window.x,
             window.x + window.width - 1);
    // Measured from the calibrated window, not from the one applied last, so repeated calls don't
    // add up: Window.X 150 against 100 gives 50 each time.
    const double shift = static_cast<double>(applied.x) - window.x;
    // An RX71's profile runs down the sensor lines: its positions are the columns.
    const bool positionsAreColumns = window.camera.compare(0, 4, "RX71") == 0;
    // One of the two takes the shift and the other is reset to zero.
    pointShift_ = positionsAreColumns ? 0.0 : shift;
    positionShift_ = positionsAreColumns ? shift : 0.0;
    prepare();
}

vm3dcal_report Calibration::report() const {
    vm3dcal_report r;
    std::memset(&r, 0, sizeof r);
    r.rms_mm = residuals.rmsMm;
    r.max_mm = residuals.maxMm;
    r.rms_px = residuals.rmsPx;
    r.max_px = residuals.maxPx;
    r.z_min = coverage.zMin;
    r.z_max = coverage.zMax;
    r.x_min = coverage.xMin;
    r.x_max = coverage.xMax;
    r.pitch = target.pitch;
    r.depth = target.depth;
    r.point_first = coverage.pointFirst;
    r.point_last = coverage.pointLast;
    r.poses = static_cast<int32_t>(target.heights.size());
    r.features = residuals.features;
    // This is the window the calibration was made for, not the one last applied.
    r.window = window.record();
    std::strncpy(r.model, kModelName, sizeof r.model - 1);
    std::strncpy(r.time, time.c_str(), sizeof r.time - 1);
    return r;
}

}  // namespace vm3dcal
