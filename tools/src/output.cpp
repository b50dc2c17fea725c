/*
 * Turns file names into image formats, passes images to the PNG or PGM writer, creates output
 * folders and closes standard output at the end. The format is found separately from writing, so a
 * caller can reject a bad name before it does any work.
 */
#include "output.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "errors.hpp"
#include "pgm_io.hpp"
#include "png_io.hpp"

namespace vm3d {

// Only the last extension counts: "a.pgm.PNG" gives Png.
ImageFormat imageFormatOf(const std::string& path) {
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

void makeFolder(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec || !std::filesystem::is_directory(path, ec))
        throw ToolError("cannot create folder " + path + (ec ? ": " + ec.message() : ""));
}

// Call this last, as standard output is closed afterwards. The errno of a failed flush is saved
// first because fclose may overwrite it.
int finishOutput(const char* command, int status) {
    const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
    const int error = errno;
    const bool closed = std::fclose(stdout) == 0;
    if (!failed && closed) return status;
    std::fprintf(stderr, "vm3d%s%s: error: cannot write standard output: %s\n", command ? " " : "",
                 command ? command : "", std::strerror(failed ? error : errno));
    return 1;
}

}  // namespace vm3d
