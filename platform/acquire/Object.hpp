// Objects behind the handles of libacquire and the helpers every C function
// of the library shares. Internal: never installed.
#ifndef ACQUIRE_OBJECT_HPP
#define ACQUIRE_OBJECT_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "driver.h"
#include "tev3d/RefCount.hpp"
#include "tev3d/TypeName.hpp"
#include "tev3d_acquire.h"

namespace acquire {

enum class Kind { Frame, Grabber, Profile };

// Common base of every handle object. Handles point at the RefCount base,
// which is also what other libraries' handle objects derive from, so a
// foreign handle is recognised by its exact type name instead of crashing.
class Object : public tev3d::RefCount {
public:
    explicit Object(Kind kind) noexcept;
    ~Object() override;
    const Kind kind;
};

// Frames, grabbers and profiles alive in the process.
int liveObjects() noexcept;

struct Plane {
    int dataType = TEV3D_DATA_TYPE_8BIT;
    // Shared between a frame and its sub-frame views, so a view keeps the
    // pixels alive after its parent is gone.
    std::shared_ptr<char> memory;
    char* base = nullptr;
    // At least max(width, height) entries: exactly that many for a frame of
    // its own; a sub-frame whose corner lies on the diagonal shares the rest
    // of its parent's table.
    std::shared_ptr<tev3d_frame_vpa_entry[]> table;
};

class FrameObject final : public Object {
public:
    FrameObject(int width_, int height_) noexcept
        : Object(Kind::Frame), width(width_), height(height_) {}
    ~FrameObject() override;
    const int width;
    const int height;
    std::vector<Plane> planes;
};

class GrabberObject final : public Object {
public:
    GrabberObject(std::string description_, std::unique_ptr<Driver> driver_) noexcept
        : Object(Kind::Grabber), description(std::move(description_)), driver(std::move(driver_)) {}
    ~GrabberObject() override;
    const std::string description;
    std::unique_ptr<Driver> driver;
};

class ProfileObject final : public Object {
public:
    ProfileObject(float* data_, int length_) noexcept
        : Object(Kind::Profile), data(data_), length(length_) {}
    ~ProfileObject() override;
    float* const data;
    const int length;
};

// Limits that keep every plane addressable through 32-bit VPA offsets and
// every size computation inside size_t on 32-bit hosts.
constexpr int kMaxSide = 1 << 24;
constexpr int kMaxPlanes = 64;
constexpr uint64_t kMaxPlaneBytes = 0x7fffffffu;

// Throws Failure with a printf-formatted message.
[[noreturn]] void raise(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));

inline int bytesPerPixel(int dataType) noexcept {
    // Readers take every word but 16 as one byte per pixel, invalid planes too.
    return dataType == TEV3D_DATA_TYPE_16BIT ? 2 : 1;
}

// Checked handle access: throws Failure -3, -4, -5 for a null handle or an
// object of any other type.
FrameObject& frameOf(tev3d_frame handle);
GrabberObject& grabberOf(tev3d_frame_grabber handle);
ProfileObject& profileOf(tev3d_profile handle);

inline tev3d_frame handleOf(FrameObject* frame) noexcept {
    return reinterpret_cast<tev3d_frame>(static_cast<tev3d::RefCount*>(frame));
}
inline tev3d_frame_grabber handleOf(GrabberObject* grabber) noexcept {
    return reinterpret_cast<tev3d_frame_grabber>(static_cast<tev3d::RefCount*>(grabber));
}
inline tev3d_profile handleOf(ProfileObject* profile) noexcept {
    return reinterpret_cast<tev3d_profile>(static_cast<tev3d::RefCount*>(profile));
}

// Drops one reference; returns the count after the change and deletes the
// object on the last one.
int dropReference(Object& object) noexcept;

// A zeroed frame with natural layout. Throws Failure on bad arguments.
std::unique_ptr<FrameObject> newZeroedFrame(int width, int height, int planes, int dataType);

// Failure injection (Injection.cpp): true when a pending injected result for
// the function was applied to err; result is then what the call returns.
// Every public call asks, so the common answer (nothing pending) is one load.
extern std::atomic<int> pendingInjections;
bool injectedSlow(const char* function, tev3d_error* err, int& result);
inline bool injected(const char* function, tev3d_error* err, int& result) {
    if (pendingInjections.load(std::memory_order_acquire) == 0) return false;
    return injectedSlow(function, err, result);
}
// The requests behind acqtest_fail_next and acqtest_reset.
void injectNext(const char* function, int code, const char* message, int messageLength,
                int skip);
void resetInjections();

// Error record writers.
void succeed(tev3d_error* err) noexcept;
int fail(tev3d_error* err, int code, const char* message) noexcept;

// Runs body and turns every exception into code and message. R is int or a
// pointer; onFailure gives the result for a failed call from its code.
template <typename Body, typename OnFailure>
auto guarded(tev3d_error* err, Body&& body, OnFailure&& onFailure) noexcept -> decltype(body()) {
    try {
        auto result = body();
        succeed(err);
        return result;
    } catch (const Failure& failure) {
        return onFailure(fail(err, failure.code < 0 ? failure.code : TEV3D_ERR_GENERAL,
                              failure.message.c_str()));
    } catch (const std::bad_alloc&) {
        return onFailure(fail(err, TEV3D_ERR_NO_MEMORY, "Out of memory"));
    } catch (const std::exception& e) {
        return onFailure(fail(err, TEV3D_ERR_GENERAL, e.what()));
    } catch (...) {
        return onFailure(fail(err, TEV3D_ERR_GENERAL, "Unknown error"));
    }
}

// The common case: an int result, the negative code on failure.
template <typename Body>
int guardedInt(tev3d_error* err, Body&& body) noexcept {
    return guarded(err, body, [](int code) { return code; });
}

}  // namespace acquire

#endif
