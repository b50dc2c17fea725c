// What the "gige.fgd" driver needs of a camera: its features and its frame
// stream. The simulator is one transport; a real GigE Vision transport will
// sit beside it, chosen by its own parameter strings.
#ifndef ACQUIRE_GIGE_TRANSPORT_HPP
#define ACQUIRE_GIGE_TRANSPORT_HPP

#include <memory>
#include <string>

#include "tev3d_acquire.h"

namespace acquire::gige {

// Every operation reports failure by throwing acquire::Failure.
class Transport {
public:
    virtual ~Transport() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    // The next frame with one reference for the caller, or null when none
    // arrives within timeoutMs (after timeoutMs also when not acquiring).
    virtual tev3d_frame nextFrame(int timeoutMs) = 0;
    virtual int lostFrames() = 0;

    virtual std::string getString(const std::string& name) = 0;
    virtual int getInt(const std::string& name) = 0;
    virtual float getFloat(const std::string& name) = 0;
    virtual void setString(const std::string& name, const std::string& value) = 0;
    virtual void setInt(const std::string& name, int value) = 0;
    virtual void setFloat(const std::string& name, float value) = 0;

    // Writes the features that a parameter string can set, one Name=Value
    // a line, so that "config=PATH" opens the same camera again.
    virtual void saveConfiguration(const std::string& path) = 0;
    // ';'-separated Feature=Value writes, in order; stops at the first
    // refused one.
    virtual void reconfigure(const std::string& settings) = 0;
};

// The simulated camera, from ';'-separated settings (the parameter string
// without its "sim:").
std::unique_ptr<Transport> openSimulator(const std::string& settings);

}  // namespace acquire::gige

#endif
