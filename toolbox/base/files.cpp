/*
 * Creates folder trees and builds file paths in them, turning filesystem error codes into
 * ToolError.
 */
#include "base/files.hpp"

#include <filesystem>
#include <system_error>

#include "base/errors.hpp"

namespace vm3d {

void makeFolder(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec || !std::filesystem::is_directory(path, ec))
        throw ToolError("cannot create folder " + path + (ec ? ": " + ec.message() : ""));
}

std::string joinPath(const std::string& folder, const char* name) {
    // An empty folder gives the bare name, not a path under the root.
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

}  // namespace vm3d
