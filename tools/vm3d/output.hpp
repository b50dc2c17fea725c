// How vm3d's standard output ends.
#ifndef VM3D_TOOL_OUTPUT_HPP
#define VM3D_TOOL_OUTPUT_HPP

namespace vm3d {

// Flushes and closes standard output once a command is done: a failed write
// (a full disk, "> /dev/full") is reported on standard error and the status
// becomes 1. `command` may be null.
int finishOutput(const char* command, int status);

}  // namespace vm3d

#endif
