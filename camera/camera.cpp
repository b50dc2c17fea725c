// C interface of the camera library. Every function checks its handle, calls
// one camera operation and turns any exception into the caller's record; no
// exception leaves a function here.
#include <cstring>
#include <new>

#include "Translate.hpp"
#include "impl/Camera.hpp"
#include "tev3d/TypeName.hpp"
#include "vm3DCom.hpp"
#include "vm3dcam.h"

using vm3dcam::impl::Camera;

// Enumerations of the interface travel as 32-bit integers.
static_assert(sizeof(GIGE_Win) == sizeof(int) && sizeof(FG_Type) == sizeof(int), "enum size");

namespace {

// Handles point at the RefCount base, as do those of the acquisition and
// peak-finder libraries, so a foreign handle is told apart by its exact type
// name without a crash.
Camera* cameraOf(vm3dcam_camera handle) noexcept {
    // This cast adjusts no address, so it is right only because handleOf converts to RefCount*
    // before it casts. Both functions must keep naming the same base.
    auto* base = reinterpret_cast<tev3d::RefCount*>(handle);
    if (!tev3d::is_exactly<Camera>(base)) return nullptr;
    // Goes back from the base to the whole object, undoing any offset the compiler placed between
    // the two.
    return static_cast<Camera*>(base);
}

vm3dcam_camera handleOf(Camera* camera) noexcept {
    // The inner cast must come first: casting a Camera* straight to the handle type would skip the
    // move to the base that cameraOf relies on.
    return reinterpret_cast<vm3dcam_camera>(static_cast<tev3d::RefCount*>(camera));
}

void succeed(vm3dcam_error* err) noexcept {
    // Only failed is written. The code, port code and message keep what the record held before, so
    // a caller must look at failed first.
    if (err) err->failed = 0;
}

// Standard call: 0 and failed 0 on success; a failure is translated.
template <typename Body>
int patternA(vm3dcam_camera handle, vm3dcam_error* err, Body&& body,
             bool isWait = false) noexcept {
    // The handle is checked before anything else, so a refused one never reaches the body.
    Camera* camera = cameraOf(handle);
    if (!camera) return vm3dcam::notACamera(err);
    try {
        body(*camera);
        // Runs after the body, so a throwing body goes straight to the translation without the
        // record being marked as a success first.
        succeed(err);
        return 0;
    } catch (...) {
        return vm3dcam::translateCurrentException(err, isWait);
    }
}

// Property access: failed 0 before the call, the operation's result after it.
template <typename Body>
int patternB(vm3dcam_camera handle, vm3dcam_error* err, Body&& body) noexcept {
    Camera* camera = cameraOf(handle);
    if (!camera) return vm3dcam::notACamera(err);
    // Cleared up front because the body's own result is returned as it is. If an operation returns
    // -5 without throwing, the caller gets -5 with failed 0, so both the result and the record
    // have to be checked.
    succeed(err);
    try {
        return body(*camera);
    } catch (...) {
        return vm3dcam::translateCurrentException(err, false);
    }
}

// Value functions: failed 0, then the value. The two whose operation can fail
// (lost count, profile length) translate the failure and return -1 rather
// than let it out.
template <typename Body>
int patternC(vm3dcam_camera handle, vm3dcam_error* err, Body&& body) noexcept {
    Camera* camera = cameraOf(handle);
    if (!camera) return vm3dcam::notACamera(err);
    succeed(err);
    try {
        return body(*camera);
    } catch (...) {
        // The translated result is dropped on purpose: it can be 0 for an Error whose record has
        // failed 0, and here 0 would read as a real value.
        vm3dcam::translateCurrentException(err, false);
        return -1;
    }
}

// The argument types alone select the Camera constructor, so a changed type or order in a caller
// below can build another kind of camera. The caller's handle is written only after construction
// has succeeded; on failure it keeps its old value.
template <typename... Args>
int create(vm3dcam_camera* camera, vm3dcam_error* err, Args... args) noexcept {
    try {
        // A failing constructor has released what it acquired, and new frees
        // the memory.
        Camera* created = new Camera(args...);
        *camera = handleOf(created);
        succeed(err);
        return 0;
    } catch (...) {
        return vm3dcam::translateCurrentException(err, false);
    }
}

// Port-layer calls take no handle.
template <typename Body>
int withoutHandle(vm3dcam_error* err, Body&& body) noexcept {
    // The function is noexcept, so an exception escaping the body would end the program; the try
    // has to enclose the whole call.
    try {
        body();
        succeed(err);
        return 0;
    } catch (...) {
        return vm3dcam::translateCurrentException(err, false);
    }
}

}  // namespace

