// Saving frames of the view as the files a scan writes.
#ifndef VM3D_VIEW_SAVE_HPP
#define VM3D_VIEW_SAVE_HPP

#include <string>

#include "image/image.hpp"
#include "scan/writer.hpp"

namespace vm3d::view {

// range.png, preview.png, cloud.ply, scan.csv and, when given, grey.png
// into `folder`, which must exist. Throws ToolError.
void writeScanFiles(const std::string& folder, const ScanData& scan, const Image* grey);

// A new folder below `parent` named after the local time, made here so that
// no earlier save is overwritten. Throws ToolError.
std::string newSaveFolder(const std::string& parent);
// A path below `parent` named after the local time with `extension`, of no
// file there yet. Throws ToolError.
std::string newSaveName(const std::string& parent, const std::string& extension);

}  // namespace vm3d::view

#endif
