// Driver registry and the frame-grabber functions of the C interface.
#include <map>
#include <mutex>

#include "Object.hpp"

namespace acquire {

namespace {

// The mutex guards the map. registerDriver and findDriver each hold it for their whole lookup or
// change, so a driver may register while another thread opens a grabber.
struct Registry {
    std::mutex mutex;
    std::map<std::string, DriverFactory> factories;
};

// Function-local, so drivers may register from static initialisers of any
// source file whatever the initialisation order.
Registry& registry() {
    static Registry instance;
    return instance;
}

// Returns the factory by value, or null when nothing matches. The lock is gone by the time the
// caller runs the factory, so a slow driver does not hold up other lookups. The full description
// is tried first and wins over its bare file name.
DriverFactory findDriver(const std::string& description) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.factories.find(description);
    if (it == r.factories.end()) {
        // A description file given with a folder is chosen by its file name.
        auto slash = description.find_last_of('/');
        // For example, "cams/left.cfg" is looked up again as "left.cfg". A description without a
        // slash has had its only chance above.
        if (slash != std::string::npos) it = r.factories.find(description.substr(slash + 1));
    }
    return it == r.factories.end() ? nullptr : it->second;
}

// A driver's own Failure already says what failed; any other exception is
// given the name of what was asked for.
template <typename Query>
auto asked(const GrabberObject& grabber, const char* what, Query&& query) -> decltype(query()) {
    try {
        return query();
    } catch (const Failure&) {
        // Must stay ahead of the general handlers: the last one would catch a Failure too and
        // replace its code with TEV3D_ERR_GENERAL.
        throw;
    } catch (const std::bad_alloc&) {
        // Passed on unchanged so that guarded can report TEV3D_ERR_NO_MEMORY; as a std::exception
        // it would otherwise end in the next handler.
        throw;
    } catch (const std::exception& e) {
        raise(TEV3D_ERR_GENERAL, "%s of \"%s\": %s", what, grabber.description.c_str(), e.what());
    } catch (...) {
        raise(TEV3D_ERR_GENERAL, "%s of \"%s\": unknown error", what, grabber.description.c_str());
    }
}

}  // namespace

// A second registration under the same name replaces the first. The result is the constant true,
// so a call can initialise a static variable.
bool registerDriver(const std::string& descriptionFile, DriverFactory factory) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.factories[descriptionFile] = factory;
    return true;
}

}  // namespace acquire

using namespace acquire;

