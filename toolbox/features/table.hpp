// Features the kit knows by name and type, for listing them and for reading
// a feature whose type the user did not give.
#ifndef VM3D_FEATURES_TABLE_HPP
#define VM3D_FEATURES_TABLE_HPP

#include <string>
#include <vector>

#include "camera/camera.hpp"
#include "features/names.hpp"

namespace vm3d {

struct KnownFeature {
    const char* name;
    ValueType type;
};

const std::vector<KnownFeature>& knownFeatures();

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
