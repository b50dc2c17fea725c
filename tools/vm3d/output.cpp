/*
 * Passes the command's status through only if both the flush and the close succeed, since buffered
 * text may fail to be written only then.
 */
#include "vm3d/output.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vm3d {

int finishOutput(const char* command, int status) {
    const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
    // Saved at once because fclose may change errno.
    const int error = errno;
    const bool closed = std::fclose(stdout) == 0;
    if (!failed && closed) return status;
    std::fprintf(stderr, "vm3d%s%s: error: cannot write standard output: %s\n", command ? " " : "",
                 command ? command : "", std::strerror(failed ? error : errno));
    return 1;
}

}  // namespace vm3d
