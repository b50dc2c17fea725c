/*
 * Keeps count of the living handle objects, turns C handles back into typed objects and writes the
 * error records. A handle of the wrong type makes checked raise a Failure, which guarded in the
 * header catches and hands to fail; after a normal return it calls succeed instead.
 */
#include "Object.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace acquire {

namespace {
std::atomic<int> live{0};
}

Object::Object(Kind kind_) noexcept : kind(kind_) { live.fetch_add(1, std::memory_order_relaxed); }
Object::~Object() { live.fetch_sub(1, std::memory_order_relaxed); }
FrameObject::~FrameObject() = default;
GrabberObject::~GrabberObject() = default;
ProfileObject::~ProfileObject() = default;

int liveObjects() noexcept { return live.load(std::memory_order_relaxed); }

void raise(int code, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    // Longer text is cut to 511 characters and still terminated.
    if (std::vsnprintf(text, sizeof text, format, args) < 0) text[0] = '\0';
    va_end(args);
    throw Failure{code, text};
}

namespace {
template <typename T>
T& checked(const void* handle, int code, const char* what) {
    auto* base = static_cast<tev3d::RefCount*>(const_cast<void*>(handle));
    // The cast below is valid only after this test of the exact type.
    if (!tev3d::is_exactly<T>(base)) raise(code, "%s", what);
    return *static_cast<T*>(base);
}
}  // namespace

FrameObject& frameOf(tev3d_frame handle) {
    return checked<FrameObject>(handle, TEV3D_ERR_NOT_A_FRAME, "Not a Frame");
}
GrabberObject& grabberOf(tev3d_frame_grabber handle) {
    return checked<GrabberObject>(handle, TEV3D_ERR_NOT_A_GRABBER, "Not a Frame Grabber");
}
ProfileObject& profileOf(tev3d_profile handle) {
    return checked<ProfileObject>(handle, TEV3D_ERR_NOT_A_PROFILE, "Not a Profile");
}

int dropReference(Object& object) noexcept {
    // drop gives the count before the change, so 1 means this was the last reference: the object
    // is deleted and 0 returned.
    int before = object.drop();
    if (before == 1) delete &object;
    return before - 1;
}

void succeed(tev3d_error* err) noexcept {
    if (err) {
        err->code = 0;
        err->message[0] = '\0';
    }
}

int fail(tev3d_error* err, int code, const char* message) noexcept {
    if (err) {
        err->code = code;
        // strncpy pads with NULs: callers copy records whole, and nothing of
        // ours may travel behind the text.
        std::strncpy(err->message, message ? message : "", sizeof err->message - 1);
        err->message[sizeof err->message - 1] = '\0';
    }
    // Handing the code back lets guarded pass it straight to onFailure.
    return code;
}

}  // namespace acquire
