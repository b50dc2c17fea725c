// Command-line pieces that every subcommand shares: option parsing, numbers,
// camera names and feature assignments.
#ifndef VM3D_CLI_HPP
#define VM3D_CLI_HPP

#include <map>
#include <string>
#include <vector>

namespace vm3d {

struct OptionSpec {
    std::string name;  // without the leading "--"
    bool takesValue;
};

struct ParsedArgs {
    std::map<std::string, std::string> options;  // flags map to ""
    std::vector<std::string> positionals;
    bool has(const std::string& name) const { return options.count(name) != 0; }
};

// "--name value", "--name=value", flags, "-h" for "--help", and "--" to end
// the options. Unknown options and missing values throw UsageError.
ParsedArgs parseArgs(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs);

// Base for strtol: 16 after "0x", else 10.
int integerBase(const std::string& text);

// Whole-string numbers within [low, high]; throw UsageError naming `what`.
long parseInteger(const std::string& text, const std::string& what, long low, long high);
double parseNumber(const std::string& text, const std::string& what);

// How a camera is named on the command line.
struct CameraSpec {
    enum class Kind { File, Gige };
    Kind kind = Kind::Gige;
    std::string path;        // File: the recording
    int width = 0;           // File: grey-image columns
    int height = 0;          // File: lines, the profile length
    std::string parameters;  // Gige: the parameter string for "gige.fgd"
};

// "file:PATH:WIDTHxHEIGHT" (PATH may contain ':'), "sim:SETTINGS" (passed on
// whole) or "gige:PARAMETERS" (passed on without the prefix).
CameraSpec parseCameraSpec(const std::string& text);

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
