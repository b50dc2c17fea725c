/*
 * Keeps the kit's fixed feature table and combines it with what the camera reports to type,
 * describe, check and transfer feature values as text. featureLimits asks the camera for a
 * description, has parseFeatureInfo read it, and fills the gaps from the table and the kit's own
 * value names; checkLimits then judges one value against that result without touching the camera.
 * readFeature and writeFeature settle on a type first, from the user or the table, and otherwise
 * probe the camera or go by the value's form. Only the constant table outlives a call, so limits
 * are read anew each time.
 */
#include "features/table.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/errors.hpp"
#include "base/numbers.hpp"

namespace vm3d {

const std::vector<KnownFeature>& knownFeatures() {
    // Built on the first call and never changed, so the pointers findKnownFeature hands out stay
    // valid while the program runs.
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

// The match is exact, including case; null means the table has no such feature, which callers must
// expect.
const KnownFeature* findKnownFeature(const std::string& name) {
    for (const auto& known : knownFeatures())
        if (name == known.name) return &known;
    return nullptr;
}

namespace {

// Serves both as the size asked of the camera and as the longest description parseFeatureInfo
// reads, so the two must stay together.
constexpr size_t kFeatureInfoBytes = 4096;

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Every byte that is no part of printable UTF-8 becomes '?': the text goes
// to pages and terminals as it is.
std::string printable(const std::string& bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size();) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        // The lead byte tells how long the sequence is; 0 marks a byte that cannot start one, such
        // as a stray continuation byte.
        size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        // Refuses sequences cut off by the end of the text, control characters, and C0 and C1,
        // which could only start overlong forms.
        bool good = length > 0 && i + length <= bytes.size() && !(c < 0x20 || c == 0x7F) && c != 0xC0 && c != 0xC1;
        for (size_t k = 1; good && k < length; ++k) good = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
        if (good) {
            out.append(bytes, i, length);
            i += length;
        } else {
            out += '?';
            // Steps over one byte only, so that good text right after a bad byte survives: E2 41
            // becomes "?A".
            ++i;
        }
    }
    return out;
}

// Undoes percent-encoding; a '%' without two hex digits fails the whole text and leaves `out` as
// it was. Cleaning waits until all bytes are there, because one character may span several
// escapes, as in "%C2%B5".
bool decode(const std::string& text, std::string& out) {
    std::string bytes;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            bytes += text[i];
            continue;
        }
        // The size test covers both digits, so the second one is read only when it exists.
        const int high = i + 2 < text.size() ? hexDigit(text[i + 1]) : -1;
        const int low = high >= 0 ? hexDigit(text[i + 2]) : -1;
        if (low < 0) return false;
        bytes += static_cast<char>(high * 16 + low);
        i += 2;
    }
    out = printable(bytes);
    return true;
}

bool wholeNumber(const std::string& text, long long& out) {
    // Without this test an empty text would pass as 0: strtoll stops at once, right on the
    // terminator. finiteNumber needs it for the same reason.
    if (text.empty()) return false;
    // strtoll sets errno on overflow but does not clear it on success, so an older error would
    // otherwise count against this number.
    errno = 0;
    char* end = nullptr;
    out = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0';
}

bool finiteNumber(const std::string& text, double& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    // The whole text has to be used up, and "inf", "nan" or an overflowing number is no usable
    // limit.
    return *end == '\0' && std::isfinite(out);
}

// Keeps empty pieces and returns at least one: "a;;b" gives three, an empty text one empty piece.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        pieces.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return pieces;
        start = end + 1;
    }
}

// The kit's names of enumerated values, which every camera of a model uses.
std::vector<std::pair<long, std::string>> kitChoices(int model, const std::string& name) {
    if (name == "PeakDetector.Mode") return {{0, "grey image"}, {1, "grey image and peak data"}, {2, "peak data"}};
    if (name == "DataResolution") {
        // An RX71 numbers its resolutions the other way round.
        if (model == VM3DCAM_RX71) return {{0, "12 bits"}, {1, "10 bits"}, {2, "8 bits"}};
        return {{0, "8 bits"}, {1, "10 bits"}, {2, "12 bits"}};
    }
    if (name == "EnStatusLine") return {{0, "off"}, {1, "on"}};
    if (name == "PeakDetector.DataFormat3D" && model == VM3DCAM_RX73)
        return {{0, "width, then quality"}, {1, "quality, then width"}};
    if (name == "PeakDetector.NrOfPeaks" && model == VM3DCAM_RX73) return {{1, "one peak"}, {2, "two peaks"}};
    // An empty list means the kit has no names for this feature on this model, so featureLimits
    // adds none.
    return {};
}

}  // namespace

