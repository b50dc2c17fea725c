// How features are named and given values as text: NAME[:TYPE] and
// NAME[:TYPE]=VALUE, on vm3d's command line and from the view's page.
#ifndef VM3D_FEATURES_NAMES_HPP
#define VM3D_FEATURES_NAMES_HPP

#include <string>

namespace vm3d {

enum class ValueType { Auto, Int, Float, String };

// NAME[:TYPE] with TYPE int, float or string; Auto when no type is given.
struct FeatureName {
    std::string name;
    ValueType type = ValueType::Auto;
};
FeatureName parseFeatureName(const std::string& text);

// NAME[:TYPE]=VALUE. Without a type the value's form decides: an integer,
// else a number, else a string. The type is never Auto afterwards.
struct FeatureAssignment {
    std::string name;
    ValueType type = ValueType::String;
    bool explicitType = false;  // NAME:TYPE=VALUE
    std::string value;
};
FeatureAssignment parseAssignment(const std::string& text);

const char* valueTypeName(ValueType type);

}  // namespace vm3d

#endif
