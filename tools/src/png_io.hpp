// PNG files through libpng: grey or RGB, 8 or 16 bits.
#ifndef VM3D_PNG_IO_HPP
#define VM3D_PNG_IO_HPP

#include <string>

#include "image.hpp"

namespace vm3d {

// Throws ToolError when the file cannot be written.
void writePng(const std::string& path, const Image& image);
// Grey, grey+alpha dropped to grey, RGB or RGBA dropped to RGB; palette
// images are expanded. Throws ToolError on unreadable or malformed files.
Image readPng(const std::string& path);

}  // namespace vm3d

#endif
