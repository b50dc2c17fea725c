// What `vm3d --version` reports: the kit's version, how the tool was built,
// and the version and file of each kit library the process actually loaded.
#ifndef VM3D_TOOL_VERSION_HPP
#define VM3D_TOOL_VERSION_HPP

#include <cstdio>

namespace vm3d {

void printVersion(std::FILE* to);

}  // namespace vm3d

#endif
