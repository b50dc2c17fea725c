// C interface of libvm3dcal: argument checks, one C++ operation per call,
// and the translation of its exceptions into the caller's record.
#include "vm3dcal.h"

#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

#include "Calibration.hpp"
#include "CalibrationFile.hpp"
#include "Error.hpp"
#include "Fit.hpp"

// The object behind the C handle. Its address is both the handle's value and its key in the
// registry, so it must not move between publish and release.
struct vm3dcal_calibration_object {
    vm3dcal::Calibration calibration;
};

namespace {

using vm3dcal::Error;

// Live handles: a handle is accepted only if this library made it and has
// not released it, so a stale or foreign pointer is refused, never read.
struct Registry {
    // Guards the set alone: calls hold it for one lookup, insertion or erasure, and do their work
    // on the calibration after letting go.
    std::mutex mutex;
    std::unordered_set<const vm3dcal_calibration_object*> live;
};

// The first call creates the registry. Initialisation of a local static is thread-safe, so
// concurrent first calls end up with the same one.
Registry& registry() {
    static Registry* instance = new Registry;  // outlives every static destructor
    return *instance;
}

// Clears the whole record, then copies at most sizeof message - 1 characters, so the last byte
// stays zero and a longer message is cut but still terminated. With a null err the caller gets the
// status code alone.
void fill(vm3dcal_error* err, int code, const char* message) {
    if (!err) return;
    std::memset(err, 0, sizeof *err);
    err->code = code;
    std::strncpy(err->message, message, sizeof err->message - 1);
}

// Runs f and turns what it throws into a status code and the record.
template <typename F>
int guarded(vm3dcal_error* err, F&& f) noexcept {
    try {
        f();
        // Success overwrites the record too, so one that is reused after a failed call does not
        // keep the old code and message.
        fill(err, VM3DCAL_OK, "");
        return VM3DCAL_OK;
    } catch (const Error& e) {
        fill(err, e.code(), e.what());
        return e.code();
    } catch (const std::bad_alloc&) {
        // Has to come before the std::exception handler: bad_alloc derives from it and would
        // otherwise be reported as VM3DCAL_ERR_GENERAL. The message is a literal, so reporting the
        // shortage allocates nothing.
        fill(err, VM3DCAL_ERR_NO_MEMORY, "Out of memory");
        return VM3DCAL_ERR_NO_MEMORY;
    } catch (const std::exception& e) {
        fill(err, VM3DCAL_ERR_GENERAL, e.what());
        return VM3DCAL_ERR_GENERAL;
    } catch (...) {
        fill(err, VM3DCAL_ERR_GENERAL, "Unknown error");
        return VM3DCAL_ERR_GENERAL;
    }
}

// Looks the pointer up by address and dereferences it only once it is found. The lock ends with
// the lookup, so the returned reference is good only until the handle is released.
vm3dcal::Calibration& checked(vm3dcal_calibration handle) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!handle || !r.live.count(handle))
        throw Error(VM3DCAL_ERR_NOT_A_CALIBRATION, "Not a calibration (a null, released or foreign handle)");
    return handle->calibration;
}

// what completes the message: "heights" gives "No heights (a null pointer)".
void require(const void* pointer, const char* what) {
    if (!pointer) vm3dcal::fail(VM3DCAL_ERR_ARGUMENT, "No %s (a null pointer)", what);
}

// Hands a new calibration out under a handle of its own.
void publish(std::unique_ptr<vm3dcal::Calibration> made, vm3dcal_calibration* out) {
    // made must not be null, as its content is moved into the new object. Until release() below,
    // the unique_ptr owns that object, so a throw from prepare or insert frees it and leaves *out
    // untouched.
    auto object = std::make_unique<vm3dcal_calibration_object>();
    object->calibration = std::move(*made);
    // Comes before the insertion, so no handle ever leads to a calibration that has not been
    // prepared.
    object->calibration.prepare();
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.live.insert(object.get());
    *out = object.release();
}

}  // namespace