extern "C" {

ACQUIRE_API int tev3d_frame_grabber_new_from_file(const char* description_file,
                                                  const char* parameters,
                                                  tev3d_frame_grabber* out, tev3d_error* err) {
    int result;
    // Asked before the arguments are looked at, so an injected result comes back even for null
    // arguments, and *out is then left as it was. result is read only when injected returned true.
    if (injected("tev3d_frame_grabber_new_from_file", err, result)) return result;
    return guardedInt(err, [&] {
        // Cleared before the first check, so that a failure in any later step leaves the caller
        // with a null handle and not an old one.
        if (out) *out = nullptr;
        if (!description_file) raise(TEV3D_ERR_GENERAL, "Null argument: description file");
        if (!parameters) raise(TEV3D_ERR_GENERAL, "Null argument: parameters");
        if (!out) raise(TEV3D_ERR_GENERAL, "Null argument: out");
        DriverFactory factory = findDriver(description_file);
        if (!factory)
            raise(TEV3D_ERR_GENERAL, "Unknown frame-grabber description file \"%s\"",
                  description_file);
        // The unique_ptr owns the driver until the GrabberObject takes it over; if creating that
        // object throws, the driver is still destroyed.
        std::unique_ptr<Driver> driver = factory(parameters);
        if (!driver)
            raise(TEV3D_ERR_GENERAL, "The driver of \"%s\" could not be opened", description_file);
        *out = handleOf(new GrabberObject(description_file, std::move(driver)));
        return 0;
    });
}

ACQUIRE_API int tev3d_frame_grabber_grab(tev3d_frame_grabber grabber, tev3d_error* err) {
    int result;
    if (injected("tev3d_frame_grabber_grab", err, result)) return result;
    return guardedInt(err, [&] {
        // grabberOf throws on a bad handle before the driver is touched. The driver pointer needs
        // no test, because opening a grabber refuses a null one.
        grabberOf(grabber).driver->grab();
        return 0;
    });
}

ACQUIRE_API int tev3d_frame_grabber_freeze(tev3d_frame_grabber grabber, tev3d_error* err) {
    int result;
    if (injected("tev3d_frame_grabber_freeze", err, result)) return result;
    return guardedInt(err, [&] {
        grabberOf(grabber).driver->freeze();
        return 0;
    });
}

ACQUIRE_API int tev3d_frame_grabber_wait(tev3d_frame_grabber grabber, int timeout,
                                         tev3d_error* err) {
    int result;
    if (injected("tev3d_frame_grabber_wait", err, result)) return result;
    return guardedInt(err, [&] {
        // The driver reports a time-out as false, not as an exception; it is turned into a Failure
        // here so that the caller gets a code of its own for it.
        if (!grabberOf(grabber).driver->wait(timeout))
            raise(TEV3D_ERR_TIMEOUT, "Time-out: no frame within %d ms", timeout);
        return 0;
    });
}

ACQUIRE_API int tev3d_frame_grabber_get_frame(tev3d_frame_grabber grabber, tev3d_frame* out,
                                              tev3d_error* err) {
    int result;
    if (injected("tev3d_frame_grabber_get_frame", err, result)) return result;
    return guardedInt(err, [&] {
        // Done ahead of the handle check, so a bad grabber handle also leaves *out null.
        if (out) *out = nullptr;
        GrabberObject& g = grabberOf(grabber);
        if (!out) raise(TEV3D_ERR_GENERAL, "Null argument: out");
        tev3d_frame frame = g.driver->presentFrame();
        // The driver's reference goes to the caller; anything but a frame
        // would only fail later and further from its cause.
        frameOf(frame);
        *out = frame;
        return 0;
    });
}

ACQUIRE_API int tev3d_frame_grabber_get_lost_frames_counter(tev3d_frame_grabber grabber,
                                                            tev3d_error* err) {
    int result;
    if (injected("tev3d_frame_grabber_get_lost_frames_counter", err, result)) return result;
    // The count itself is the return value, sharing the int with the negative error codes.
    return guardedInt(err, [&] { return grabberOf(grabber).driver->lostFrames(); });
}

ACQUIRE_API int tev3d_frame_grabber_reconfig(tev3d_frame_grabber grabber,
                                             const char* configuration, tev3d_error* err) {
    int result;
    if (injected("tev3d_frame_grabber_reconfig", err, result)) return result;
    return guardedInt(err, [&] {
        GrabberObject& g = grabberOf(grabber);
        if (!configuration) raise(TEV3D_ERR_GENERAL, "Null argument: configuration");
        g.driver->reconfig(configuration);
        return 0;
    });
}

ACQUIRE_API void* tev3d_frame_grabber_get_driver_data(tev3d_frame_grabber grabber,
                                                      tev3d_error* err) {
    int result;
    // A pointer result has no room for a code, so an injected failure shows only in err.
    if (injected("tev3d_frame_grabber_get_driver_data", err, result)) return nullptr;
    return guarded(
        err,
        [&] {
            GrabberObject& g = grabberOf(grabber);
            // A null pointer from the driver is passed on as a success; err is what tells it from
            // a failed call.
            return asked(g, "Driver data", [&] { return g.driver->driverData(); });
        },
        [](int) -> void* { return nullptr; });
}

ACQUIRE_API tev3d_function_pointer tev3d_frame_grabber_get_function_pointer(
    tev3d_frame_grabber grabber, const char* name, tev3d_error* err) {
    int result;
    if (injected("tev3d_frame_grabber_get_function_pointer", err, result)) return nullptr;
    return guarded(
        err,
        [&] {
            GrabberObject& g = grabberOf(grabber);
            if (!name) raise(TEV3D_ERR_GENERAL, "Null argument: function name");
            // Held in a named string because asked receives a bare pointer into it. A failing
            // lookup of "Start" then reads: Function "Start" of "left.cfg": and the driver's text.
            const std::string what = "Function \"" + std::string(name) + "\"";
            tev3d_function_pointer function =
                asked(g, what.c_str(), [&] { return g.driver->function(name); });
            // Callers call what they get without testing it.
            if (!function)
                raise(TEV3D_ERR_GENERAL, "Function \"%s\" is not available from \"%s\"", name,
                      g.description.c_str());
            return function;
        },
        [](int) -> tev3d_function_pointer { return nullptr; });
}

ACQUIRE_API int tev3d_frame_grabber_release(tev3d_frame_grabber grabber) {
    int result;
    if (injected("tev3d_frame_grabber_release", nullptr, result)) return result;
    // Returns the references left, 0 when this call destroyed the grabber. There is no error
    // record to fill, so a bad handle shows only as the negative code returned.
    return guardedInt(nullptr, [&] { return dropReference(grabberOf(grabber)); });
}

}  // extern "C"
