/*
 * Writes grey images as binary PGM and reads recordings of such frames back. PgmReader walks the
 * file from front to back: next and skip both go through readHeader, which gets its words from
 * readToken and leaves the file position at the first pixel byte. next then loads the pixels while
 * skip seeks past them, and both leave the position at the following frame. Failures are thrown as
 * ToolError, with the path in the message.
 */
#include "pgm_io.hpp"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "errors.hpp"

namespace vm3d {
namespace {

// Larger dimensions are not a camera frame but a corrupt header.
constexpr long kMaxDimension = 1 << 16;

}  // namespace

void writePgmFrame(std::FILE* file, const Image& image, const std::string& path) {
    if (image.channels != 1 || (image.depth != 8 && image.depth != 16))
        throw ToolError("PGM holds grey images of 8 or 16 bits only: " + path);
    const bool wide = image.depth == 16;
    std::vector<unsigned char> bytes(image.samples.size() * (wide ? 2 : 1));
    // Sixteen-bit samples go out high byte first whatever the machine's byte order: 0x1234 becomes
    // 0x12, 0x34.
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
        // Closes the file before passing the error on; what was written so far stays on disk.
        std::fclose(file);
        throw;
    }
    // Buffered bytes may reach the disk only now, so a full disk can first show up here.
    if (std::fclose(file) != 0) throw ToolError("cannot write " + path + ": " + std::strerror(errno));
}

PgmReader::PgmReader(const std::string& path) : file_(std::fopen(path.c_str(), "rb")), path_(path) {
    if (!file_) throw ToolError("cannot read " + path + ": " + std::strerror(errno));
    if (std::fseek(file_, 0, SEEK_END) != 0 || (size_ = std::ftell(file_)) < 0 ||
        std::fseek(file_, 0, SEEK_SET) != 0) {
        // The destructor does not run when the constructor throws, so the file has to be closed by
        // hand.
        std::fclose(file_);
        throw ToolError("cannot read " + path + ": not a regular file");
    }
}

PgmReader::~PgmReader() { std::fclose(file_); }

// Header tokens are separated by white space; '#' starts a comment up to the
// end of the line. Returns false only at end of file before any character.
bool PgmReader::readToken(std::string& token, bool firstOfFrame) {
    token.clear();
    int c = std::fgetc(file_);
    for (;;) {
        while (c != EOF && std::isspace(c)) c = std::fgetc(file_);
        if (c != '#') break;
        while (c != EOF && c != '\n') c = std::fgetc(file_);
    }
    if (c == EOF) {
        // Only the magic may meet the end of the file, so white space or comments after the last
        // frame still count as a clean end.
        if (firstOfFrame) return false;
        throw ToolError(path_ + ": frame " + std::to_string(frames_) + ": truncated header");
    }
    // The length limit keeps a file without white space from being read whole into the token.
    while (c != EOF && !std::isspace(c) && c != '#' && token.size() < 32) {
        token.push_back(static_cast<char>(c));
        c = std::fgetc(file_);
    }
    // Put back so that the next call sees the comment's start and skips it.
    if (c == '#') std::ungetc(c, file_);
    // The single white-space character after maxval is consumed here, which is
    // exactly what P5 asks for before the pixel bytes.
    return true;
}

bool PgmReader::readHeader(Header& header) {
    const std::string where = path_ + ": frame " + std::to_string(frames_);
    std::string magic, w, h, m;
    if (!readToken(magic, true)) return false;
    if (magic != "P5") throw ToolError(where + ": not a binary PGM (P5) image");
    readToken(w, false);
    readToken(h, false);
    readToken(m, false);
    auto number = [&](const std::string& text, long low, long high, const char* what) {
        char* end = nullptr;
        // strtol sets errno on overflow but never clears it, so an older error would otherwise
        // reject a good number.
        errno = 0;
        long value = std::strtol(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high)
            throw ToolError(where + ": bad " + what + " '" + text + "'");
        return value;
    };
    header.width = number(w, 1, kMaxDimension, "width");
    header.height = number(h, 1, kMaxDimension, "height");
    const long maxval = number(m, 1, 65535, "maxval");
    header.wide = maxval > 255;
    // Dividing instead of multiplying keeps the check itself from overflowing. With a 32-bit
    // size_t, width 65536 and 2 bytes, the limit is 32767 lines.
    const size_t bytesPerPixel = header.wide ? 2 : 1;
    // 65536 x 65536 pixels do not fit a 32-bit size_t.
    if (static_cast<size_t>(header.height) >
        std::numeric_limits<size_t>::max() / static_cast<size_t>(header.width) / bytesPerPixel)
        throw ToolError(where + ": image too large");
    header.bytes = static_cast<size_t>(header.width) * static_cast<size_t>(header.height) * bytesPerPixel;
    // Never allocate for, or skip over, more than the file still holds.
    const long position = std::ftell(file_);
    // The size was measured when the file was opened, so frames appended since then are refused as
    // truncated.
    if (position < 0 || size_ < position || header.bytes > static_cast<size_t>(size_ - position))
        throw ToolError(where + ": truncated pixel data");
    return true;
}

bool PgmReader::next(Image& image) {
    Header header;
    if (!readHeader(header)) return false;
    std::vector<unsigned char> bytes(header.bytes);
    if (std::fread(bytes.data(), 1, bytes.size(), file_) != bytes.size())
        throw ToolError(path_ + ": frame " + std::to_string(frames_) + ": truncated pixel data");
    // Samples keep their stored values; maxval only selects the depth, so 255 gives 8 bits and 256
    // gives 16.
    image = Image(static_cast<int>(header.width), static_cast<int>(header.height), 1, header.wide ? 16 : 8);
    for (size_t i = 0; i < image.samples.size(); ++i)
        image.samples[i] = header.wide ? static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1])
                                       : bytes[i];
    // Counted only after success, so error messages number frames from 0.
    ++frames_;
    return true;
}

bool PgmReader::skip() {
    Header header;
    if (!readHeader(header)) return false;
    // readHeader checked that the pixel data lies within the file.
    if (std::fseek(file_, static_cast<long>(header.bytes), SEEK_CUR) != 0)
        throw ToolError(path_ + ": frame " + std::to_string(frames_) + ": cannot skip pixel data");
    ++frames_;
    return true;
}

// Reads headers only, so the cost hardly depends on the frame size.
int countPgmFrames(const std::string& path) {
    PgmReader reader(path);
    while (reader.skip()) {
    }
    return reader.framesRead();
}

// Later frames are neither read nor checked.
Image readPgm(const std::string& path) {
    PgmReader reader(path);
    Image image;
    if (!reader.next(image)) throw ToolError(path + ": empty file");
    return image;
}

}  // namespace vm3d
