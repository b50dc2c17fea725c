/*
 * Prints the kit's version, the build type and, for each kit library, the file the running process
 * has mapped. For each name, printVersion() lets dl_iterate_phdr() walk the loaded objects;
 * findLibrary() stops at the first match and stores its resolved path, from which versionOf() cuts
 * the version.
 */
#include "vm3d/version.hpp"

#include <link.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "vm3dcam.h"
#include "vmZerlin.h"

#ifndef VM3D_KIT_VERSION
#error "VM3D_KIT_VERSION must be defined by the build"
#endif
#ifndef VM3D_BUILD_TYPE
#define VM3D_BUILD_TYPE "unknown"
#endif

namespace vm3d {
namespace {

// Carries the name into the dl_iterate_phdr() callback and the path back out.
struct Loaded {
    const char* name;  // "libvm3dcam"
    std::string path;  // the file after symbolic links, empty if not loaded
};

// A return of 0 goes on to the next object, 1 ends the walk.
int findLibrary(struct dl_phdr_info* info, size_t, void* data) {
    auto* lib = static_cast<Loaded*>(data);
    // The main program is listed with an empty name.
    if (!info->dlpi_name || !*info->dlpi_name) return 0;
    const std::string path = info->dlpi_name;
    // Without a slash rfind() gives npos, and npos + 1 is 0, so the whole name is kept.
    const std::string base = path.substr(path.rfind('/') + 1);
    const std::string stem = std::string(lib->name) + ".so";
    // Accepts libacquire.so and libacquire.so.1, but not libacquire2.so.
    if (base != stem && base.rfind(stem + ".", 0) != 0) return 0;
    char real[PATH_MAX];
    // If the links cannot be resolved, the path as loaded is kept.
    lib->path = realpath(path.c_str(), real) ? real : path;
    return 1;
}

// The version is the file's own: libvm3dcam.so.1.0.0 is 1.0.0. Asking the
// loaded file rather than the headers shows a mismatched installation.
std::string versionOf(const std::string& path) {
    // A slash after the match means that ".so." was found in a folder's name and not in the
    // file's.
    const auto so = path.rfind(".so.");
    if (so == std::string::npos || path.find('/', so) != std::string::npos) return "unversioned";
    return path.substr(so + 4);
}

}  // namespace

void printVersion(std::FILE* to) {
    std::fprintf(to, "vm3d %s (RX7x 3D camera kit)\n", VM3D_KIT_VERSION);
    std::fprintf(to, "build: %s, %d-bit\n", VM3D_BUILD_TYPE, static_cast<int>(sizeof(void*) * 8));
    // The notes call into two of the libraries, so those numbers come from the code that is
    // running.
    const struct {
        const char* name;
        std::string note;
    } libraries[] = {
        {"libvm3dcam", "interface number " + std::to_string(vm3dcam_get_dll_version())},
        {"libvlmpeakfinder", ""},
        {"libacquire", ""},
        {"libvmZerlin", "decoder version " + std::to_string(vmZerlin_GetVersion())},
    };
    for (const auto& l : libraries) {
        Loaded lib{l.name, ""};
        dl_iterate_phdr(findLibrary, &lib);
        if (lib.path.empty()) {
            std::fprintf(to, "%-17s not loaded\n", l.name);
            continue;
        }
        std::fprintf(to, "%-17s %-8s %s%s%s%s\n", l.name, versionOf(lib.path).c_str(),
                     lib.path.c_str(), l.note.empty() ? "" : " (", l.note.c_str(),
                     l.note.empty() ? "" : ")");
    }
}

}  // namespace vm3d
