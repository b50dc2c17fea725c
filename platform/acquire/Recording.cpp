#include "Recording.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace acquire {

namespace {

// Largest file the player loads; a recording is held in memory whole.
constexpr size_t kMaxFileBytes = size_t(1) << 30;

bool isSpace(uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool isDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// Reads the bytes of one recording; every access checks what remains.
class Cursor {
public:
    Cursor(const std::vector<uint8_t>& bytes, const std::string& name)
        : _data(bytes.data()), _size(bytes.size()), _name(name) {}

    size_t position() const { return _position; }
    size_t remaining() const { return _size - _position; }
    bool atEnd() const { return _position == _size; }
    uint8_t peek() const { return _data[_position]; }
    void skip(size_t count) {
        if (count > remaining()) fail("unexpected end of file");
        _position += count;
    }

    void setImage(size_t image) { _image = image; }

    [[noreturn]] void fail(const char* format, ...) const __attribute__((format(printf, 2, 3))) {
        char what[256];
        va_list args;
        va_start(args, format);
        if (std::vsnprintf(what, sizeof what, format, args) < 0) what[0] = '\0';
        va_end(args);
        raise(TEV3D_ERR_GENERAL, "Recording \"%s\", image %zu: %s", _name.c_str(), _image, what);
    }

    // Whitespace and '#' comments (to the end of the line) between header fields.
    void skipSeparators() {
        while (!atEnd()) {
            if (isSpace(peek())) {
                ++_position;
            } else if (peek() == '#') {
                while (!atEnd() && peek() != '\n' && peek() != '\r') ++_position;
            } else {
                return;
            }
        }
    }

    // A decimal header field; it must be followed by a separator.
    uint32_t number(const char* field) {
        skipSeparators();
        if (atEnd()) fail("header ends before the %s", field);
        if (!isDigit(peek())) fail("%s is not a decimal number", field);
        uint32_t value = 0;
        while (!atEnd() && isDigit(peek())) {
            value = value * 10 + static_cast<uint32_t>(peek() - '0');
            if (value > 99999999u) fail("%s is too large", field);
            ++_position;
        }
        if (atEnd()) fail("header ends after the %s", field);
        if (!isSpace(peek()) && peek() != '#') fail("%s is not a decimal number", field);
        return value;
    }

private:
    const uint8_t* _data;
    size_t _size;
    size_t _position = 0;
    size_t _image = 0;
    const std::string& _name;
};

struct Header {
    uint32_t width;
    uint32_t height;
    uint32_t maxval;
};

Header readHeader(Cursor& cursor, const std::vector<uint8_t>& bytes, size_t index) {
    // After the first image, bytes that do not start an image are garbage.
    const char* what = index == 0 ? "not" : "trailing data is not";
    if (cursor.remaining() < 2) cursor.fail("%s a binary PGM (P5) image: too short", what);
    const size_t at = cursor.position();
    if (bytes[at] != 'P' || bytes[at + 1] != '5')
        cursor.fail("%s a binary PGM (P5) image: bad magic number", what);
    cursor.skip(2);
    if (cursor.atEnd() || (!isSpace(cursor.peek()) && cursor.peek() != '#'))
        cursor.fail("no separator after the magic number");
    Header header;
    header.width = cursor.number("width");
    header.height = cursor.number("height");
    header.maxval = cursor.number("maxval");
    // Exactly one whitespace byte ends the header; a comment there ends with
    // its line break.
    if (cursor.peek() == '#') {
        while (!cursor.atEnd() && cursor.peek() != '\n' && cursor.peek() != '\r') cursor.skip(1);
        if (cursor.atEnd()) cursor.fail("header ends inside a comment");
    }
    cursor.skip(1);
    if (header.width == 0 || header.height == 0) cursor.fail("zero width or height");
    if (header.maxval == 0 || header.maxval > 65535) cursor.fail("maxval outside 1 to 65535");
    return header;
}

}  // namespace

Recording parseRecording(std::vector<uint8_t> bytes, const std::string& name) {
    Recording recording;
    recording.bytes = std::move(bytes);
    if (recording.bytes.empty())
        raise(TEV3D_ERR_GENERAL, "Recording \"%s\" is empty", name.c_str());
    Cursor cursor(recording.bytes, name);
    uint64_t imageBytes = 0;
    while (!cursor.atEnd()) {
        const size_t index = recording.images.size();
        cursor.setImage(index);
        Header header = readHeader(cursor, recording.bytes, index);
        if (index == 0) {
            if (header.width > static_cast<uint32_t>(kMaxSide) ||
                header.height > static_cast<uint32_t>(kMaxSide))
                cursor.fail("image size is too large");
            recording.width = static_cast<int>(header.width);
            recording.height = static_cast<int>(header.height);
            recording.maxval = static_cast<int>(header.maxval);
            recording.pixelBytes = header.maxval > 255 ? 2 : 1;
            imageBytes = static_cast<uint64_t>(header.width) * header.height *
                         static_cast<uint64_t>(recording.pixelBytes);
            if (imageBytes > kMaxPlaneBytes) cursor.fail("image size is too large");
        } else if (header.width != static_cast<uint32_t>(recording.width) ||
                   header.height != static_cast<uint32_t>(recording.height) ||
                   header.maxval != static_cast<uint32_t>(recording.maxval)) {
            cursor.fail("size or maxval differs from the first image");
        }
        if (imageBytes > cursor.remaining())
            cursor.fail("pixel data is truncated: %llu bytes needed, %zu left",
                        static_cast<unsigned long long>(imageBytes), cursor.remaining());
        recording.images.push_back(cursor.position());
        cursor.skip(static_cast<size_t>(imageBytes));
    }
    return recording;
}

Recording readRecording(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        raise(TEV3D_ERR_GENERAL, "Cannot open recording \"%s\": %s", path.c_str(),
              std::strerror(errno));
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, std::fclose);
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    for (;;) {
        size_t got = std::fread(chunk, 1, sizeof chunk, file);
        if (got > kMaxFileBytes - bytes.size())
            raise(TEV3D_ERR_GENERAL, "Recording \"%s\" is larger than %zu bytes", path.c_str(),
                  kMaxFileBytes);
        bytes.insert(bytes.end(), chunk, chunk + got);
        if (got < sizeof chunk) break;
    }
    if (std::ferror(file)) raise(TEV3D_ERR_GENERAL, "Cannot read recording \"%s\"", path.c_str());
    return parseRecording(std::move(bytes), path);
}

std::unique_ptr<FrameObject> imageFrame(const Recording& recording, size_t index) {
    const int type = recording.pixelBytes == 2 ? TEV3D_DATA_TYPE_16BIT : TEV3D_DATA_TYPE_8BIT;
    auto frame = newZeroedFrame(recording.width, recording.height, 1, type);
    const size_t pixels = static_cast<size_t>(recording.width) * static_cast<size_t>(recording.height);
    const uint8_t* from = recording.bytes.data() + recording.images.at(index);
    char* to = frame->planes[0].base;
    if (recording.pixelBytes == 1) {
        std::memcpy(to, from, pixels);
    } else {
        for (size_t i = 0; i < pixels; ++i) {
            const uint16_t value = static_cast<uint16_t>((from[2 * i] << 8) | from[2 * i + 1]);
            std::memcpy(to + 2 * i, &value, 2);
        }
    }
    return frame;
}

}  // namespace acquire
