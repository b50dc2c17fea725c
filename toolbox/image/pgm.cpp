/*
 * Writes grey images as PGM and reads them back, one at a time or as recordings of frames in a
 * row. The writers share pgmFrame, which builds a complete frame in memory, so an unsuitable image
 * is refused before any of its bytes go out. Reading is left to acquire::pgm::File, which
 * PgmReader wraps, turning its errors into ToolError. The frame rate travels as a header comment
 * that recordedFrameRate finds without that reader.
 */
#include "image/pgm.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <vector>

#include "PgmFile.hpp"
#include "base/errors.hpp"
#include "base/output.hpp"

namespace vm3d {

namespace {

// One frame as the file holds it: header (with the comment, when there is
// one), then the samples, 16-bit ones big-endian.
std::vector<unsigned char> pgmFrame(const Image& image, const std::string& path, const std::string& comment) {
    if (image.channels != 1 || (image.depth != 8 && image.depth != 16))
        throw ToolError("PGM holds grey images of 8 or 16 bits only: " + path);
    // A line break would end the comment early and put the rest of it among the header's fields.
    if (comment.find('\n') != std::string::npos) throw ToolError("a PGM comment is one line");
    const bool wide = image.depth == 16;
    const std::string header = "P5\n" + (comment.empty() ? std::string() : "# " + comment + "\n") +
                               std::to_string(image.width) + " " + std::to_string(image.height) + "\n" +
                               (wide ? "65535" : "255") + "\n";
    std::vector<unsigned char> bytes(header.begin(), header.end());
    bytes.resize(header.size() + image.samples.size() * (wide ? 2 : 1));
    unsigned char* out = bytes.data() + header.size();
    for (size_t i = 0; i < image.samples.size(); ++i) {
        if (wide) {
            // High byte first, whatever the machine's own order: 0x0102 is stored as 01 02.
            out[2 * i] = static_cast<unsigned char>(image.samples[i] >> 8);
            out[2 * i + 1] = static_cast<unsigned char>(image.samples[i] & 0xFF);
        } else {
            out[i] = static_cast<unsigned char>(image.samples[i]);
        }
    }
    return bytes;
}

}  // namespace

void writePgmFrame(std::FILE* file, const Image& image, const std::string& path, const std::string& comment) {
    const std::vector<unsigned char> bytes = pgmFrame(image, path, comment);
    if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size())
        throw ToolError("cannot write " + path + ": " + std::strerror(errno));
}

std::string frameRateComment(double framesPerSecond) {
    char text[64];
    std::snprintf(text, sizeof text, "frame-rate %.6g", framesPerSecond);
    return text;
}

// Looks only at the first 511 bytes of the file. One that cannot be opened gives 0, the same as
// one without a rate.
double recordedFrameRate(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return 0;
    char head[512];
    const size_t n = std::fread(head, 1, sizeof head - 1, file);
    std::fclose(file);
    head[n] = '\0';
    // Only the comments of the first header count, before its pixels.
    const std::string text(head, n);
    // Starts behind the two-byte magic number. Width, height and maxval are the three fields
    // counted; after the third the pixels begin, where a '#' would mean nothing.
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
                // 11 is the length of "frame-rate ". Zero, negative, huge or unreadable rates are
                // ignored and the search goes on with the next comment.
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

void writePgmFrame(OutputFile& file, const Image& image, const std::string& comment) {
    const std::vector<unsigned char> bytes = pgmFrame(image, file.name(), comment);
    file.write(bytes.data(), bytes.size());
}

void writePgm(const std::string& path, const Image& image) {
    // Built before the output is opened, so a refused image leaves no trace on disk.
    const std::vector<unsigned char> bytes = pgmFrame(image, path, "");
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

// Defined here because the header only declares acquire::pgm::File, and unique_ptr needs the
// complete type to delete it.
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
    // The reader's pixel size decides the depth, so every frame comes out as one grey channel of 8
    // or 16 bits.
    const bool wide = file_->pixelBytes() == 2;
    image = Image(file_->width(), file_->height(), 1, wide ? 16 : 8);
    for (size_t i = 0; i < image.samples.size(); ++i) {
        if (wide)
            std::memcpy(&image.samples[i], &bytes[2 * i], 2);  // native order from the reader
        else
            image.samples[i] = bytes[i];
    }
    // Advances only after a successful read; after a ToolError the position still points at the
    // same frame.
    ++next_;
    return true;
}

size_t countPgmFrames(const std::string& path) { return PgmReader(path).frames(); }

Image readPgm(const std::string& path) {
    // The limit of 1 keeps the reader from going through the headers of a long recording.
    PgmReader reader(path, "PGM file", 1);
    Image image;
    reader.next(image);  // a file without an image is refused as empty
    return image;
}

}  // namespace vm3d
