/*
 * Picks PNG or PGM from a file name's extension and passes the image to the matching writer.
 */
#include "image/format.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "base/errors.hpp"
#include "image/pgm.hpp"
#include "image/png.hpp"

namespace vm3d {

ImageFormat imageFormatOf(const std::string& path) {
    // Only the last extension counts, and a bare ".png" has none, since a leading dot makes it a
    // hidden file's name; it is refused below.
    std::string ext = std::filesystem::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext == ".png") return ImageFormat::Png;
    if (ext == ".pgm") return ImageFormat::Pgm;
    throw UsageError("cannot tell the image format of '" + path + "': use a .png or .pgm name");
}

void writeImage(const std::string& path, const Image& image, ImageFormat format) {
    if (format == ImageFormat::Png)
        writePng(path, image);
    else
        writePgm(path, image);
}

}  // namespace vm3d
