#include "features/table.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/errors.hpp"
#include "base/numbers.hpp"

namespace vm3d {

const std::vector<KnownFeature>& knownFeatures() {
    static const std::vector<KnownFeature> features = {
        {"CameraName", ValueType::String, "Device"},
        {"SensorWidth", ValueType::Int, "Device", "px"},
        {"SensorHeight", ValueType::Int, "Device", "px"},
        {"Window.X", ValueType::Int, "Window", "px"},
        {"Window.Y", ValueType::Int, "Window", "px"},
        {"Window.W", ValueType::Int, "Window", "px"},
        {"Window.H", ValueType::Int, "Window", "px"},
        {"Window.Max", ValueType::Int, "Window", "px"},
        {"PeakDetector.Mode", ValueType::Int, "Peak detector"},
        {"PeakDetector.NrOfPeaks", ValueType::Int, "Peak detector"},
        {"PeakDetector.DataFormat3D", ValueType::Int, "Peak detector"},
        {"DataResolution", ValueType::Int, "Image format"},
        {"EnStatusLine", ValueType::Int, "Image format"},
        {"ExposureTime", ValueType::Float, "Acquisition", "us"},
        {"AcquisitionFrameRate", ValueType::Float, "Acquisition", "frames/s"},
    };
    return features;
}

const KnownFeature* findKnownFeature(const std::string& name) {
    for (const auto& known : knownFeatures())
        if (name == known.name) return &known;
    return nullptr;
}

namespace {

int intOr(Camera& camera, const char* name, int fallback) {
    try {
        return camera.getInt(name);
    } catch (const KitError&) {
        return fallback;
    }
}

}  // namespace

FeatureLimits featureLimits(Camera& camera, const std::string& name) {
    FeatureLimits limits;
    if (camera.isFile()) return limits;
    const int model = camera.model();
    auto choices = [&](std::vector<std::pair<long, std::string>> list) {
        limits.choices = std::move(list);
        limits.ranged = true;
        limits.minimum = static_cast<double>(limits.choices.front().first);
        limits.maximum = static_cast<double>(limits.choices.back().first);
        limits.increment = 1;
    };
    if (name == "PeakDetector.Mode") {
        choices({{0, "grey image"}, {1, "grey image and peak data"}, {2, "peak data"}});
    } else if (name == "DataResolution") {
        // An RX71 numbers its resolutions the other way round.
        if (model == VM3DCAM_RX71) choices({{0, "12 bits"}, {1, "10 bits"}, {2, "8 bits"}});
        else choices({{0, "8 bits"}, {1, "10 bits"}, {2, "12 bits"}});
    } else if (name == "EnStatusLine") {
        choices({{0, "off"}, {1, "on"}});
    } else if (name == "PeakDetector.DataFormat3D" && model == VM3DCAM_RX73) {
        choices({{0, "width, then quality"}, {1, "quality, then width"}});
    } else if (name == "PeakDetector.NrOfPeaks" && model == VM3DCAM_RX73) {
        choices({{1, "one peak"}, {2, "two peaks"}});
    }
    if (!camera.isSimulated() || limits.ranged) return limits;
    // The simulated camera's table; the window's bounds follow the sensor
    // and the rest of the window.
    auto range = [&](double low, double high, double step) {
        limits.ranged = true;
        limits.minimum = low;
        limits.maximum = high;
        limits.increment = step;
    };
    const int sensorW = intOr(camera, "SensorWidth", 0), sensorH = intOr(camera, "SensorHeight", 0);
    if (name == "Window.X") range(0, sensorW - intOr(camera, "Window.W", sensorW), 1);
    else if (name == "Window.Y") range(0, sensorH - intOr(camera, "Window.H", sensorH), 1);
    else if (name == "Window.W") range(1, sensorW - intOr(camera, "Window.X", 0), 1);
    else if (name == "Window.H") range(1, sensorH - intOr(camera, "Window.Y", 0), 1);
    else if (name == "ExposureTime") range(10, 100000, 0);
    else if (name == "AcquisitionFrameRate") range(0.1, 10000, 0);
    return limits;
}

std::string checkLimits(const FeatureLimits& limits, const std::string& name, double value, const std::string& given) {
    if (!limits.ranged) return {};
    if (!limits.choices.empty()) {
        for (const auto& choice : limits.choices)
            if (static_cast<double>(choice.first) == value) return {};
        std::string names;
        for (const auto& choice : limits.choices)
            names += (names.empty() ? "" : ", ") + std::to_string(choice.first) + " (" + choice.second + ")";
        return name + " takes " + names + ", not " + given;
    }
    char range[96];
    std::snprintf(range, sizeof range, "%g to %g", limits.minimum, limits.maximum);
    if (value < limits.minimum || value > limits.maximum)
        return "value " + given + " out of range: " + name + " takes " + range;
    if (limits.increment > 0) {
        const double steps = (value - limits.minimum) / limits.increment;
        if (steps != static_cast<double>(static_cast<long long>(steps)))
            return "value " + given + " is not a step of " + formatFloat(static_cast<float>(limits.increment)) + " from " +
                   formatFloat(static_cast<float>(limits.minimum)) + " for " + name;
    }
    return {};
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
