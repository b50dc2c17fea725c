// Folders and the paths of files in them.
#ifndef VM3D_BASE_FILES_HPP
#define VM3D_BASE_FILES_HPP

#include <string>

namespace vm3d {

// Creates the folder and its parents; throws ToolError.
void makeFolder(const std::string& path);

// `name` in `folder`, with one '/' between them.
std::string joinPath(const std::string& folder, const char* name);

}  // namespace vm3d

#endif
