/*
 * Sorts a command line into options and positionals in one pass, checking each option against the
 * command's own list. Values are kept as text for the command to convert.
 */
#include "vm3d/args.hpp"

#include "base/errors.hpp"

namespace vm3d {

ParsedArgs parseArgs(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs) {
    ParsedArgs parsed;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" counts as a positional, as does everything after "--".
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
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.erase(eq);
            inlineValue = true;
        }
        const OptionSpec* spec = nullptr;
        for (const auto& s : specs)
            if (s.name == name) spec = &s;
        // Reached only when the command does not declare a help option itself.
        if (!spec && name == "help") {
            parsed.options["help"] = "";
            continue;
        }
        if (!spec) throw UsageError("unknown option '--" + name + "'");
        if (spec->takesValue && !inlineValue) {
            if (i + 1 >= args.size()) throw UsageError("option '--" + name + "' needs a value");
            // The next argument is taken whatever it looks like, so "--name -5" gives "-5".
            value = args[++i];
        } else if (!spec->takesValue && inlineValue) {
            throw UsageError("option '--" + name + "' takes no value");
        }
        // The map keeps the last value of a repeated option; the list keeps each one, for
        // values().
        parsed.options[name] = value;
        parsed.all.emplace_back(name, value);
    }
    return parsed;
}

}  // namespace vm3d
