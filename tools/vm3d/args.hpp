// vm3d's option parsing, shared by its commands.
#ifndef VM3D_TOOL_ARGS_HPP
#define VM3D_TOOL_ARGS_HPP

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

}  // namespace vm3d

#endif
