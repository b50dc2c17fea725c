/*
 * Wraps the camera library's C calls so that a failure leaves as a KitError with the library's
 * code and message. Each Camera method makes a fresh Record, passes it to one call and checks it
 * before handing back a result. The decoding calls go through checkDecoded, which may add a hint
 * about the second peak. Frames come out as FrameRef, which releases its reference by itself, and
 * framePlane and frameImage read pixels from such a frame while it is held.
 */
#include "camera/camera.hpp"

#include <cstring>
#include <vector>

#include "base/errors.hpp"
#include "camera/one_peak_hint.hpp"

namespace vm3d {
namespace {

// Fresh record per call: success is told by `failed`, since some calls
// return values rather than a status.
struct Record {
    vm3dcam_error err{};
    // A failure that writes no code is then still reported as -1 and not as 0.
    Record() { err.error.code = -1; }
    vm3dcam_error* ptr() { return &err; }
    void check() const {
        if (err.failed) {
            // One byte longer than the field, so the copy ends in a NUL even when the message
            // fills the field completely.
            char message[sizeof err.error.message + 1];
            std::memcpy(message, err.error.message, sizeof err.error.message);
            message[sizeof err.error.message] = '\0';
            throw KitError(err.error.code, message);
        }
    }
};

// A decoding call: the peak finder's failure as it came, and the reason
// it cannot tell when the second peak was asked of a camera that sends one.
void checkDecoded(const Record& r, vm3dcam_camera camera, int peak) {
    // Returning first matters: the hint makes further calls on the camera, which should happen
    // only after a failure. The original code is kept and only the message grows.
    if (!r.err.failed) return;
    try {
        r.check();
    } catch (const KitError& e) {
        throw KitError(e.code(), withOnePeakHint(e.what(), camera, peak));
    }
}

// Takes either sign of failure, and prefers the record's code: a result of -1 with code 0 throws
// -1. Callers preset the code to -1, so a call that returns without writing its record counts as
// failed.
void checkAcquire(int result, const tev3d_error& err) {
    if (result < 0 || err.code < 0) {
        char message[sizeof err.message + 1];
        std::memcpy(message, err.message, sizeof err.message);
        message[sizeof err.message] = '\0';
        throw KitError(err.code < 0 ? err.code : result, message);
    }
}

}  // namespace

FrameRef::~FrameRef() { reset(); }

FrameRef& FrameRef::operator=(FrameRef&& other) noexcept {
    // Without this test, assigning a FrameRef to itself would release the frame and lose it.
    // Otherwise the frame held so far is released before the other's is taken over, and the other
    // is left empty so that one release follows for each reference.
    if (this != &other) {
        reset();
        frame_ = other.frame_;
        other.frame_ = nullptr;
    }
    return *this;
}

void FrameRef::reset() noexcept {
    if (frame_) tev3d_frame_release(frame_, nullptr);
    frame_ = nullptr;
}

FramePlane framePlane(tev3d_frame frame) {
    tev3d_error err{-1, {}};
    FramePlane plane;
    plane.width = tev3d_frame_get_width(frame, &err);
    checkAcquire(plane.width, err);
    // Set back before every call, so that the success of the previous call cannot pass for this
    // one's.
    err = {-1, {}};
    plane.height = tev3d_frame_get_height(frame, &err);
    checkAcquire(plane.height, err);
    err = {-1, {}};
    const int type = tev3d_frame_get_data_type(frame, 0, &err);
    checkAcquire(type, err);
    if (type & TEV3D_DATA_TYPE_INVALID) throw KitError(-1, "the frame's plane 0 holds no valid data");
    char* base = nullptr;
    tev3d_frame_vpa_entry* table = nullptr;
    err = {-1, {}};
    checkAcquire(tev3d_frame_get_vpa(frame, 0, &base, &table, &err), err);
    // Checked after the calls, since they can succeed and still leave nothing to read; frameImage
    // relies on positive sizes and on both pointers being set.
    if (plane.width <= 0 || plane.height <= 0 || !base || !table) throw KitError(-1, "the frame is empty");
    plane.wide = type == TEV3D_DATA_TYPE_16BIT;
    plane.base = base;
    plane.table = table;
    return plane;
}

Image frameImage(tev3d_frame frame) {
    const FramePlane plane = framePlane(frame);
    Image image(plane.width, plane.height, 1, plane.wide ? 16 : 8);
    for (int y = 0; y < plane.height; ++y) {
        // One table serves both directions: its entry y gives the line's offset and its entry x
        // the pixel's offset within the line. The pixels are not assumed to lie side by side.
        const char* line = plane.base + plane.table[y].y_offset;
        for (int x = 0; x < plane.width; ++x) {
            const char* pixel = line + plane.table[x].x_offset;
            if (plane.wide) {
                uint16_t value;
                std::memcpy(&value, pixel, sizeof value);  // native order, maybe unaligned
                image.at(x, y) = value;
            } else {
                // Plain char may be signed; without the cast a grey value of 200 would arrive as
                // -56.
                image.at(x, y) = static_cast<unsigned char>(*pixel);
            }
        }
    }
    return image;
}

Camera::Camera(const CameraSpec& spec) : spec_(spec) {
    Record r;
    openCamera(spec, &handle_, r.ptr());
    // A throw here leaves the constructor, so ~Camera does not run for a camera that failed to
    // open.
    r.check();
}

Camera::~Camera() {
    if (handle_) vm3dcam_camera_release(handle_, nullptr);
}

int Camera::model() {
    Record r;
    int type = -1;
    vm3dcam_camera_get_type(handle_, &type, r.ptr());
    r.check();
    return type;
}

int Camera::iface() {
    Record r;
    int value = -1;
    vm3dcam_camera_get_iface(handle_, &value, r.ptr());
    r.check();
    return value;
}

int Camera::profileLength() {
    Record r;
    // The returned length is not tested itself; the record alone decides whether the call failed.
    int length = vm3dcam_camera_get_profile_length(handle_, r.ptr());
    r.check();
    return length;
}

// -1 is a proper answer here, so it is passed on and only the record can report a failure.
int Camera::lostFrames() {
    Record r;
    int lost = vm3dcam_camera_lost_count(handle_, r.ptr());
    r.check();
    return lost;
}

void Camera::grab() {
    Record r;
    vm3dcam_camera_grab(handle_, r.ptr());
    r.check();
}

void Camera::freeze() {
    Record r;
    vm3dcam_camera_freeze(handle_, r.ptr());
    r.check();
}

bool Camera::wait(int timeoutMs) {
    Record r;
    vm3dcam_camera_wait(handle_, timeoutMs, r.ptr());
    // The time-out must be picked out before check, which would throw for it as for any other
    // failure.
    if (r.err.failed && r.err.error.code == VM3DCAM_ERR_TIMEOUT) return false;
    r.check();
    return true;
}

void Camera::profile(float* buffer, int length, bool current, int peak) {
    Record r;
    vm3dcam_camera_get_profile(handle_, buffer, length, current, peak, r.ptr());
    // On failure with a peak other than 0 this may read the model and a feature from the camera,
    // so no other call on the camera should overlap with it.
    checkDecoded(r, handle_, peak);
}

void Camera::width(float* buffer, int length, bool current, int peak) {
    Record r;
    vm3dcam_camera_get_width(handle_, buffer, length, current, peak, r.ptr());
    checkDecoded(r, handle_, peak);
}

void Camera::quality(float* buffer, int length, bool current, int peak) {
    Record r;
    vm3dcam_camera_get_quality(handle_, buffer, length, current, peak, r.ptr());
    checkDecoded(r, handle_, peak);
}

void Camera::linescan(short* buffer, int length, bool current, int peak) {
    Record r;
    vm3dcam_camera_get_linescan(handle_, buffer, length, current, peak, r.ptr());
    checkDecoded(r, handle_, peak);
}

FrameRef Camera::rawFrame(bool current) {
    Record r;
    tev3d_frame frame = nullptr;
    vm3dcam_camera_get_raw_frame(handle_, current, &frame, r.ptr());
    // Checked before the frame is wrapped; from then on the FrameRef owns the reference and the
    // caller need not release it.
    r.check();
    return FrameRef(frame);
}

FrameRef Camera::greyFrame(bool current) {
    Record r;
    tev3d_frame frame = nullptr;
    vm3dcam_camera_get_frame(handle_, current, &frame, r.ptr());
    r.check();
    return FrameRef(frame);
}

int Camera::getInt(const std::string& name) {
    Record r;
    int value = 0;
    vm3dcam_camera_get_property_i(handle_, name.c_str(), &value, r.ptr());
    r.check();
    return value;
}

float Camera::getFloat(const std::string& name) {
    Record r;
    float value = 0;
    vm3dcam_camera_get_property_f(handle_, name.c_str(), &value, r.ptr());
    r.check();
    return value;
}

std::string Camera::getString(const std::string& name, size_t capacity) {
    Record r;
    // At least one byte, so that back() below is valid and a capacity of 0 gives an empty string.
    std::vector<char> buffer(capacity > 0 ? capacity : 1, '\0');
    vm3dcam_camera_get_property_s(handle_, name.c_str(), buffer.data(),
                                  static_cast<int>(buffer.size()), r.ptr());
    r.check();
    buffer.back() = '\0';  // whatever the camera wrote, the text ends here
    return buffer.data();
}

void Camera::setInt(const std::string& name, int value) {
    Record r;
    vm3dcam_camera_set_property_i(handle_, name.c_str(), value, r.ptr());
    r.check();
}

void Camera::setFloat(const std::string& name, float value) {
    Record r;
    vm3dcam_camera_set_property_f(handle_, name.c_str(), value, r.ptr());
    r.check();
}

void Camera::setString(const std::string& name, const std::string& value) {
    Record r;
    vm3dcam_camera_set_property_s(handle_, name.c_str(), value.c_str(), r.ptr());
    r.check();
}

void waitForFrame(Camera& camera, int timeoutMs) {
    // Turns the one failure that wait returns as false into an exception as well, for callers that
    // cannot go on without a frame.
    if (!camera.wait(timeoutMs))
        throw KitError(VM3DCAM_ERR_TIMEOUT, "no frame within " + std::to_string(timeoutMs) + " ms");
}

const char* modelName(int model) {
    switch (model) {
        case VM3DCAM_RX71: return "RX71";
        case VM3DCAM_RX72: return "RX72";
        case VM3DCAM_RX73: return "RX73";
    }
    return "unknown";
}

const char* ifaceName(int iface) {
    switch (iface) {
        case IFACE_PORT: return "port";
        case IFACE_GIGE: return "GigE";
        case IFACE_FILE: return "file";
    }
    return "unknown";
}

const char* modeName(int mode) {
    switch (mode) {
        case 0: return "2D only (grey image)";
        case 1: return "2D and 3D (grey image and peak data)";
        case 2: return "3D only (peak data)";
    }
    return "unknown";
}

}  // namespace vm3d
