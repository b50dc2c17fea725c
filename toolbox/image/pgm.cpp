#include "image/pgm.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <vector>

#include "PgmFile.hpp"
#include "base/errors.hpp"

namespace vm3d {

void writePgmFrame(std::FILE* file, const Image& image, const std::string& path, const std::string& comment) {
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
    if (comment.find('\n') != std::string::npos) throw ToolError("a PGM comment is one line");
    if ((!comment.empty() && std::fprintf(file, "P5\n# %s\n%d %d\n%d\n", comment.c_str(), image.width, image.height,
                                          wide ? 65535 : 255) < 0) ||
        (comment.empty() && std::fprintf(file, "P5\n%d %d\n%d\n", image.width, image.height, wide ? 65535 : 255) < 0) ||
        std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size())
        throw ToolError("cannot write " + path + ": " + std::strerror(errno));
}

std::string frameRateComment(double framesPerSecond) {
    char text[64];
    std::snprintf(text, sizeof text, "frame-rate %.6g", framesPerSecond);
    return text;
}

double recordedFrameRate(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return 0;
    char head[512];
    const size_t n = std::fread(head, 1, sizeof head - 1, file);
    std::fclose(file);
    head[n] = '\0';
    // Only the comments of the first header count, before its pixels.
    const std::string text(head, n);
    size_t at = 2;
    int fields = 0;
    while (at < text.size() && fields < 3) {
        const char c = text[at];
        if (c == '#') {
            const size_t end = text.find('\n', at);
            const std::string line = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
            char* rest = nullptr;
            const size_t key = line.find("frame-rate ");
            if (key != std::string::npos) {
                const double rate = std::strtod(line.c_str() + key + 11, &rest);
                if (rate > 0 && rate < 1e6) return rate;
            }
            if (end == std::string::npos) break;
            at = end + 1;
        } else if (std::isspace(static_cast<unsigned char>(c))) {
            ++at;
        } else {
            while (at < text.size() && !std::isspace(static_cast<unsigned char>(text[at])) && text[at] != '#') ++at;
            ++fields;
        }
    }
    return 0;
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
