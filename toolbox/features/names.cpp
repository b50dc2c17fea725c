/*
 * Splits feature names and assignments from text and settles the type of each value.
 * parseAssignment cuts at the '=' and leaves the left side to parseFeatureName, which takes off a
 * type suffix. A type that was given is checked against the value; one that was not is inferred
 * from it. The value itself stays text throughout.
 */
#include "features/names.hpp"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "base/errors.hpp"
#include "base/numbers.hpp"

namespace vm3d {
namespace {

ValueType parseType(const std::string& text, const std::string& whole) {
    if (text == "int" || text == "i") return ValueType::Int;
    if (text == "float" || text == "f") return ValueType::Float;
    if (text == "string" || text == "str" || text == "s") return ValueType::String;
    throw UsageError("unknown type '" + text + "' in '" + whole + "': use int, float or string");
}

}  // namespace

FeatureName parseFeatureName(const std::string& text) {
    FeatureName feature;
    feature.name = text;
    // Whatever follows the last colon must be a type, so "Gain:" and "a:b" are refused while
    // "a:b:int" names "a:b".
    if (auto colon = text.rfind(':'); colon != std::string::npos) {
        feature.name = text.substr(0, colon);
        feature.type = parseType(text.substr(colon + 1), text);
    }
    if (feature.name.empty()) throw UsageError("empty feature name in '" + text + "'");
    return feature;
}

FeatureAssignment parseAssignment(const std::string& text) {
    // The first '=' divides, so the value may contain more of them, and a colon in the value is
    // not taken for a type.
    const auto eq = text.find('=');
    if (eq == std::string::npos)
        throw UsageError("expected NAME=VALUE or NAME:TYPE=VALUE, not '" + text + "'");
    FeatureName feature = parseFeatureName(text.substr(0, eq));
    FeatureAssignment assignment;
    assignment.name = feature.name;
    assignment.value = text.substr(eq + 1);
    assignment.type = feature.type;
    assignment.explicitType = feature.type != ValueType::Auto;
    const std::string& v = assignment.value;
    if (assignment.type == ValueType::Auto) {
        char* end = nullptr;
        errno = 0;
        long integer = std::strtol(v.c_str(), &end, integerBase(v));
        // The whole text must be a number that fits an int. "1.5" stops at the point and becomes a
        // float, as does 3000000000, which is too large; "nan" fails isfinite below and stays a
        // string.
        if (!v.empty() && *end == '\0' && errno == 0 && integer >= INT_MIN && integer <= INT_MAX) {
            assignment.type = ValueType::Int;
        } else {
            errno = 0;
            double number = std::strtod(v.c_str(), &end);
            assignment.type = !v.empty() && *end == '\0' && errno == 0 && std::isfinite(number)
                                  ? ValueType::Float
                                  : ValueType::String;
        }
    } else if (assignment.type == ValueType::Int) {
        // Called only for its check; the parsed number is dropped.
        parseInteger(v, "the value of " + assignment.name, INT_MIN, INT_MAX);
    } else if (assignment.type == ValueType::Float) {
        parseNumber(v, "the value of " + assignment.name);
    }
    return assignment;
}

const char* valueTypeName(ValueType type) {
    switch (type) {
        case ValueType::Int: return "int";
        case ValueType::Float: return "float";
        case ValueType::String: return "string";
        case ValueType::Auto: break;
    }
    return "auto";
}

}  // namespace vm3d
