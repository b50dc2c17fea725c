#include "features/table.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/errors.hpp"
#include "base/numbers.hpp"

namespace vm3d {

const std::vector<KnownFeature>& knownFeatures() {
    static const std::vector<KnownFeature> features = {
        {"CameraName", ValueType::String},
        {"SensorWidth", ValueType::Int},
        {"SensorHeight", ValueType::Int},
        {"Window.X", ValueType::Int},
        {"Window.Y", ValueType::Int},
        {"Window.W", ValueType::Int},
        {"Window.H", ValueType::Int},
        {"Window.Max", ValueType::Int},
        {"PeakDetector.Mode", ValueType::Int},
        {"PeakDetector.NrOfPeaks", ValueType::Int},
        {"PeakDetector.DataFormat3D", ValueType::Int},
        {"DataResolution", ValueType::Int},
        {"EnStatusLine", ValueType::Int},
        {"ExposureTime", ValueType::Float},
        {"AcquisitionFrameRate", ValueType::Float},
    };
    return features;
}

std::string formatFloat(float value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    return text;
}

namespace {

std::string readAs(Camera& camera, const std::string& name, ValueType type) {
    switch (type) {
        case ValueType::Int: return std::to_string(camera.getInt(name));
        case ValueType::Float: return formatFloat(camera.getFloat(name));
        default: return camera.getString(name);
    }
}

}  // namespace

std::string readFeature(Camera& camera, const FeatureName& feature, ValueType* typeRead) {
    ValueType type = feature.type;
    if (type == ValueType::Auto)
        for (const auto& known : knownFeatures())
            if (feature.name == known.name) type = known.type;
    if (type != ValueType::Auto) {
        if (typeRead) *typeRead = type;
        return readAs(camera, feature.name, type);
    }
    // Unknown feature: the first type the camera accepts wins; if none does,
    // the last failure (as text) is what the user sees.
    for (ValueType attempt : {ValueType::Int, ValueType::Float, ValueType::String}) {
        try {
            std::string value = readAs(camera, feature.name, attempt);
            if (typeRead) *typeRead = attempt;
            return value;
        } catch (const KitError&) {
            if (attempt == ValueType::String) throw;
        }
    }
    return {};
}

namespace {

// A feature the table knows keeps its type when the user gave none and the
// value reads as that type ("ExposureTime=500" is a float feature).
ValueType typeToWrite(const FeatureAssignment& assignment) {
    if (assignment.explicitType) return assignment.type;
    for (const auto& known : knownFeatures()) {
        if (assignment.name != known.name || known.type == assignment.type) continue;
        if (known.type == ValueType::String) return known.type;
        if (known.type == ValueType::Float && assignment.type == ValueType::Int) return known.type;
    }
    return assignment.type;
}

}  // namespace

ValueType typeWritten(const FeatureAssignment& assignment) { return typeToWrite(assignment); }

void writeFeature(Camera& camera, const FeatureAssignment& assignment) {
    switch (typeToWrite(assignment)) {
        case ValueType::Int:
            camera.setInt(assignment.name, static_cast<int>(std::strtol(assignment.value.c_str(), nullptr, integerBase(assignment.value))));
            break;
        case ValueType::Float:
            camera.setFloat(assignment.name, std::strtof(assignment.value.c_str(), nullptr));
            break;
        default:
            camera.setString(assignment.name, assignment.value);
            break;
    }
}

}  // namespace vm3d
