#include "image/pgm.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "PgmFile.hpp"
#include "base/errors.hpp"
#include "base/output.hpp"

namespace vm3d {

namespace {

// One frame as the file holds it: header, then the samples, 16-bit ones big-endian.
std::vector<unsigned char> pgmFrame(const Image& image, const std::string& path) {
    if (image.channels != 1 || (image.depth != 8 && image.depth != 16))
        throw ToolError("PGM holds grey images of 8 or 16 bits only: " + path);
    const bool wide = image.depth == 16;
    const std::string header = "P5\n" + std::to_string(image.width) + " " + std::to_string(image.height) + "\n" +
                               (wide ? "65535" : "255") + "\n";
    std::vector<unsigned char> bytes(header.begin(), header.end());
    bytes.resize(header.size() + image.samples.size() * (wide ? 2 : 1));
    unsigned char* out = bytes.data() + header.size();
    for (size_t i = 0; i < image.samples.size(); ++i) {
        if (wide) {
            out[2 * i] = static_cast<unsigned char>(image.samples[i] >> 8);
            out[2 * i + 1] = static_cast<unsigned char>(image.samples[i] & 0xFF);
        } else {
            out[i] = static_cast<unsigned char>(image.samples[i]);
        }
    }
    return bytes;
}

}  // namespace

void writePgmFrame(std::FILE* file, const Image& image, const std::string& path) {
    const std::vector<unsigned char> bytes = pgmFrame(image, path);
    if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size())
        throw ToolError("cannot write " + path + ": " + std::strerror(errno));
}

void writePgm(const std::string& path, const Image& image) {
    const std::vector<unsigned char> bytes = pgmFrame(image, path);
    ReplacingFile out(path);
    out.file().write(bytes.data(), bytes.size());
    out.commit();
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
