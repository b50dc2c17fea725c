/*
 * Turns command-line text into checked values: options and positionals, numbers, camera names and
 * feature assignments. The parsers build on one another: parseAssignment hands the part before '='
 * to parseFeatureName, and integers go through integerBase, so one spelling of a number means the
 * same everywhere. Text that does not fit is refused with a UsageError that quotes the offending
 * piece. The functions share no state apart from errno, which is cleared before each strtol or
 * strtod because those set it on a range error but do not reset it.
 */
#include "cli.hpp"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "errors.hpp"

namespace vm3d {

// Decimal, or hexadecimal after "0x"; a leading 0 is not octal, since
// "Window.W=0640" means 640 to anyone who types it.
int integerBase(const std::string& text) {
    // The sign is stepped over so that "-0x10" is seen as hexadecimal too; strtol then reads both
    // the sign and the prefix itself.
    size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    return text.compare(i, 2, "0x") == 0 || text.compare(i, 2, "0X") == 0 ? 16 : 10;
}

// Walks the arguments once, left to right. A repeated option keeps its last value, and positionals
// keep their order even when options stand between them.
ParsedArgs parseArgs(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs) {
    ParsedArgs parsed;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" is shorter than two characters and so counts as a positional, which lets
        // runRecord take it as standard output.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            parsed.positionals.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg == "-h") {
            parsed.options["help"] = "";
            continue;
        }
        if (arg.compare(0, 2, "--") != 0) throw UsageError("unknown option '" + arg + "'");
        std::string name = arg.substr(2);
        std::string value;
        bool inlineValue = false;
        // Only the first '=' splits, so "--out=a=b" gives the option "out" the value "a=b".
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.erase(eq);
            inlineValue = true;
        }
        const OptionSpec* spec = nullptr;
        for (const auto& s : specs)
            if (s.name == name) spec = &s;
        // Help is accepted even when the caller's specs do not list it; it lands under the same
        // key as "-h".
        if (!spec && name == "help") {
            parsed.options["help"] = "";
            continue;
        }
        if (!spec) throw UsageError("unknown option '--" + name + "'");
        if (spec->takesValue && !inlineValue) {
            if (i + 1 >= args.size()) throw UsageError("option '--" + name + "' needs a value");
            // The next argument is taken whatever it looks like, so "--scale-z -1" works although
            // "-1" on its own would be refused as an unknown option.
            value = args[++i];
        } else if (!spec->takesValue && inlineValue) {
            throw UsageError("option '--" + name + "' takes no value");
        }
        parsed.options[name] = value;
    }
    return parsed;
}

// The end pointer must reach the terminator, so "12px" fails, and so does "0x" alone, where strtol
// stops at the 'x'. Both limits are inclusive.
long parseInteger(const std::string& text, const std::string& what, long low, long high) {
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text.c_str(), &end, integerBase(text));
    if (text.empty() || *end != '\0' || errno == ERANGE)
        throw UsageError(what + " must be an integer, not '" + text + "'");
    if (value < low || value > high)
        throw UsageError(what + " must lie between " + std::to_string(low) + " and " +
                         std::to_string(high) + ", not " + text);
    return value;
}

double parseNumber(const std::string& text, const std::string& what) {
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(text.c_str(), &end);
    // strtod also reads "inf" and "nan", which the isfinite test turns away; callers can rely on a
    // finite result.
    if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(value))
        throw UsageError(what + " must be a number, not '" + text + "'");
    return value;
}

// For "sim:" and "gige:" the kind keeps its default, Gige, and only the parameter string differs.
CameraSpec parseCameraSpec(const std::string& text) {
    CameraSpec spec;
    auto startsWith = [&](const char* prefix) { return text.rfind(prefix, 0) == 0; };
    if (startsWith("file:")) {
        const std::string rest = text.substr(5);
        // The last colon separates path and size, and the 'x' is looked for only after it.
        // "file:a:b.pgm:640x480" gives the path "a:b.pgm", width 640 and height 480; an 'x' inside
        // the path does no harm.
        const auto colon = rest.rfind(':');
        const auto x = colon == std::string::npos ? std::string::npos : rest.find('x', colon);
        if (colon == std::string::npos || colon == 0 || x == std::string::npos)
            throw UsageError("a file camera is named file:PATH:WIDTHxHEIGHT, not '" + text + "'");
        spec.kind = CameraSpec::Kind::File;
        spec.path = rest.substr(0, colon);
        spec.width = static_cast<int>(
            parseInteger(rest.substr(colon + 1, x - colon - 1), "the file camera's width", 1, 65535));
        spec.height = static_cast<int>(
            parseInteger(rest.substr(x + 1), "the file camera's height", 1, 65535));
        return spec;
    }
    if (startsWith("sim:")) {
        spec.parameters = text;
        return spec;
    }
    // The length test refuses a bare "gige:", which would leave no parameters to pass on.
    if (startsWith("gige:") && text.size() > 5) {
        spec.parameters = text.substr(5);
        return spec;
    }
    throw UsageError("unknown camera '" + text +
                     "': name a recording as file:PATH:WIDTHxHEIGHT, a simulated camera as "
                     "sim:SETTINGS or a GigE camera as gige:PARAMETERS");
}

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
    // The text after the last colon must be a type, so "Gain:" is refused for its empty type and
    // ":int" by the check for an empty name below.
    if (auto colon = text.rfind(':'); colon != std::string::npos) {
        feature.name = text.substr(0, colon);
        feature.type = parseType(text.substr(colon + 1), text);
    }
    if (feature.name.empty()) throw UsageError("empty feature name in '" + text + "'");
    return feature;
}

FeatureAssignment parseAssignment(const std::string& text) {
    // The first '=' splits, so the value may hold further ones.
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
    // Integer is tried first, then number, then string. "0640" becomes Int, "1e3" Float, and
    // "3000000000" Float as well because it exceeds INT_MAX. An empty value, "nan" or a number out
    // of range for a double becomes String.
    if (assignment.type == ValueType::Auto) {
        char* end = nullptr;
        errno = 0;
        long integer = std::strtol(v.c_str(), &end, integerBase(v));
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
        // Called only for the check: the result is dropped and the value stays as text, as it does
        // for a guessed type.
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
