// The subcommands of vm3d. Each takes the arguments after its name and
// returns the exit status; failures are thrown (see errors.hpp).
#ifndef VM3D_COMMANDS_HPP
#define VM3D_COMMANDS_HPP

#include <string>
#include <vector>

namespace vm3d {

using Arguments = std::vector<std::string>;

struct Command {
    const char* name;
    const char* summary;
    const char* usage;  // the full --help text
    int (*run)(const Arguments& args);
};

// A simulated RX73 scanning the simulator's built-in object; needs no hardware.
extern const char* const kDefaultCamera;

int runInfo(const Arguments& args);
int runGet(const Arguments& args);
int runSet(const Arguments& args);
int runScan(const Arguments& args);
int runRecord(const Arguments& args);
int runView(const Arguments& args);
int runZerlin(const Arguments& args);

const std::vector<Command>& commands();

}  // namespace vm3d

#endif