extern "C" {

VM3DCAL_API int vm3dcal_calibration_fit(double pitch, double depth, int poses, const double* heights,
                                        const float* const* positions, int points,
                                        const vm3dcal_window* window, vm3dcal_calibration* calibration,
                                        vm3dcal_error* err) {
    return guarded(err, [&] {
        // Checked before the fit, so a missing output place costs no computation.
        require(calibration, "place for the calibration");
        if (poses < 0) vm3dcal::fail(VM3DCAL_ERR_ARGUMENT, "A negative number of poses (%d)", poses);
        // With 0 poses both arrays may be null; the empty list still goes to fit, which decides
        // what to make of it.
        if (poses > 0) {
            require(heights, "heights");
            require(positions, "positions");
        }
        std::vector<vm3dcal::Pose> list;
        for (int k = 0; k < poses; ++k) list.push_back(vm3dcal::Pose{heights[k], positions[k]});
        vm3dcal::Window w;
        if (window) {
            w = vm3dcal::Window::from(*window);
        } else {
            // Without a window the profile counts as the full sensor width: 1280 points give width
            // 1280 and sensorWidth 1280, while the other fields keep their defaults.
            w.width = points;
            w.sensorWidth = points;
        }
        publish(vm3dcal::fit(pitch, depth, list, points, w), calibration);
    });
}

VM3DCAL_API int vm3dcal_calibration_load(const char* path, vm3dcal_calibration* calibration,
                                         vm3dcal_error* err) {
    return guarded(err, [&] {
        require(path, "file name");
        require(calibration, "place for the calibration");
        publish(vm3dcal::load(path), calibration);
    });
}

VM3DCAL_API int vm3dcal_calibration_parse(const char* text, size_t size, vm3dcal_calibration* calibration,
                                          vm3dcal_error* err) {
    return guarded(err, [&] {
        // A null text is accepted only together with size 0; the call below then substitutes an
        // empty string, so fromText is not handed a null pointer.
        if (size > 0) require(text, "text");
        require(calibration, "place for the calibration");
        publish(vm3dcal::fromText(text ? text : "", size, ""), calibration);
    });
}

VM3DCAL_API int vm3dcal_calibration_save(vm3dcal_calibration calibration, const char* path,
                                         vm3dcal_error* err) {
    return guarded(err, [&] {
        // The handle is checked before the path, so when both are bad the caller sees the handle's
        // error.
        const vm3dcal::Calibration& c = checked(calibration);
        require(path, "file name");
        vm3dcal::save(c, path);
    });
}

VM3DCAL_API int vm3dcal_calibration_release(vm3dcal_calibration calibration, vm3dcal_error* err) {
    return guarded(err, [&] {
        // Releasing null succeeds and does nothing, unlike the other calls that take a handle,
        // where checked refuses null.
        if (!calibration) return;
        {
            Registry& r = registry();
            std::lock_guard<std::mutex> lock(r.mutex);
            // erase returns the number of elements removed, 0 or 1. If two threads release the
            // same handle at once, only the one that gets 1 goes on to the delete; the other gets
            // an error.
            if (!r.live.erase(calibration))
                throw Error(VM3DCAL_ERR_NOT_A_CALIBRATION, "Not a calibration (a released or foreign handle)");
        }
        // Runs after the lock's scope has closed, so freeing a calibration does not hold up calls
        // on other handles.
        delete calibration;
    });
}

VM3DCAL_API int vm3dcal_calibration_map(vm3dcal_calibration calibration, size_t n, const float* points,
                                        const float* positions, float* x, float* z, vm3dcal_error* err) {
    return guarded(err, [&] {
        const vm3dcal::Calibration& c = checked(calibration);
        // An empty batch succeeds with null arrays, but only after the handle has been checked, so
        // a released handle is reported even for n = 0.
        if (n == 0) return;
        require(points, "profile points");
        require(positions, "positions");
        require(x, "array for X");
        require(z, "array for Z");
        vm3dcal::mapPoints(c.kernel(), n, points, 0.0f, positions, x, z);
    });
}

VM3DCAL_API int vm3dcal_calibration_map_profile(vm3dcal_calibration calibration, int first_point, size_t n,
                                                const float* positions, float* x, float* z,
                                                vm3dcal_error* err) {
    return guarded(err, [&] {
        const vm3dcal::Calibration& c = checked(calibration);
        if (n == 0) return;
        require(positions, "positions");
        require(x, "array for X");
        require(z, "array for Z");
        // Null points make mapPoints count up from first_point: with first_point 100, positions[0]
        // belongs to point 100 and positions[1] to point 101.
        vm3dcal::mapPoints(c.kernel(), n, nullptr, static_cast<float>(first_point), positions, x, z);
    });
}

VM3DCAL_API int vm3dcal_calibration_set_window(vm3dcal_calibration calibration, const vm3dcal_window* window,
                                               vm3dcal_error* err) {
    return guarded(err, [&] {
        vm3dcal::Calibration& c = checked(calibration);
        require(window, "window");
        // The window is converted before applyWindow is entered, so a throw from the conversion
        // leaves the calibration as it was.
        c.applyWindow(vm3dcal::Window::from(*window));
    });
}

VM3DCAL_API int vm3dcal_calibration_get_report(vm3dcal_calibration calibration, vm3dcal_report* report,
                                               vm3dcal_error* err) {
    return guarded(err, [&] {
        const vm3dcal::Calibration& c = checked(calibration);
        require(report, "report");
        *report = c.report();
    });
}

VM3DCAL_API int vm3dcal_calibration_get_features(vm3dcal_calibration calibration, vm3dcal_feature* features,
                                                 int capacity, int* count, vm3dcal_error* err) {
    return guarded(err, [&] {
        const vm3dcal::Calibration& c = checked(calibration);
        require(count, "place for the count");
        if (capacity < 0) vm3dcal::fail(VM3DCAL_ERR_ARGUMENT, "A negative capacity (%d)", capacity);
        if (capacity > 0) require(features, "array for the features");
        // Copies what fits, while the count reports what exists: with 12 features and capacity 5,
        // five are copied and count becomes 12. Capacity 0 with null features therefore asks for
        // the size alone.
        const size_t copied = std::min(c.features.size(), static_cast<size_t>(capacity));
        if (copied > 0) std::memcpy(features, c.features.data(), copied * sizeof *features);
        *count = static_cast<int>(c.features.size());
    });
}

}  // extern "C"
