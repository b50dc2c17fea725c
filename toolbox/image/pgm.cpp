#include "image/pgm.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "PgmFile.hpp"
#include "base/errors.hpp"

namespace vm3d {

void writePgmFrame(std::FILE* file, const Image& image, const std::string& path) {
    if (image.channels != 1 || (image.depth != 8 && image.depth != 16))
        throw ToolError("PGM holds grey images of 8 or 16 bits only: " + path);
    const bool wide = image.depth == 16;
    std::vector<unsigned char> bytes(image.samples.size() * (wide ? 2 : 1));
    for (size_t i = 0; i < image.samples.size(); ++i) {
        if (wide) {
            bytes[2 * i] = static_cast<unsigned char>(image.samples[i] >> 8);
            bytes[2 * i + 1] = static_cast<unsigned char>(image.samples[i] & 0xFF);
        } else {
            bytes[i] = static_cast<unsigned char>(image.samples[i]);
        }
    }
    if (std::fprintf(file, "P5\n%d %d\n%d\n", image.width, image.height, wide ? 65535 : 255) < 0 ||
        std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size())
        throw ToolError("cannot write " + path + ": " + std::strerror(errno));
}

void writePgm(const std::string& path, const Image& image) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) throw ToolError("cannot write " + path + ": " + std::strerror(errno));
    try {
        writePgmFrame(file, image, path);
    } catch (...) {
        std::fclose(file);
        throw;
    }
    if (std::fclose(file) != 0) throw ToolError("cannot write " + path + ": " + std::strerror(errno));
}

PgmReader::PgmReader(const std::string& path, const std::string& noun, size_t maxFrames) {
    try {
        file_ = std::make_unique<acquire::pgm::File>(path, noun, maxFrames);
    } catch (const acquire::pgm::Error& e) {
        throw ToolError(e.what());
    }
}

PgmReader::~PgmReader() = default;

size_t PgmReader::frames() const { return file_->images(); }

bool PgmReader::next(Image& image) {
    if (next_ >= file_->images()) return false;
    std::vector<unsigned char> bytes(file_->imageBytes());
    try {
        file_->read(next_, bytes.data());
    } catch (const acquire::pgm::Error& e) {
        throw ToolError(e.what());
    }
    const bool wide = file_->pixelBytes() == 2;
    image = Image(file_->width(), file_->height(), 1, wide ? 16 : 8);
    for (size_t i = 0; i < image.samples.size(); ++i) {
        if (wide)
            std::memcpy(&image.samples[i], &bytes[2 * i], 2);  // native order from the reader
        else
            image.samples[i] = bytes[i];
    }
    ++next_;
    return true;
}

size_t countPgmFrames(const std::string& path) { return PgmReader(path).frames(); }

Image readPgm(const std::string& path) {
    PgmReader reader(path, "PGM file", 1);
    Image image;
    reader.next(image);  // a file without an image is refused as empty
    return image;
}

}  // namespace vm3d
