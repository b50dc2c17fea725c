// What the "gige.fgd" driver needs of a camera: its features and its frame
// stream. The simulator is one transport, a GigE Vision camera reached over
// the network the other, each chosen by its own parameter strings.
#ifndef ACQUIRE_GIGE_TRANSPORT_HPP
#define ACQUIRE_GIGE_TRANSPORT_HPP

#include <memory>
#include <string>

#include "tev3d_acquire.h"

namespace acquire::gige {

// Every operation reports failure by throwing acquire::Failure. Calls may
// come from several threads at once; a transport serialises them itself,
// and a wait must not hold back feature calls.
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

    // One line on the transport's own counters (packets missing, resent...),
    // or empty when it keeps none.
    virtual std::string statistics() { return {}; }
    // What the camera's description says of one feature, in the form of
    // FeatureInfo.hpp; empty when the transport knows no description.
    virtual std::string featureInfo(const std::string& name) {
        (void)name;
        return {};
    }
};

// The simulated camera, from ';'-separated settings (the parameter string
// without its "sim:").
std::unique_ptr<Transport> openSimulator(const std::string& settings);

// A dotted-quad IPv4 address, four decimal numbers 0 .. 255 without
// leading zeros: the only way a network camera is named.
bool isIpv4Address(const std::string& text);

// A GigE Vision camera: "ADDRESS{;Setting}" with the address first.
std::unique_ptr<Transport> openNetworkCamera(const std::string& parameters);

// Whether the file at path is a configuration saved from a network camera
// (its first setting is GigE.Address=...); false also when unreadable.
bool isNetworkConfiguration(const std::string& path);
// A network camera from "config=PATH{;Setting}": the file's address and
// features, then the further settings.
std::unique_ptr<Transport> openNetworkConfiguration(const std::string& parameters);

}  // namespace acquire::gige

#endif