FeatureLimits parseFeatureInfo(const std::string& text) {
    FeatureLimits limits;
    if (text.size() > kFeatureInfoBytes) return limits;
    std::string minimum, maximum, increment, unit, choices;
    bool more = false;
    // Fields are collected first and interpreted below, so their order does not matter; a repeated
    // key keeps its last value and unknown keys are passed over.
    for (const std::string& field : split(text, ';')) {
        const size_t eq = field.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = field.substr(0, eq), value = field.substr(eq + 1);
        if (key == "min") minimum = value;
        else if (key == "max") maximum = value;
        else if (key == "inc") increment = value;
        else if (key == "unit") unit = value;
        else if (key == "choices") choices = value;
        else if (key == "more") more = value == "1";
    }
    double lo = 0, hi = 0, step = 0;
    // A range needs both ends, finite and in order; with one missing, the feature counts as
    // unranged. An increment that is absent, zero or negative stays 0, which allows any value in
    // the range.
    if (finiteNumber(minimum, lo) && finiteNumber(maximum, hi) && lo <= hi) {
        limits.ranged = true;
        limits.minimum = lo;
        limits.maximum = hi;
        if (finiteNumber(increment, step) && step > 0) limits.increment = step;
    }
    if (!decode(unit, limits.unit)) limits.unit.clear();
    if (more || choices.empty()) return limits;
    for (const std::string& entry : split(choices, ',')) {
        const size_t colon = entry.find(':');
        long long value = 0;
        std::string name;
        // The value is parsed as long long and then compared with long, which has only 32 bits on
        // some platforms.
        if (colon == std::string::npos || !wholeNumber(entry.substr(0, colon), value) || value < LONG_MIN ||
            value > LONG_MAX || !decode(entry.substr(colon + 1), name)) {
            // One entry unread: the list would refuse what the camera takes.
            limits.choices.clear();
            return limits;
        }
        limits.choices.emplace_back(static_cast<long>(value), name);
    }
    return limits;
}

FeatureLimits featureLimits(Camera& camera, const std::string& name) {
    FeatureLimits limits;
    // A file has no camera to ask; the empty limits make checkLimits accept whatever is given.
    if (camera.isFile()) return limits;
    try {
        limits = parseFeatureInfo(camera.getString("GigE.FeatureInfo." + name, kFeatureInfoBytes));
    } catch (const KitError&) {
        // No description of it: the kit's own knowledge alone.
    }
    if (limits.unit.empty())
        if (const KnownFeature* known = findKnownFeature(name)) limits.unit = known->unit;
    const auto kit = kitChoices(camera.model(), name);
    // The camera's own list has priority. Without one, the kit's values are cut down to the
    // camera's range: with 0 to 1 reported, PeakDetector.Mode keeps 0 and 1 and loses 2. Otherwise
    // the kit only supplies names for entries that came without one.
    if (limits.choices.empty()) {
        // Those of the kit's values the camera's range allows.
        for (const auto& choice : kit)
            if (!limits.ranged || (static_cast<double>(choice.first) >= limits.minimum &&
                                   static_cast<double>(choice.first) <= limits.maximum))
                limits.choices.push_back(choice);
    } else {
        for (auto& choice : limits.choices)
            for (const auto& named : kit)
                if (choice.second.empty() && named.first == choice.first) choice.second = named.second;
    }
    if (limits.choices.empty()) return limits;
    // The sort comes first because the range below is taken from the first and last entries; it
    // replaces the range the camera gave.
    std::stable_sort(limits.choices.begin(), limits.choices.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    limits.ranged = true;
    limits.minimum = static_cast<double>(limits.choices.front().first);
    limits.maximum = static_cast<double>(limits.choices.back().first);
    limits.increment = 1;
    return limits;
}

std::string checkLimits(const FeatureLimits& limits, const std::string& name, double value, const std::string& given) {
    if (!limits.ranged) return {};
    // With a list, only its entries count: a value between two of them is refused although it lies
    // inside minimum and maximum.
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
        // Whole numbers divide exactly; decimal steps of a float range do not
        // in binary, and are allowed a little.
        const bool whole = limits.increment == std::floor(limits.increment) &&
                           limits.minimum == std::floor(limits.minimum) && value == std::floor(value);
        // From 16 in steps of 8, 30 leaves a remainder of 6 and is refused. From 0 in steps of
        // 0.1, 0.3 comes to about 2.9999999999999996 steps, close enough to 3 to pass.
        const double steps = (value - limits.minimum) / limits.increment;
        if (whole ? std::fmod(value - limits.minimum, limits.increment) != 0
                  : std::fabs(steps - std::round(steps)) > 1e-6)
            return "value " + given + " is not a step of " + formatFloat(static_cast<float>(limits.increment)) + " from " +
                   formatFloat(static_cast<float>(limits.minimum)) + " for " + name;
    }
    return {};
}

// Nine significant digits are enough for any float to read back as the same float; the price is
// that 0.1f shows as 0.100000001.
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
    // A type from the user or the table means a single read, and its KitError goes straight to the
    // caller; the user's type overrides the table's.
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
    // Not reached, since the String attempt either returns or throws.
    return {};
}

namespace {

// A feature the table knows keeps its type when the user gave none and the
// value reads as that type ("ExposureTime=500" is a float feature).
ValueType typeToWrite(const FeatureAssignment& assignment) {
    if (assignment.explicitType) return assignment.type;
    for (const auto& known : knownFeatures()) {
        // The table may turn a value into text or an integer into a float, but not the reverse:
        // CameraName=42 is written as a string, while Window.X=1.5 stays a float rather than lose
        // its fraction.
        if (assignment.name != known.name || known.type == assignment.type) continue;
        if (known.type == ValueType::String) return known.type;
        if (known.type == ValueType::Float && assignment.type == ValueType::Int) return known.type;
    }
    return assignment.type;
}

}  // namespace

// Gives callers the very decision writeFeature makes, so that both agree on the type.
ValueType typeWritten(const FeatureAssignment& assignment) { return typeToWrite(assignment); }

// Checks no limits itself; a caller that wants them enforced runs checkLimits first.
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
