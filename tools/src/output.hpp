// Writing images by file-name extension, and output folders.
#ifndef VM3D_OUTPUT_HPP
#define VM3D_OUTPUT_HPP

#include <string>

#include "image.hpp"

namespace vm3d {

enum class ImageFormat { Png, Pgm };

// ".png" or ".pgm" (any case); anything else throws UsageError.
ImageFormat imageFormatOf(const std::string& path);
void writeImage(const std::string& path, const Image& image, ImageFormat format);

// Creates the folder and its parents; throws ToolError.
void makeFolder(const std::string& path);

// Flushes and closes standard output once a command is done: a failed write
// (a full disk, "> /dev/full") is reported on standard error and the status
// becomes 1. `command` may be null.
int finishOutput(const char* command, int status);

}  // namespace vm3d

#endif
