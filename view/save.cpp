/*
 * Writes a scan's frames to a folder and finds unused, time-stamped names for saves. Both name
 * functions start from stampedBase(), which also makes the parent folder, and try up to 1000
 * suffixes. newSaveFolder() creates what it returns; newSaveName() only looks and creates no file.
 */
#include "view/save.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/errors.hpp"
#include "base/files.hpp"

namespace vm3d::view {

void writeScanFiles(const std::string& folder, const ScanData& scan, const Image* grey) {
    ScanWriter writer(folder, scan.columns, scan.hasLinescan, ScanOptions{});
    for (int f = 0; f < scan.frames; ++f) {
        // One offset serves all the arrays, as they share the layout of frames by columns.
        const size_t row = scan.index(f, 0);
        writer.addFrame(scan.profile.data() + row, scan.width.data() + row, scan.quality.data() + row,
                        scan.hasLinescan ? scan.linescan.data() + row : nullptr);
    }
    writer.finish(grey);
}

namespace {

// The parents "out" and "out/" give the same path, and an empty one gives a bare name. The stamp
// counts whole seconds, so callers must handle a name already taken.
std::string stampedBase(const std::string& parent) {
    makeFolder(parent);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "view-%Y%m%d-%H%M%S", &local);
    return (parent.empty() || parent.back() == '/' ? parent : parent + "/") + stamp;
}

}  // namespace

std::string newSaveName(const std::string& parent, const std::string& extension) {
    const std::string base = stampedBase(parent);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::string path = (attempt == 0 ? base : base + "-" + std::to_string(attempt)) + extension;
        struct stat info;
        // lstat() does not follow links, so a dangling link counts as taken. So does a path that
        // fails with another error.
        if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) return path;
    }
    throw ToolError("cannot find a free file name below " + parent);
}

std::string newSaveFolder(const std::string& parent) {
    const std::string base = stampedBase(parent);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::string folder = attempt == 0 ? base : base + "-" + std::to_string(attempt);
        // mkdir() tests and claims the name in one step, so two saves in the same second get
        // different folders.
        if (mkdir(folder.c_str(), 0777) == 0) return folder;
        if (errno != EEXIST) throw ToolError("cannot create folder " + folder + ": " + std::strerror(errno));
    }
    throw ToolError("cannot find a free folder name below " + parent);
}

}  // namespace vm3d::view
