// vm3d's option parsing, shared by its commands.
#ifndef VM3D_TOOL_ARGS_HPP
#define VM3D_TOOL_ARGS_HPP

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vm3d {

struct OptionSpec {
    std::string name;  // without the leading "--"
    bool takesValue;
};

struct ParsedArgs {
    std::map<std::string, std::string> options;  // flags map to ""; the last of a repeated option
    std::vector<std::string> positionals;
    std::vector<std::pair<std::string, std::string>> all;  // every option in order, repeated ones too
    bool has(const std::string& name) const { return options.count(name) != 0; }
    // Every value of an option that may be given more than once, in order.
    std::vector<std::string> values(const std::string& name) const {
        std::vector<std::string> found;
        for (const auto& o : all)
            if (o.first == name) found.push_back(o.second);
        return found;
    }
};

// "--name value", "--name=value", flags, "-h" for "--help", and "--" to end
// the options. Unknown options and missing values throw UsageError.
ParsedArgs parseArgs(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs);

}  // namespace vm3d

#endif
