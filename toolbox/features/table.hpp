// Features the kit knows by name and type, for listing them and for reading
// a feature whose type the user did not give.
#ifndef VM3D_FEATURES_TABLE_HPP
#define VM3D_FEATURES_TABLE_HPP

#include <string>
#include <utility>
#include <vector>

#include "camera/camera.hpp"
#include "features/names.hpp"

namespace vm3d {

struct KnownFeature {
    const char* name;
    ValueType type;
    const char* category = "";  // "Window", "Peak detector", ...
    const char* unit = "";      // "px", "us", "frames/s"; empty for plain numbers
};

const std::vector<KnownFeature>& knownFeatures();
const KnownFeature* findKnownFeature(const std::string& name);

// What values a feature takes: minimum, maximum, increment, unit and
// entries as the camera's description gives them (GigE Vision cameras, the
// simulated camera), read from the camera now, so that ranges that follow
// other features (the window's) are the present ones. The kit's names of
// enumerated values, which hold for every camera of a model, stand where
// the description names none; the kit's unit where it gives none.
struct FeatureLimits {
    bool ranged = false;
    double minimum = 0, maximum = 0;
    double increment = 0;  // 0: any value in the range (floats)
    std::vector<std::pair<long, std::string>> choices;  // value and its name, by value
    std::string unit;
};
FeatureLimits featureLimits(Camera& camera, const std::string& name);
// The limits in the driver's answer to "GigE.FeatureInfo.NAME"
// (type=...;min=...;max=...;inc=...;unit=...;choices=V:NAME,...;more=1,
// texts percent-encoded). What does not read as such is left out; so are
// entries when the list is incomplete. Texts come out as printable UTF-8.
FeatureLimits parseFeatureInfo(const std::string& text);
// Empty when `value` is one the limits allow, else why not, naming the
// feature and the value as given.
std::string checkLimits(const FeatureLimits& limits, const std::string& name, double value, const std::string& given);

// The feature's value as text. Auto uses the known type, else tries integer,
// number and text in that order and reports the first that reads.
std::string readFeature(Camera& camera, const FeatureName& feature, ValueType* typeRead = nullptr);
// Writes with the assignment's type, or the known type of the feature when
// the user gave none and the value fits it.
void writeFeature(Camera& camera, const FeatureAssignment& assignment);
ValueType typeWritten(const FeatureAssignment& assignment);
std::string formatFloat(float value);

}  // namespace vm3d

#endif
