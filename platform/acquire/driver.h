// Driver interface of the acquisition stand-in: one driver per grabber, chosen
// by the description file name. The recording player ("file.fgd") and the
// simulated GigE camera ("gige.fgd") sit behind it, as a real transport will.
// Drivers make frames through the public frame functions, or over memory of
// their own through newFrameOver.
#ifndef ACQUIRE_DRIVER_H
#define ACQUIRE_DRIVER_H

#include <cstddef>
#include <memory>
#include <string>

#include "tev3d_acquire.h"

namespace acquire {

// Thrown by drivers; the grabber function reports code and message (a code
// >= 0 is reported as -1). Any other exception is reported too: std::bad_alloc
// as -2, the rest as -1 with what() or "Unknown error".
struct Failure {
    int code;
    std::string message;
};

class Driver {
public:
    virtual ~Driver() = default;
    virtual void grab() = 0;
    virtual void freeze() = 0;
    // Waits up to timeoutMs for the next frame and makes it the present frame.
    // Returns false on time-out (also when not acquiring, after timeoutMs).
    virtual bool wait(int timeoutMs) = 0;
    // The present frame with one new reference; throws Failure when none.
    virtual tev3d_frame presentFrame() = 0;
    virtual int lostFrames() = 0;
    virtual void reconfig(const std::string& configuration) = 0;
    // Opaque first argument of the looked-up functions; throws Failure when
    // the driver has none.
    virtual void* driverData() = 0;
    // A function by name; throws Failure naming it when unknown. A null result
    // is reported to the caller as a failure naming the function.
    virtual tev3d_function_pointer function(const std::string& name) = 0;
};

// A frame of one plane over pixels a driver owns, with one reference:
// pixel (x, y) at base + y * stride + x * (1 or 2 bytes by the data type).
// `owner` keeps the pixels alive and is released with the frame's last
// view, sub-frames included, on whichever thread releases it. Throws
// Failure on bad arguments, std::bad_alloc when out of memory; owner is
// released then too.
tev3d_frame newFrameOver(int width, int height, int dataType, char* base, size_t stride,
                         std::shared_ptr<void> owner);

using DriverFactory = std::unique_ptr<Driver> (*)(const std::string& parameters);

// Registers a driver for a description file name; call from a static
// initialiser of the driver's source file. Returns true. A later registration
// of the same name replaces the earlier one. A description file given with a
// folder ("/etc/x/file.fgd") is looked up by its file name. A factory reports
// failure by throwing (as above); a null result is reported as a failure.
bool registerDriver(const std::string& descriptionFile, DriverFactory factory);

}  // namespace acquire

#endif