extern "C" {

int vm3dcam_camera_new_cameralink(FG_Type type, int board, int channel, const char* parameters,
                                  vm3dcam_camera* camera, vm3dcam_error* err) {
    // A C caller may pass any number as the type, which the constructor does
    // not use; a value outside the enumeration is not loaded as one.
    int number = 0;
    std::memcpy(&number, &type, sizeof number);
    // Every number other than FG_FILE becomes FG_UNKNOWN.
    FG_Type known = number == FG_FILE ? FG_FILE : FG_UNKNOWN;
    return create(camera, err, known, board, channel, parameters);
}

int vm3dcam_camera_new_port(int port, const char* parameters, vm3dcam_camera* camera,
                            vm3dcam_error* err) {
    // The constructor opens the port itself and closes it again if a later step fails. Null or
    // empty parameters add nothing to the configuration that the callback supplies.
    return create(camera, err, port, parameters);
}

int vm3dcam_camera_new_file(int width, int height, const char* file, vm3dcam_camera* camera,
                            vm3dcam_error* err) {
    // A width or height below 1 is refused. The height becomes the profile length, so a 1024 x 500
    // recording has profiles of 500 values.
    return create(camera, err, width, height, file);
}

int vm3dcam_camera_new_gige(const char* parameters, vm3dcam_camera* camera, vm3dcam_error* err) {
    return create(camera, err, parameters);
}

int vm3dcam_camera_get_vmlib_port(vm3dcam_camera camera, int* port, vm3dcam_error* err) {
    return patternA(camera, err, [&](Camera& c) { *port = c.getVMLibPort(); });
}

int vm3dcam_camera_get_type(vm3dcam_camera camera, int* type, vm3dcam_error* err) {
    return patternA(camera, err, [&](Camera& c) { *type = c.type(); });
}

int vm3dcam_camera_get_iface(vm3dcam_camera camera, int* iface, vm3dcam_error* err) {
    return patternA(camera, err, [&](Camera& c) { *iface = c.interface(); });
}

int vm3dcam_camera_sync_config(vm3dcam_camera camera, vm3dcam_error* err) {
    // Reads the window and mode again and builds a new peak finder; a port camera also
    // reconfigures its grabber. For a file camera this does nothing and succeeds.
    return patternA(camera, err, [](Camera& c) { c.syncConfig(); });
}

int vm3dcam_camera_grab(vm3dcam_camera camera, vm3dcam_error* err) {
    return patternA(camera, err, [](Camera& c) { c.grab(); });
}

int vm3dcam_camera_freeze(vm3dcam_camera camera, vm3dcam_error* err) {
    // Both kept frames are dropped before the grabber stops, so a later request with current set
    // fails until a new frame has been taken.
    return patternA(camera, err, [](Camera& c) { c.freeze(); });
}

int vm3dcam_camera_wait(vm3dcam_camera camera, int timeout, vm3dcam_error* err) {
    return patternA(camera, err, [&](Camera& c) { c.wait(timeout); }, true);
}

int vm3dcam_camera_get_raw_frame(vm3dcam_camera camera, int current, tev3d_frame* frame,
                                 vm3dcam_error* err) {
    // With current 0 a new frame is taken from the grabber, otherwise the last one is reused.
    // Either way the handle carries a reference of its own, which the caller must release.
    return patternA(camera, err, [&](Camera& c) { *frame = c.rawFrame(current != 0); });
}

int vm3dcam_camera_get_frame(vm3dcam_camera camera, int current, tev3d_frame* frame,
                             vm3dcam_error* err) {
    // Ownership is as for the raw frame. With current set, the grey image is decoded only if that
    // has not been done for the kept raw frame.
    return patternA(camera, err, [&](Camera& c) { *frame = c.frame(current != 0); });
}

int vm3dcam_camera_get_profile_length(vm3dcam_camera camera, vm3dcam_error* err) {
    // The length comes from the window last read, not from the peak finder: the height for an
    // RX71, the width for other models. A 1280 x 1024 window gives 1024 or 1280.
    return patternC(camera, err, [](Camera& c) { return c.profileLength(); });
}

int vm3dcam_camera_get_profile(vm3dcam_camera camera, float* buffer, int length, int current,
                               int peak, vm3dcam_error* err) {
    // With current 0 this takes a new frame before decoding. To get the width, quality or linescan
    // of the same frame, the calls that follow must pass a nonzero current.
    return patternA(camera, err,
                    [&](Camera& c) { c.profile(buffer, length, current != 0, peak); });
}

int vm3dcam_camera_get_width(vm3dcam_camera camera, float* buffer, int length, int current,
                             int peak, vm3dcam_error* err) {
    return patternA(camera, err, [&](Camera& c) { c.width(buffer, length, current != 0, peak); });
}

int vm3dcam_camera_get_quality(vm3dcam_camera camera, float* buffer, int length, int current,
                               int peak, vm3dcam_error* err) {
    return patternA(camera, err,
                    [&](Camera& c) { c.quality(buffer, length, current != 0, peak); });
}

int vm3dcam_camera_get_linescan(vm3dcam_camera camera, short* buffer, int length, int current,
                                int peak, vm3dcam_error* err) {
    return patternA(camera, err,
                    [&](Camera& c) { c.linescan(buffer, length, current != 0, peak); });
}

int vm3dcam_camera_get_property_s(vm3dcam_camera camera, const char* name, char* buffer,
                                  int size, vm3dcam_error* err) {
    // A file camera has no features, so the property functions fail for it with an exception from
    // the camera.
    return patternB(camera, err,
                    [&](Camera& c) { return c.getCameraPropertyS(name, buffer, size); });
}

int vm3dcam_camera_get_property_i(vm3dcam_camera camera, const char* name, int* value,
                                  vm3dcam_error* err) {
    return patternB(camera, err, [&](Camera& c) { return c.getCameraPropertyI(name, value); });
}

int vm3dcam_camera_get_property_f(vm3dcam_camera camera, const char* name, float* value,
                                  vm3dcam_error* err) {
    return patternB(camera, err, [&](Camera& c) { return c.getCameraPropertyF(name, value); });
}

int vm3dcam_camera_set_property_s(vm3dcam_camera camera, const char* name, const char* value,
                                  vm3dcam_error* err) {
    // Writing a feature that shapes the frame, such as Window.W, also synchronises the
    // configuration, whatever result the write gave. If that step throws, the call fails although
    // the write has already been made.
    return patternB(camera, err, [&](Camera& c) { return c.setCameraPropertyS(name, value); });
}

int vm3dcam_camera_set_property_i(vm3dcam_camera camera, const char* name, int value,
                                  vm3dcam_error* err) {
    return patternB(camera, err, [&](Camera& c) { return c.setCameraPropertyI(name, value); });
}

int vm3dcam_camera_set_property_f(vm3dcam_camera camera, const char* name, float value,
                                  vm3dcam_error* err) {
    return patternB(camera, err, [&](Camera& c) { return c.setCameraPropertyF(name, value); });
}

int vm3dcam_camera_show_window(vm3dcam_camera camera, GIGE_Win window, vm3dcam_error* err) {
    // Any number may arrive from C; it is checked as a number.
    int number = 0;
    std::memcpy(&number, &window, sizeof number);
    // The interface is checked before the window number, so a camera that is not GigE is refused
    // for any number.
    return patternA(camera, err, [&](Camera& c) { c.showWindow(number); });
}

int vm3dcam_camera_save_config_file(vm3dcam_camera camera, const char* file, vm3dcam_error* err) {
    // Limited to GigE cameras; a null file name is refused with an error of its own.
    return patternA(camera, err, [&](Camera& c) { c.saveConfigFile(file); });
}

int vm3dcam_camera_share(vm3dcam_camera camera, vm3dcam_error* err) {
    return patternC(camera, err, [](Camera& c) { return static_cast<int>(c.share()); });
}

int vm3dcam_camera_refcount(vm3dcam_camera camera, vm3dcam_error* err) {
    return patternC(camera, err, [](Camera& c) { return static_cast<int>(c.count()); });
}

int vm3dcam_camera_release(vm3dcam_camera camera, vm3dcam_error* err) {
    return patternC(camera, err, [](Camera& c) {
        // The count before the drop decides: 2 leaves the object alive and returns 1, while 1
        // deletes it and returns 0. The result is computed from this copy because the camera may
        // be gone by then.
        int before = c.drop();
        // The destructor closes a port the camera opened and swallows a failure to do so, so the
        // caller is not told of it.
        if (before == 1) delete &c;
        return before - 1;
    });
}

int vm3dcam_camera_check_validity(vm3dcam_camera camera, vm3dcam_error* err) {
    // The body has nothing to do, as the handle check in patternC is the whole test: 0 for a
    // camera, -1 otherwise.
    return patternC(camera, err, [](Camera&) { return 0; });
}

int vm3dcam_camera_lost_count(vm3dcam_camera camera, vm3dcam_error* err) {
    // A camera that is not GigE returns -1 with failed 0, while a missing grabber returns -1 with
    // failed 1; only the record tells them apart.
    return patternC(camera, err, [](Camera& c) { return c.lostCount(); });
}

int vm3dcam_get_num_ports(int* count, vm3dcam_error* err) {
    return withoutHandle(err, [&] { *count = vm3DCom::GetNumPorts(); });
}

int vm3dcam_open_port(int port, vm3dcam_error* err) {
    // Not needed before vm3dcam_camera_new_port, whose camera opens its port and closes it when
    // destroyed.
    return withoutHandle(err, [&] { vm3DCom::OpenPort(port); });
}

int vm3dcam_close_port(int port, vm3dcam_error* err) {
    return withoutHandle(err, [&] { vm3DCom::ClosePort(port); });
}

int vm3dcam_get_dll_version(void) { return 100; }

}  // extern "C"
