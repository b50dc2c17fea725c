// Writing an image in the format its file name asks for.
#ifndef VM3D_IMAGE_FORMAT_HPP
#define VM3D_IMAGE_FORMAT_HPP

#include <string>

#include "image/image.hpp"

namespace vm3d {

enum class ImageFormat { Png, Pgm };

// ".png" or ".pgm" (any case); anything else throws UsageError.
ImageFormat imageFormatOf(const std::string& path);
void writeImage(const std::string& path, const Image& image, ImageFormat format);

}  // namespace vm3d

#endif
